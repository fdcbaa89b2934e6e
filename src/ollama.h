#pragma once
// The local Ollama server: its status, its start, its panel and the answer it gives.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "answer_worker.h"
#include "app.h"

namespace qvn {

enum class OllamaStatus : std::uint8_t { missing = 0, stopped = 1, running = 2 };

// Checks the local server.
// Seam: the Ollama client is not built yet; until then Ollama counts as missing.
OllamaStatus refresh_ollama_status(const AppHandle& app);

// Starts the server and waits until it answers.
// Seam: until the Ollama client exists nothing is started and the answer is false.
bool start_ollama_and_wait(const AppHandle& app);

// Emits the Ollama panel record ("qvn://ollama") to every window.
// Seam: the panel is built with the Ollama client; until then nothing is sent.
void emit_ollama_page(const AppHandle& app);

// Asks the local model about the picture: no model gives kind 4.
// Seam: until the Ollama client exists the server counts as not running (kind 10).
AnswerOutcome ask_ollama(const AppHandle& app, std::span<const std::uint8_t> png, std::string_view prompt,
                         std::optional<std::string_view> model);

} // namespace qvn
