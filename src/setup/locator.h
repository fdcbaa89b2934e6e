#pragma once
// Where the AI command-line tools and Node.js lie on disk, and how to start them.
//
// A tool is a regular executable file under its bare name. npm installs put a link in
// <prefix>/bin that points into <prefix>/lib/node_modules/<package>: for the Claude Code tool
// the link leads to a native program, for the Codex tool to a Node.js script that starts a native
// vendor program. A native program of the tool's package is started directly; a script whose
// first line runs `node` is started as [node, script] with the located Node.js (which need not be
// on the PATH); any other executable is started as it is.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "platform/process.h"
#include "provider/ids.h"
#include "setup/launch_spec.h"

namespace qvn {

// The first executable file named `name` in the folders of `path_value` (colon-separated, in
// order); empty entries are skipped so the current folder is never searched by accident.
std::optional<std::filesystem::path> which_in_path(std::string_view name, std::string_view path_value);
// The same with this process's PATH; none when PATH is unset.
std::optional<std::filesystem::path> which_in_path(std::string_view name);

// A file named `name` in `folder` or in its subfolders (depth-first, subfolders in ascending
// path order, at most six levels below the start) for which `accept` holds.
std::optional<std::filesystem::path> search_file(
    const std::filesystem::path& folder, std::string_view name, int depth,
    const std::function<bool(const std::filesystem::path&)>& accept);

// <local>/engine when that folder exists; never created here.
std::optional<std::filesystem::path> engine_dir(const AppHandle& app);
// <local>/work, created (private) when missing; none when it cannot be had.
std::optional<std::filesystem::path> work_dir(const AppHandle& app);

// The Node.js program: <program dir>/runtime/node, then runtime/bin/node, then `node` on PATH.
std::optional<std::filesystem::path> node_program(const AppHandle& app);

// True for a script whose first line runs node, directly or through env.
bool is_node_script(const std::filesystem::path& path);
// True for an ELF executable built for the machine this program runs on.
bool is_native_program(const std::filesystem::path& path);

// The launch of the tool `name` found in `folder`, or none when the folder holds none.
std::optional<LaunchSpec> find_installed_cli(const AppHandle& app, const std::filesystem::path& folder,
                                             std::string_view name, ProviderId id);

} // namespace qvn
