/*
 * Keeps the feedback state (the notice, the draft rating and the sending flag), builds the view
 * the feedback page shows and sends it as an event, sends a rating to the backend on an account
 * thread, and decides when to open the rating prompt window. A send claims `sending`, clears the
 * notice and emits; send_feedback then stores the outcome, releases `sending` and emits again, so
 * the page sees both the start and the end. The prompt path waits, checks a chain of conditions,
 * then opens the prompt window near the bottom-right corner of its monitor's work area.
 */
#include "feedback.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "account.h"
#include "account/endpoints.h"
#include "app.h"
#include "app_context.h"
#include "events.h"
#include "sealed.h"
#include "state.h"
#include "window.h"

namespace qvn {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- the state object -------------------------------------------------------------------------

Feedback::Notice Feedback::notice() const {
    // Returns a copy taken under notice_mu_, so the caller's value stays fixed while another
    // thread sets a new notice.
    std::lock_guard lock(notice_mu_);
    return notice_;
}

void Feedback::set_notice(Notice notice) {
    std::lock_guard lock(notice_mu_);
    notice_ = std::move(notice);
}

std::optional<std::uint8_t> Feedback::draft_rating() const {
    std::lock_guard lock(draft_mu_);
    return draft_;
}

void Feedback::set_draft_rating(std::uint8_t rating) {
    std::lock_guard lock(draft_mu_);
    draft_ = rating;
}

std::optional<std::uint8_t> Feedback::take_draft_rating() {
    std::lock_guard lock(draft_mu_);
    // Reading and clearing happen under one lock, so two takers cannot both get the same rating.
    return std::exchange(draft_, std::nullopt);
}

Feedback& feedback_state(const AppHandle& app) { return app->feedback; }

// ---- the view ---------------------------------------------------------------------------------

const FeedbackCategory (&feedback_categories())[4] {
    // The view lists the categories in this order.
    static constexpr FeedbackCategory kCategories[4] = {
        {"compliment", "Compliment"},
        {"bug", "Issue/Bug"},
        {"feature_request", "Idea/Feature Request"},
        {"other", "Others"},
    };
    return kCategories;
}

FeedbackView build_feedback_view(const AppHandle& app) {
    FeedbackView v;
    v.available = backend_config(app->sealed).has_value();
    v.signed_in = signed_in_user_id(app).has_value();
    auto& feedback = feedback_state(app);
    v.sending = feedback.sending.load();
    auto notice = feedback.notice();
    v.sent = notice.sent;
    v.trouble = std::move(notice.trouble);
    v.draft_rating = feedback.draft_rating();
    return v;
}

ordered_json feedback_view_json(const FeedbackView& v) {
    ordered_json j = ordered_json::object();
    j["available"] = v.available;
    j["signedIn"] = v.signed_in;
    j["sending"] = v.sending;
    j["sent"] = v.sent;
    // A missing trouble text or draft rating becomes JSON null rather than a missing key, so the
    // page always sees every key.
    j["trouble"] = v.trouble ? ordered_json(*v.trouble) : ordered_json(nullptr);
    j["draftRating"] = v.draft_rating ? ordered_json(*v.draft_rating) : ordered_json(nullptr);
    ordered_json categories = ordered_json::array();
    for (const auto& c : feedback_categories()) {
        ordered_json entry = ordered_json::object();
        entry["id"] = c.id;
        entry["label"] = c.label;
        categories.push_back(std::move(entry));
    }
    j["categories"] = std::move(categories);
    return j;
}

void emit_feedback(const AppHandle& app) {
    send_event(app, PageEvent::Feedback, feedback_view_json(build_feedback_view(app)));
}

// ---- sending ----------------------------------------------------------------------------------

namespace {

constexpr const char* kOs = "linux";

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The outcome of a send: none on success, else the message to show.
using SendOutcome = std::optional<std::string>;

// Success needs "ok" to be the boolean true; "problem" codes signed_out and too_much get their own
// messages; anything else, a reply that is not an object included, gives kFeedbackNotSent.
SendOutcome judge_fallback_reply(const json& reply) {
    if (reply.is_object()) {
        if (auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
            return std::nullopt;
        }
        if (auto problem = reply.find("problem"); problem != reply.end() && problem->is_string()) {
            const auto& code = problem->get_ref<const std::string&>();
            if (code == "signed_out") return std::string(kFeedbackSignInFirst);
            if (code == "too_much") return std::string(kFeedbackTooMuch);
        }
    }
    return std::string(kFeedbackNotSent);
}

SendOutcome send_to_backend(const AppHandle& app, std::uint8_t rating, const std::optional<std::string>& category,
                            const std::optional<std::string>& message, std::string_view source) {
    // Any truthy result from ensure_fresh_session ends the send with the sign-in message before
    // the session is copied.
    if (ensure_fresh_session(app)) return std::string(kFeedbackSignInFirst);
    auto session = copy_session(app);
    if (!session) return std::string(kFeedbackSignInFirst);

    auto answer = call_backend_rpc(app, *session, feedback_function(),
                                   feedback_request_body(rating, category, message, source));
    if (answer) return std::nullopt;
    const RpcError& error = answer.error();
    // These three refusals carry the function's own message, which is shown as is; the data path
    // is not tried for them.
    if (error.code == "signed_out" || error.code == "no_rating" || error.code == "too_much") {
        return error.message;
    }
    // Any other failure (no function, no network, another refusal): the data path instead.
    auto reply = backend_request(app, session->access_token, feedback_path(),
                                 feedback_fallback_body(rating, category, message, source));
    // A failed fallback request is shown as backend_error_message gives it.
    if (!reply) return backend_error_message(reply.error());
    return judge_fallback_reply(reply.value());
}

} // namespace

// Missing category or message goes out as null; the fallback body below carries the same values
// under "p_" names.
json feedback_request_body(std::uint8_t rating, const std::optional<std::string>& category,
                           const std::optional<std::string>& message, std::string_view source) {
    json body = json::object();
    body["rating"] = rating;
    body["category"] = text_or_null(category);
    body["message"] = text_or_null(message);
    body["appVersion"] = QVN_VERSION;
    body["os"] = kOs;
    body["source"] = std::string(source);
    return body;
}

json feedback_fallback_body(std::uint8_t rating, const std::optional<std::string>& category,
                            const std::optional<std::string>& message, std::string_view source) {
    json body = json::object();
    body["p_rating"] = rating;
    body["p_category"] = text_or_null(category);
    body["p_message"] = text_or_null(message);
    body["p_app_version"] = QVN_VERSION;
    body["p_os"] = kOs;
    body["p_source"] = std::string(source);
    return body;
}

void start_feedback_send(const AppHandle& app, std::uint8_t rating, std::optional<std::string> category,
                         std::optional<std::string> message, std::string_view source) {
    // A rating outside 1 to 5, such as 0 or 6, is dropped without claiming `sending` and without
    // any event.
    if (rating < 1 || rating > 5) return;
    auto& feedback = feedback_state(app);
    bool expected = false;
    // Only one send runs at a time: a second call while one is in flight returns here with no
    // effect.
    if (!feedback.sending.compare_exchange_strong(expected, true)) return;
    // The old notice is cleared and the view sent, so the page shows the send in progress without
    // a stale result.
    feedback.set_notice({});
    emit_feedback(app);
    // The lambda holds its own copies, and the source view becomes a std::string, because the
    // thread outlives this call and its arguments.
    start_account_thread([app, rating, category = std::move(category), message = std::move(message),
                          source = std::string(source)] {
        send_feedback(app, rating, category, message, source);
    });
}

void send_feedback(const AppHandle& app, std::uint8_t rating, const std::optional<std::string>& category,
                   const std::optional<std::string>& message, std::string_view source) {
    SendOutcome outcome = send_to_backend(app, rating, category, message, source);
    // Only a successful send stores the rating time and saves it; that time feeds the
    // kRatingQuietSeconds check of the rating prompt.
    if (!outcome) {
        app->state.store_last_feedback_rating(unix_now_or_zero(*app->clock));
        save_settings(app);
    }
    auto& feedback = feedback_state(app);
    const bool sent = !outcome;
    // The notice is set before `sending` is released, so a new send that claims the flag clears
    // this outcome rather than having it written over its own cleared notice.
    feedback.set_notice({std::move(outcome), sent});
    feedback.sending.store(false);
    emit_feedback(app);
}

// ---- the rating prompt ------------------------------------------------------------------------

namespace {

// Seconds since a stored time; a time in the future counts as just now.
std::uint64_t seconds_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// A stored time of zero counts as never, so it is always quiet. Example: now 1000, then 400, quiet
// 500: 600 is at least 500, so true.
bool quiet_since(std::uint64_t now, std::uint64_t then, std::uint64_t quiet) {
    return then == 0 || seconds_since(now, then) >= quiet;
}

} // namespace

void schedule_feedback_prompt(const AppHandle& app) {
    // The caller's thread sleeps through the whole delay before any check; each check that fails
    // ends the call with nothing stored.
    app->sleeper->sleep_for(app->limits.nudge.delay);
    if (!backend_config(app->sealed)) return;
    if (!signed_in_user_id(app)) return;
    if (!app->state.is_setup_done()) return;
    if (app->state.nudged_this_run.load()) return;
    if (app->state.answer_busy.load()) return;
    if (auto since = app->state.time_since_last_answer(*app->clock);
        since && std::chrono::duration_cast<std::chrono::seconds>(*since).count() < 10) {
        return;
    }
    const std::uint64_t now = unix_now_or_zero(*app->clock);
    if (!quiet_since(now, app->state.last_feedback_prompt(), kPromptQuietSeconds)) return;
    if (!quiet_since(now, app->state.last_feedback_rating(), kRatingQuietSeconds)) return;
    if (any_window_visible(app)) return;
    // The nudge is claimed only after every other check passes, so a skipped prompt does not use
    // up this run's nudge.
    if (!app->state.try_claim_nudge()) return;

    // The prompt time is stored and saved before the window opens, so the quiet period starts even
    // if opening fails.
    app->state.set_last_feedback_prompt(now);
    save_settings(app);
    start_account_thread([app] { open_prompt_window(app); });
}

void open_prompt_window(const AppHandle& app) {
    auto& shell = *app->shell;
    if (shell.window_exists(kPromptWindow)) return;
    // An existing prompt window is left as it is; a window that cannot be created is not placed.
    if (!shell.create_window(prompt_window_config(), deferred_show(app, DeferredShow::Prompt))) return;
    place_prompt_window(app);
}

// Places the window at the bottom-right of the work area with an 18-point margin, in physical
// pixels. Example: area x 0, width 1920, window 400 wide, scale 1: 1920 - 400 - 18 = 1502.
void place_prompt_window(const AppHandle& app) {
    auto& shell = *app->shell;
    const auto area = shell.monitor_work_area(kPromptWindow);
    if (!area) return;
    const double scale = area->scale;
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (auto outer = shell.outer_size(kPromptWindow)) {
        width = outer->width;
        height = outer->height;
    } else {
        const auto config = prompt_window_config();
        width = static_cast<std::int64_t>(config.inner_size.width * scale);
        height = static_cast<std::int64_t>(config.inner_size.height * scale);
    }
    // The margin scales with the monitor: at scale 1.5 it is 27 pixels.
    const auto margin = static_cast<std::int64_t>(18 * scale);
    auto place = [](std::int64_t start, std::int64_t length, std::int64_t size, std::int64_t margin) {
        const std::int64_t at = start + length - size - margin;
        // A window larger than the area would get a negative position; the clamp pins it at 0.
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(at, 0, std::numeric_limits<std::int32_t>::max()));
    };
    shell.set_position(kPromptWindow, PhysicalPosition{place(area->x, area->width, width, margin),
                                                       place(area->y, area->height, height, margin)});
}

void close_prompt_window(const AppHandle& app) {
    auto& shell = *app->shell;
    // Closing is asked only when the window exists, so calling this with no prompt open does
    // nothing.
    if (shell.window_exists(kPromptWindow)) shell.close(kPromptWindow);
}

} // namespace qvn
