#include "fallback.h"

#include <thread>

#include "account/endpoints.h"
#include "app.h"
#include "http.h"
#include "notification.h"
#include "ollama.h"
#include "provider.h"
#include "reply.h"
#include "sealed.h"
#include "tray.h"

namespace qvn {

Fallback& fallback_state(const AppHandle& app) { return app->fallback; }

std::string answer_notice_text(AnswerNotice notice, std::string_view label, std::string_view hotkey) {
    switch (notice) {
    case AnswerNotice::AnsweringLocally: return "No internet \u2014 answering on this computer instead\u2026";
    case AnswerNotice::StillOffline: return "Still no internet. Trying on this computer\u2026";
    case AnswerNotice::BackOnline: return "Back online. " + std::string(label) + " is answering again.";
    case AnswerNotice::SlowAi:
        return std::string(label) + " takes longer than the others. Press " + std::string(hotkey) +
               " for a faster one.";
    }
    return "";
}

ProbeOutcome probe_backend(const AppHandle& app) {
    auto config = backend_config(app->sealed);
    if (!config) return ProbeOutcome::not_configured;
    auto request = HttpRequest::get(probe_url(*config));
    request.header("apikey", config->key);
    // The key never follows a redirect to another host; such a redirect is still a reply.
    request.same_origin_redirects = true;
    // Any status is a reply: the backend is there.
    request.error_status_fails = false;
    auto result = http_agent().fetch(request, TimeLimit(app->limits.fallback.probe), 64 * 1024);
    if (result) return ProbeOutcome::reachable;
    const auto& error = result.error();
    // Only a failure of the connection itself says that the backend cannot be reached; a too
    // large reply, a bad redirect or a proxy refusal still came from somewhere.
    return error.is_transport() ? ProbeOutcome::unreachable : ProbeOutcome::reachable;
}

void notify_answering_offline(const AppHandle& app) {
    if (app->tray_controller.idle()) return;
    // No picture: the busy picture stays, only the tooltip says what happens.
    set_tray_icon(app, {}, "QVN | Answering offline\u2026");
}

namespace {

void start_watcher(const AppHandle& app) {
    std::thread([app] { watch_back_online(app); }).detach();
}

} // namespace

AnswerOutcome answer_offline(const AppHandle& app, std::span<const std::uint8_t> png, std::string_view prompt,
                             std::optional<std::string_view> model) {
    auto outcome = ask_ollama(app, png, prompt, model);
    auto* raw = std::get_if<std::string>(&outcome);
    if (!raw) return outcome;
    auto cleaned = clean_reply(*raw, app->limits.reply.max_answer_chars);
    if (!cleaned) return AnswerError::SomethingWentWrong;
    // Offline mode lasts until the backend answers again; without a backend there is nothing to
    // come back to, so the program is not marked offline.
    if (backend_config(app->sealed)) {
        auto& fallback = fallback_state(app);
        if (!fallback.offline.exchange(true)) {
            bool expected = false;
            if (fallback.watcher.compare_exchange_strong(expected, true)) start_watcher(app);
        }
    }
    return std::move(*cleaned);
}

bool start_ollama_and_wait(const AppHandle& app) {
    auto& ollama = ollama_state(app);
    bool expected = false;
    // A download, an install or another start holds the state: only wait for the server.
    if (!ollama.busy.compare_exchange_strong(expected, true)) return wait_for_ollama(*app);
    ollama.cancel.store(false);
    ollama.set_trouble(std::nullopt);
    ollama.set_job(ProgressJob{"install", "Ollama", "Starting\u2026", "", std::nullopt});
    emit_ollama_page(app);
    spawn_ollama_serve(*app);
    const bool answered = wait_for_ollama(*app);
    if (!answered) ollama.set_trouble("Ollama would not start. Try starting it yourself.");
    ollama.set_job(std::nullopt);
    ollama.cancel.store(false);
    ollama.busy.store(false);
    // The scan also sends the Ollama page again.
    rescan_providers(app);
    return answered;
}

namespace {

// One watch, until it has a reason to stop.
void watch_until_stop(const AppHandle& app) {
    auto& fallback = fallback_state(app);
    for (;;) {
        app->sleeper->sleep_for(app->limits.fallback.watch_interval);
        if (!fallback.offline.load()) return;
        if (probe_backend(app) != ProbeOutcome::reachable) continue;
        // Someone else (the short-cut, the settings page) may have cleared it meanwhile.
        if (!fallback.offline.exchange(false)) return;
        refresh_tray(app);
        if (ollama_selected(app)) return;
        auto selected = app->state.selected_ai_label();
        if (!selected) return;
        notify(app, ToastRequest::plain(answer_notice_text(AnswerNotice::BackOnline, selected->label)));
        return;
    }
}

} // namespace

void watch_back_online(const AppHandle& app) {
    auto& fallback = fallback_state(app);
    do {
        watch_until_stop(app);
    } while (!release_watcher(fallback));
}

bool release_watcher(Fallback& fallback) {
    fallback.watcher.store(false);
    if (!fallback.offline.load()) return true;
    // Offline again: go on watching, unless a new watcher took over meanwhile.
    bool expected = false;
    return !fallback.watcher.compare_exchange_strong(expected, true);
}

} // namespace qvn
