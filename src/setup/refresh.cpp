/*
 * Re-installs each pinned npm package whose installed manifest version differs from its pin.
 * refresh_provider_tools collects install texts for the mismatches, looks for a node runtime only
 * if there are any, and runs npm install for each one in turn. A provider rescan follows the runs.
 * spawn_refresh_provider_tools runs this on a detached thread.
 */
#include "setup/refresh.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/thread.h"
#include "provider.h"
#include "setup/locator.h"

namespace qvn {

namespace fs = std::filesystem;

// A missing file, bad JSON, a non-object or a non-string version all give none, so a damaged or
// absent install is left alone.
std::optional<std::string> read_package_version(const fs::path& engine, const PinnedPackage& package) {
    auto text = read_file_bytes(engine / "lib" / "node_modules" / std::string(package.name) / "package.json");
    if (!text) return std::nullopt;
    auto manifest = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!manifest.is_object()) return std::nullopt;
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return std::nullopt;
    // Only an exact string match counts as current; "1.2" against "1.2.0" is reinstalled.
    if (version->get_ref<const std::string&>() == package.version) return std::nullopt;
    return package_text(package);
}

void refresh_provider_tools(const AppHandle& app) {
    if (!app->state.auto_update_on()) return;
    auto engine = engine_dir(app);
    if (!engine) return;
    std::vector<std::string> stale;
    for (const auto& package : kPinnedPackages) {
        if (auto text = read_package_version(*engine, package)) stale.push_back(std::move(*text));
    }
    if (stale.empty()) return;
    auto npm = runtime_node(app);
    // The app's own runtime is preferred; node on PATH is the fallback.
    if (!npm) npm = node_from_path();
    if (!npm) return;
    for (const auto& text : stale) {
        // A failed run is not reported and does not stop the next one.
        (void)run_npm_install(app, *npm, text, *engine, [](const std::string&) {},
                              std::make_shared<std::atomic<bool>>(false));
    }
    rescan_providers(app);
}

void spawn_refresh_provider_tools(const AppHandle& app) {
    spawn_detached([app] { refresh_provider_tools(app); }, kWorkerStackSize);
}

} // namespace qvn
