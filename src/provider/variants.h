#pragma once
// Model variants: each provider's model list and tool version (found on a worker thread, into
// the registry), which model an answer uses when the user chose none, and the name under which a
// provider is shown.
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "provider/ids.h"
#include "provider/registry.h"
#include "setup/launch_spec.h"

namespace qvn {

// The model slug an answer uses: the stored choice; else "opus" for Claude, the first model of
// Gemini's list (none while it is unknown), and none for ChatGPT and Ollama.
std::optional<std::string> effective_variant(const AppHandle& app, ProviderId id);

// The stored choice's label, else the default name: "Claude Opus", "ChatGPT", "Gemini", "Ollama".
std::string provider_display_name(const AppHandle& app, ProviderId id);

// Starts refresh_variants on a worker thread and returns at once.
void spawn_variants_refresh(const AppHandle& app);

// Sets the registry's discovery flag (every later scan refreshes the lists too), then, for each
// scanned provider whose list the registry does not hold yet, finds its list and version, stores
// them and rebuilds the connected AIs (which sends the cards to the pages).
void refresh_variants(const AppHandle& app);

// The installed Ollama models that can see pictures: slug the full name, label "Ollama · " and
// the model's label, note the size text and " on this machine." (empty without a size).
std::vector<Variant> ollama_variants(const AppHandle& app);

// The Claude models named in `claude --help` (the fall-back opus, sonnet when it cannot be run
// or names none).
std::vector<Variant> claude_variants(const AppHandle& app, const LaunchSpec& launch);
// The listed models of `codex debug models`; empty when it cannot be run or read.
std::vector<Variant> codex_variants(const AppHandle& app, const LaunchSpec& launch);

} // namespace qvn
