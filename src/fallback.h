#pragma once
// Offline answers: when the internet is gone, answers come from the local Ollama model until the
// account backend can be reached again.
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

// Managed state object for the whole run.
struct Fallback {
    // Set while answers go to the local model because the backend cannot be reached.
    // Seam: only offline answers set it, and they are not built yet.
    std::atomic<bool> offline{false};
    // A back-online watcher runs; at most one does.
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

// Whether the backend can be reached.
// Seam: the probe arrives with offline answers; until then no backend is asked and a time-out
// stands as it is.
ProbeOutcome probe_backend(const AppHandle& app);

// Shows "Answering offline…" in the tray tooltip.
// Seam: nothing is shown until offline answers exist.
void notify_answering_offline(const AppHandle& app);

// Answers with the local model; the reply comes back cleaned.
// Seam: until the Ollama client exists the server counts as not running (kind 10).
AnswerOutcome answer_offline(const AppHandle& app, std::span<const std::uint8_t> png, std::string_view prompt,
                             std::optional<std::string_view> model);

} // namespace qvn
