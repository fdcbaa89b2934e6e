#include "ollama.h"

namespace qvn {

OllamaStatus refresh_ollama_status(const AppHandle&) { return OllamaStatus::missing; }

bool start_ollama_and_wait(const AppHandle&) { return false; }

void emit_ollama_page(const AppHandle&) {}

AnswerOutcome ask_ollama(const AppHandle&, std::span<const std::uint8_t>, std::string_view,
                         std::optional<std::string_view> model) {
    if (!model) return AnswerError::NoAiConnected;
    return AnswerError::OllamaNotRunning;
}

} // namespace qvn
