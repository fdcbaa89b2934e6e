#pragma once
// The provider registry: which AI command-line tools are on this computer and signed in, how to
// start them, their model lists and versions, and whether the local Ollama server runs. A scan
// fills it on a worker thread; the answer worker and the tool runs read it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "provider/ids.h"
#include "provider/registry.h"
#include "setup/locator.h"

namespace qvn {

// Starts a scan of the AI tools on a worker thread and returns at once.
// Seam: the scan is filled in next; until then nothing is scanned.
void rescan_providers(const AppHandle& app);

// The registry of the application.
Registry& registry_state(const AppHandle& app);

std::optional<ProviderEntry> find_provider(const AppHandle& app, ProviderId id);
std::vector<ProviderEntry> scan_result(const AppHandle& app);
std::optional<ProviderModels> provider_variants(const AppHandle& app, ProviderId id);
bool has_models(const AppHandle& app, ProviderId id);
void set_models(const AppHandle& app, ProviderId id, ProviderModels models);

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
