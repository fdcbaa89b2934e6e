#pragma once
// Model variants: which model an answer uses and under which name a provider is shown.
#include <optional>
#include <string>

#include "app.h"
#include "provider/ids.h"

namespace qvn {

// The model slug an answer uses: the stored choice; else "opus" for Claude, the first model of
// Gemini's list (none while it is unknown), and none for ChatGPT and Ollama.
std::optional<std::string> effective_variant(const AppHandle& app, ProviderId id);

// The stored choice's label, else the default name: "Claude Opus", "ChatGPT", "Gemini", "Ollama".
std::string provider_display_name(const AppHandle& app, ProviderId id);

// Starts the refresh of every provider's model list on a worker thread.
// Seam: model discovery is not built yet; nothing is started.
void spawn_variants_refresh(const AppHandle& app);

} // namespace qvn
