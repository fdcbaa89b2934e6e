// Account, referral and feedback commands.
#include "account.h"
#include "affiliate.h"
#include "commands/bodies.h"
#include "feedback.h"
#include "sealed.h"
#include "window.h"

namespace qvn::commands {

using nlohmann::ordered_json;

namespace {

// Opens a website page in the browser; false without a usable website address.
Outcome open_site_page(const AppHandle& app, std::string_view path) {
    // site_url gives no address when the website address is unusable, and the page then gets
    // false; otherwise the reply is the boolean that open_url returns.
    auto url = site_url(app, path);
    if (!url) return ordered_json(false);
    return ordered_json(open_url(app, *url));
}

} // namespace

// ---- account ----------------------------------------------------------------------------------

Outcome account(const AppHandle& app) { return account_view_json(build_account_view(app)); }

Outcome sign_in(const AppHandle& app) {
    // begin_account_task is only reached when backend_config yields a value. When either step
    // fails, no phase is set, nothing is emitted and no worker starts, and the page still gets
    // null.
    if (backend_config(app->sealed) && begin_account_task(app->account)) {
        // The phase is set and emitted before the worker starts, so the page shows it before the
        // browser flow begins.
        set_account_phase(app->account, "Opening your browser\u2026");
        emit_account(app);
        // The browser sign-in runs on a detached worker so the command answers at once.
        // start_worker stops the program if no thread can be started.
        start_worker([app] { sign_in_with_browser(app); });
    }
    return ordered_json(nullptr);
}

Outcome cancel_sign_in(const AppHandle& app) {
    // Only raises the shared cancel flag and answers null. Nothing here waits for a sign-in to
    // stop, and the flag is set even when no sign-in is running.
    app->account.cancel.store(true);
    return ordered_json(nullptr);
}

Outcome sign_out(const AppHandle& app) {
    // The session is copied before end_session clears it, so it can still be revoked afterwards.
    // Without a session the command does nothing.
    auto session = copy_session(app);
    if (session) {
        end_session(app);
        emit_account(app);
        // The page hears about the sign-out before revocation runs on the worker. Holding the
        // session in a shared_ptr keeps the lambda copyable, which std::function needs, whatever
        // Session allows.
        start_worker([app, session = std::make_shared<Session>(std::move(*session))] {
            revoke_session(app, *session);
        });
    }
    return ordered_json(nullptr);
}

Outcome refresh_account(const AppHandle& app) {
    spawn_account_refresh(app);
    return ordered_json(nullptr);
}

// ---- referral ---------------------------------------------------------------------------------

Outcome check_affiliate(const AppHandle& app) {
    refresh_affiliate(app);
    return ordered_json(nullptr);
}

Outcome copy_referral_link(const AppHandle& app) {
    const auto view = build_affiliate_view(app);
    // A missing or empty code answers false before any address is built.
    if (!view.code || view.code->empty()) return ordered_json(false);
    // For example, code "abc" becomes the path "/r/abc".
    auto url = site_url(app, "/r/" + *view.code);
    if (!url) return ordered_json(false);
    return ordered_json(app->shell->set_clipboard_text(*url));
}

Outcome open_affiliate_page(const AppHandle& app) { return open_site_page(app, "/affiliate"); }

Outcome open_affiliate_dashboard(const AppHandle& app) { return open_site_page(app, "/affiliate/dashboard"); }

// ---- feedback ---------------------------------------------------------------------------------

Outcome feedback(const AppHandle& app) { return feedback_view_json(build_feedback_view(app)); }

Outcome submit_feedback(const AppHandle& app, std::uint8_t rating, const std::optional<std::string>& category,
                        const std::optional<std::string>& message) {
    // Answers null without waiting for the send. rate_from_prompt uses the same path with a
    // different origin tag and no category or message.
    start_feedback_send(app, rating, category, message, kFeedbackFromSettings);
    return ordered_json(nullptr);
}

Outcome take_feedback_draft(const AppHandle& app) {
    auto draft = feedback_state(app).take_draft_rating();
    // The draft rating is returned as a number, or null when take_draft_rating yields none.
    return draft ? ordered_json(*draft) : ordered_json(nullptr);
}

Outcome dismiss_feedback_notice(const AppHandle& app) {
    feedback_state(app).set_notice({});
    emit_feedback(app);
    return ordered_json(nullptr);
}

Outcome expand_feedback(const AppHandle& app, std::optional<std::uint8_t> rating) {
    // The bridge accepts 0 to 255, and ratings outside 1 to 5 (such as 0 or 7) are ignored rather
    // than rejected. The prompt still closes, the main window goes to "feedback", and pages are
    // told.
    if (rating && *rating >= 1 && *rating <= 5) feedback_state(app).set_draft_rating(*rating);
    close_prompt_window(app);
    navigate_main(app, "feedback");
    emit_feedback(app);
    return ordered_json(nullptr);
}

Outcome rate_from_prompt(const AppHandle& app, std::uint8_t rating) {
    start_feedback_send(app, rating, std::nullopt, std::nullopt, kFeedbackFromPrompt);
    return ordered_json(nullptr);
}

Outcome dismiss_feedback_prompt(const AppHandle& app) {
    close_prompt_window(app);
    return ordered_json(nullptr);
}

Outcome prompt_ready(const AppHandle& app) {
    auto& shell = *app->shell;
    // If the prompt window no longer exists, nothing is placed or shown. The window is placed
    // before it is shown so that it appears in its final position, and it is repainted after
    // showing.
    if (shell.window_exists(kPromptWindow)) {
        place_prompt_window(app);
        shell.show(kPromptWindow);
        first_show_repaint(app, kPromptWindow);
    }
    return ordered_json(nullptr);
}

// ---- navigation -------------------------------------------------------------------------------

Outcome open_settings(const AppHandle& app, const std::optional<std::string>& section) {
    // With a section the main window is taken to it; without one it is only shown.
    if (section) {
        navigate_main(app, *section);
    } else {
        show_main(app);
    }
    return ordered_json(nullptr);
}

} // namespace qvn::commands
