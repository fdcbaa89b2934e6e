#include "fallback.h"

#include "app.h"

namespace qvn {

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

ProbeOutcome probe_backend(const AppHandle&) { return ProbeOutcome::not_configured; }

Fallback& fallback_state(const AppHandle& app) { return app->fallback; }

void notify_answering_offline(const AppHandle&) {}

AnswerOutcome answer_offline(const AppHandle&, std::span<const std::uint8_t>, std::string_view,
                             std::optional<std::string_view>) {
    return AnswerError::OllamaNotRunning;
}

} // namespace qvn
