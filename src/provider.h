#pragma once
// The provider registry: which AI command-line tools are on this computer and signed in, how to
// start them, their model lists and versions, and whether the local Ollama server runs. A scan
// fills it on a worker thread; the answer worker and the tool runs read it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "proc.h"
#include "provider/ids.h"
#include "provider/registry.h"
#include "setup/locator.h"

namespace qvn {

// The registry of the application.
Registry& registry_state(const AppHandle& app);

std::optional<ProviderEntry> find_provider(const AppHandle& app, ProviderId id);
std::vector<ProviderEntry> scan_result(const AppHandle& app);
std::optional<ProviderModels> provider_variants(const AppHandle& app, ProviderId id);
bool has_models(const AppHandle& app, ProviderId id);
void set_models(const AppHandle& app, ProviderId id, ProviderModels models);

// --- Scans ------------------------------------------------------------------------------------

// Starts scan_providers on a worker thread and returns at once (scans may overlap).
void rescan_providers(const AppHandle& app);

// Looks at the four providers again, in order: each tool found and its sign-in probe, and the
// Ollama server's status; replaces the entries, empties the model lists (Gemini's comes back
// with the scan), rebuilds the connected AIs and tells the pages. Reports nothing.
void scan_providers(const AppHandle& app);

// The tool of the provider: in the engine folder, then in engine/bin, else where the PATH finds
// it. None for ollama.
std::optional<LaunchSpec> find_provider_cli(const AppHandle& app, ProviderId id);

// A request that starts the tool: its program and leading arguments, the 60 s default limit and
// nothing else; callers append their own arguments.
ChildRequest provider_command(const LaunchSpec& launch);

// The sign-in probes and the version read. A tool that cannot be started counts as signed out
// (or gives no version); one stopped at its limit is judged on what it printed.
bool claude_auth_status(const AppHandle& app, const LaunchSpec& launch);
bool codex_login_status(const AppHandle& app, const LaunchSpec& launch);
std::vector<Variant> agy_models(const AppHandle& app, const LaunchSpec& launch);
std::optional<std::string> provider_cli_version(const AppHandle& app, const LaunchSpec& launch);

// Rebuilds AppState's connected AIs from the entries (Ollama only with a chosen model), keeps
// the selected AI when it is still connected (else the first, or none), gives the preferred AI
// back its place once it is connected, then rebuilds the tray menu and emits the cards.
void store_scan_result(const AppHandle& app);

// --- Readers of the tools' answers (pure) --------------------------------------------------

// `claude auth status`: from the first "{", exactly one JSON object whose `loggedIn` is true.
bool read_claude_auth_status(std::string_view out);
// `codex login status`: ended by itself with exit code 0 and the lower-cased output and error
// say "logged in"; an output that says "not logged in" counts as signed out.
bool read_codex_login_status(std::string_view out, std::string_view err, std::optional<int> exit_code);
// `agy models`: one model per line, a slug, a tab and a label.
std::vector<Variant> read_agy_models(std::string_view out);
// `--version`: the first word (leading "v"s removed) made of digits and dots, holding a digit.
std::optional<std::string> read_tool_version(std::string_view out);

} // namespace qvn
