#pragma once
// Keeping the npm-installed AI tools at the pinned versions: once per run, in the background,
// each installed package whose recorded version differs from the pinned one (older or newer) is
// installed again at the pinned version. Shows nothing and claims no setup job; its npm runs
// share the installer's lock, so they never overlap a user's install.
#include <filesystem>
#include <optional>
#include <string>

#include "app.h"
#include "setup/installer.h"

namespace qvn {

// The package text to install when the package's recorded version
// (<engine>/lib/node_modules/<package>/package.json, member "version") differs from the pinned
// one; none when it is the same or the file cannot be read (the tool is not installed there).
std::optional<std::string> read_package_version(const std::filesystem::path& engine, const PinnedPackage& package);

// The refresh, on the calling thread: nothing while automatic updates are off or before the
// first install; npm is looked for only when a package needs it, and a rescan follows the runs.
void refresh_provider_tools(const AppHandle& app);
// Starts refresh_provider_tools on a thread of its own and returns at once.
void spawn_refresh_provider_tools(const AppHandle& app);

} // namespace qvn
