#pragma once
// Offline answers: when the internet is gone, answers come from the local Ollama model instead
// of the selected AI until the account backend can be reached again. This module holds the
// `Fallback` flags, the backend probe, the offline answer, the start of the local server on
// demand, the back-online watcher and the short notices of the fall-back. The answer worker
// decides when to go offline and calls these.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "answer_worker.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// Managed state object for the whole run; both flags start false.
struct Fallback {
    // This program answered offline and has not seen the backend since: answers go straight to
    // Ollama. Set and cleared by atomic exchanges.
    std::atomic<bool> offline{false};
    // A back-online watcher runs; claimed by compare-and-exchange, so at most one does.
    std::atomic<bool> watcher{false};
};

Fallback& fallback_state(const AppHandle& app);

enum class ProbeOutcome : std::uint8_t { unreachable, reachable, not_configured };

// The short notices of the fall-back, and the slow-AI hint.
enum class AnswerNotice : std::uint8_t {
    AnsweringLocally = 0,  // "No internet — answering on this computer instead…"
    StillOffline = 1,      // "Still no internet. Trying on this computer…"
    BackOnline = 2,        // "Back online. {} is answering again." (label)
    SlowAi = 3,            // "{} takes longer than the others. Press {} for a faster one." (label, hotkey)
};

std::string answer_notice_text(AnswerNotice notice, std::string_view label = {}, std::string_view hotkey = {});

// Whether the backend can be reached: one GET of its probe path with the access key, within
// limits.fallback.probe. Any reply (every status) is reachable; a failure of the connection
// (broken, timed out, unknown host, refused) unreachable; any other failure reachable. Without a
// backend configuration nothing is sent: not_configured.
ProbeOutcome probe_backend(const AppHandle& app);

// Shows "Answering offline…" in the tray tooltip, unless the tray is idle.
void notify_answering_offline(const AppHandle& app);

// Answers with the local model; the reply comes back cleaned (kind 17 when nothing is left). A
// good answer marks the program offline (only where a backend exists to come back to) and
// starts the back-online watcher unless one runs. A failure leaves both flags as they were.
AnswerOutcome answer_offline(const AppHandle& app, std::span<const std::uint8_t> png, std::string_view prompt,
                             std::optional<std::string_view> model);

// Starts the local server and waits until it answers (true). When another Ollama job holds the
// state it only waits. Otherwise it shows the job "Starting…" on the Ollama page meanwhile,
// leaves the trouble text "Ollama would not start. Try starting it yourself." when the server
// does not answer in time, and ends with a provider rescan.
bool start_ollama_and_wait(const AppHandle& app);

// The body of the back-online watcher thread: every limits.fallback.watch_interval, while the
// program is offline, probes the backend; once it answers, clears the offline mark, refreshes
// the tray and says that the selected AI answers again (not when that is Ollama). It keeps
// watching when an offline answer marked the program offline again while it was stopping.
void watch_back_online(const AppHandle& app);

// The end of a watch: clears `watcher`, then looks at `offline` once more. An offline answer
// that came while the watcher was stopping found it still claimed and started none, so when the
// program is offline again the watcher claims itself back and goes on (false); true when it may
// end.
bool release_watcher(Fallback& fallback);

} // namespace qvn
