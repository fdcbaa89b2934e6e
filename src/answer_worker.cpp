/*
 * Runs one answer from the capture to the notice. run_answer holds the busy flag until its very
 * end, and produce_answer walks the gates (a chosen AI, a sign-in when a backend exists), captures
 * the foreground window, builds the prompt from sealed entries and asks the chosen provider, or
 * the local model when the backend is out of reach. A failure becomes an AnswerError that
 * show_failure reports. A cleaned reply goes to show_answer, which stores the detail, updates the
 * tray, notifies, counts the delivery and starts the feedback and referral prompts. The picture
 * and prompt live in AnswerMaterial, which both paths drop early and whose destructor drops again
 * on any exit.
 */
#include "answer_worker.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "account.h"
#include "app.h"
#include "capture.h"
#include "fallback.h"
#include "notification.h"
#include "ollama.h"
#include "provider.h"
#include "provider/claude.h"
#include "provider/codex.h"
#include "provider/gemini.h"
#include "provider/tool_output.h"
#include "provider/variants.h"
#include "sealed.h"
#include "text.h"
#include "tray.h"

namespace qvn {

namespace {

// A Gemini answer taking this long or longer brings the slow-AI hint.
constexpr std::chrono::seconds kSlowAnswer{15};
constexpr const char* kSecondAnswerTip = "\U0001F4A1Point at QVN icon to see this answer again!";

// What one answer holds that must not outlive it: the picture and the prompt, overwritten with
// zeros as soon as they are no longer needed (and on every way out).
struct AnswerMaterial {
    // Set only after a successful capture, so png() gives an empty span when the answer failed
    // earlier.
    std::optional<Capture> capture;
    std::string prompt;

    std::span<const std::uint8_t> png() const {
        return capture ? capture->png.bytes() : std::span<const std::uint8_t>{};
    }
    void drop_picture() { capture.reset(); }
    void drop_prompt() { wipe_text(prompt); }
    // Destructors also run during stack unwinding, so an exception inside the answer still drops
    // both.
    ~AnswerMaterial() {
        drop_picture();
        drop_prompt();
    }
};

// A cleaned reply, or the failure the answer ends with.
using Cleaned = std::variant<std::string, AnswerError>;

// Entry names match answer_mode_id's ids; a value outside the enum falls back to letter-only.
const char* mode_entry_name(AnswerMode mode) {
    switch (mode) {
    case AnswerMode::LetterOnly: return "letter-only";
    case AnswerMode::Choice: return "choice";
    case AnswerMode::Short: return "short";
    case AnswerMode::Detailed: return "detailed";
    }
    return "letter-only";
}

// The common prompt text, two line feeds, then the mode's text; none when an entry does not open.
std::optional<std::string> open_prompt(const AppHandle& app, AnswerMode mode) {
    auto common = open_sealed_entry(app->sealed, SealedTableId::prompts, "common");
    if (!common) return std::nullopt;
    auto mode_text = open_sealed_entry(app->sealed, SealedTableId::prompts, mode_entry_name(mode));
    if (!mode_text) return std::nullopt;  // both buffers wipe themselves
    std::string prompt;
    // With the exact total reserved, the appends below never reallocate, so the prompt text is
    // built in a single buffer.
    prompt.reserve(common->size() + 2 + mode_text->size());
    prompt.append(common->view());
    prompt.append("\n\n");
    prompt.append(mode_text->view());
    return prompt;
}

std::optional<std::string> chosen_ollama_slug(const AppHandle& app) {
    if (auto choice = app->state.chosen_variant("ollama")) return choice->slug;
    return std::nullopt;
}

void post_notice(const AppHandle& app, std::string text) {
    ToastRequest toast;
    toast.body = std::move(text);
    notify(app, std::move(toast));
}

// The local model's answer when the internet is gone; the failure that led here (9 or 12) when
// the branch cannot answer, or answer_offline's own failure.
Cleaned offline_branch(const AppHandle& app, AnswerMaterial& material, AnswerError kept) {
    auto slug = chosen_ollama_slug(app);
    // With the fallback off or no local model chosen, the original failure stands.
    if (!app->state.ollama_fallback_on() || !slug) return kept;
    // Missing keeps the failure; stopped tells the user, then starts the model and keeps the
    // failure if it does not come up; running goes straight on.
    switch (refresh_ollama_status(app)) {
    case OllamaStatus::missing: return kept;
    case OllamaStatus::stopped:
        post_notice(app, answer_notice_text(AnswerNotice::AnsweringLocally));
        if (!start_ollama_and_wait(app)) return kept;
        break;
    case OllamaStatus::running: break;
    }
    post_notice(app, answer_notice_text(AnswerNotice::StillOffline));
    notify_answering_offline(app);
    auto outcome = answer_offline(app, material.png(), material.prompt, *slug);
    // From here the offline answer's own failure replaces the kept one.
    if (auto* kind = std::get_if<AnswerError>(&outcome)) return *kind;
    return std::get<std::string>(outcome);
}

// Steps up to the cleaned reply: the selection, the sign-in gate, the capture, the prompt, the
// offline short-cut, the provider run, its failures and the clean-up.
Cleaned produce_answer(const AppHandle& app, AnswerMaterial& material, AnswerMode& mode) {
    if (!app->state.selected_ai_label()) return AnswerError::NoAiConnected;
    // Sign-in is required only when a backend is configured; without one the answer goes ahead
    // unsigned.
    if (backend_config(app->sealed) && !signed_in_user_id(app)) return AnswerError::SignInRequired;

    auto captured = capture_foreground_window(*app);
    if (auto* kind = std::get_if<AnswerError>(&captured)) return *kind;
    material.capture = std::move(std::get<Capture>(captured));

    // The mode is written back to the caller, so show_answer formats with the mode the prompt was
    // built for.
    mode = app->state.current_answer_mode();
    auto prompt = open_prompt(app, mode);
    if (!prompt) return AnswerError::SomethingWentWrong;
    material.prompt = std::move(*prompt);

    // The offline short-cut: straight to the local model while the backend is out of reach.
    Fallback& fallback = fallback_state(app);
    if (fallback.offline.load()) {
        auto slug = chosen_ollama_slug(app);
        // Offline mode is dropped when the local model cannot answer, or when it is itself the
        // selected AI and the normal path below will ask it anyway.
        if (!app->state.ollama_fallback_on() || !slug || ollama_selected(app)) {
            fallback.offline.exchange(false);
        } else {
            notify_answering_offline(app);
            auto outcome = answer_offline(app, material.png(), material.prompt, *slug);
            if (auto* kind = std::get_if<AnswerError>(&outcome)) return *kind;
            return std::get<std::string>(outcome);
        }
    }

    // The selection is read again after the capture and the offline branch.
    auto selected = app->state.selected_ai_label();
    if (!selected) return AnswerError::NoAiConnected;
    auto id = provider_from_text(selected->id);
    if (!id) return AnswerError::NoAiConnected;
    auto entry = find_provider(app, *id);
    if (!entry) return AnswerError::NotInstalled;
    if (!entry->connected) return AnswerError::NotConnected;
    auto slug = effective_variant(app, *id);

    // Taken just before the provider call, so the slow-hint timing covers only the provider.
    auto started = app->clock->now();
    AnswerOutcome outcome;
    if (*id == ProviderId::ollama) {
        outcome = ask_ollama(app, material.png(), material.prompt, slug);
    } else if (!entry->launch) {
        return AnswerError::NotInstalled;
    } else if (*id == ProviderId::claude) {
        outcome = ask_claude(app, *entry->launch, *material.capture, material.prompt, slug);
    } else if (*id == ProviderId::chatgpt) {
        outcome = ask_codex(app, *entry->launch, material.png(), material.prompt, slug);
    } else {
        outcome = ask_gemini(app, *entry->launch, material.png(), material.prompt, slug);
    }

    if (auto* kind = std::get_if<AnswerError>(&outcome)) {
        if (*kind == AnswerError::NoInternet) return offline_branch(app, material, *kind);
        if (*kind == AnswerError::TookTooLong) {
            // A timeout counts as offline only when the backend probe also finds it unreachable;
            // otherwise it stays a timeout.
            if (probe_backend(app) == ProbeOutcome::unreachable) return offline_branch(app, material, *kind);
            return *kind;
        }
        return *kind;
    }

    // The slow-AI hint, once ever.
    bool slow = *id == ProviderId::gemini;
    // Short-circuiting means mark_slow_ai_mentioned runs only for a slow Gemini answer; the hint
    // shows only when it returns false, and the settings are saved to keep the mark.
    if (slow && app->clock->now() - started >= kSlowAnswer && !app->state.mark_slow_ai_mentioned()) {
        auto hotkey = switch_hotkey_text(app);
        post_notice(app, answer_notice_text(AnswerNotice::SlowAi, provider_display_name(app, ProviderId::gemini),
                                            hotkey.hotkey));
        save_settings(app);
    }

    // Capped at max_answer_chars; a reply clean_reply cannot clean ends as SomethingWentWrong.
    auto cleaned = clean_reply(std::get<std::string>(outcome), app->limits.reply.max_answer_chars);
    if (!cleaned) return AnswerError::SomethingWentWrong;
    return std::move(*cleaned);
}

void show_failure(const AppHandle& app, AnswerMaterial& material, AnswerError kind) {
    // Both are dropped before the notice is built.
    material.drop_prompt();
    material.drop_picture();
    set_tray_status(app, TrayStatus::error());
    auto hotkey = switch_hotkey_text(app);
    ToastRequest toast;
    toast.body = answer_error_message(kind, hotkey.label, hotkey.hotkey);
    // Only the sign-in failure gets a button, which opens the wizard's account page.
    if (kind == AnswerError::SignInRequired) {
        toast.action = ToastAction::Wizard;
        toast.page = "account";
        toast.button = "Sign In";
    }
    notify(app, std::move(toast));
}

void show_answer(const AppHandle& app, AnswerMaterial& material, const std::string& cleaned, AnswerMode mode) {
    // The picture goes before formatting; the prompt goes right after it.
    material.drop_picture();
    AnswerShown shown = answer_text_for_mode(trim_white_space(cleaned), mode);
    material.drop_prompt();

    app->state.store_last_answer(shown.detail);
    // The details window is told only when it exists; the null payload just signals that a new
    // detail is stored.
    if (app->shell && app->shell->window_exists("details")) {
        app->shell->emit_to("details", "qvn://detail", nullptr);
    }

    ToastRequest toast;
    if (app->state.current_answer_mode() == AnswerMode::Detailed && shown.detail) {
        toast.body = shown.text + " (tap for details)";
        toast.action = ToastAction::Details;
    } else {
        toast.body = shown.text;
    }
    set_tray_status(app, TrayStatus::done(shown.excerpt));
    // The tip comes with the second answer ever delivered.
    if (app->state.answers_delivered() == 1) toast.detail = kSecondAnswerTip;
    notify(app, std::move(toast));

    app->state.mark_answer_shown(*app->clock);
    // The count includes this answer: the fifth starts the feedback prompt, the first the referral
    // nudge.
    std::uint64_t count = app->state.count_answer_delivered();
    save_settings(app);
    if (count == 5) spawn_feedback_prompt(app);
    if (count == 1) nudge_once(app, NudgeKind::FirstAnswer);
}

} // namespace

void run_answer_worker(const AppHandle& app) { run_answer(app); }

void run_answer(const AppHandle& app) {
    // The busy flag is cleared on every way out, the last act of the answer.
    struct BusyRelease {
        AppState& state;
        ~BusyRelease() { state.end_answer(); }
    } release{app->state};
    {
        AnswerMaterial material;
        // Only a starting value; produce_answer overwrites it once the capture succeeds.
        AnswerMode mode = app->state.current_answer_mode();
        Cleaned result = produce_answer(app, material, mode);
        if (auto* kind = std::get_if<AnswerError>(&result)) {
            show_failure(app, material, *kind);
        } else {
            show_answer(app, material, std::get<std::string>(result), mode);
        }
    }
}

SwitchHotkeyText switch_hotkey_text(const AppHandle& app) {
    SwitchHotkeyText text;
    text.hotkey = hotkey_display_text(app->state.hotkey_bindings().switch_model, " + ");
    if (auto selected = app->state.selected_ai_label()) text.label = selected->label;
    return text;
}

bool ollama_selected(const AppHandle& app) {
    auto selected = app->state.selected_ai_label();
    return selected && selected->id == "ollama";
}

} // namespace qvn
