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

// ---- Node.js with npm, for the installs ------------------------------------------------------
// npm always runs as [node, npm-cli.js, ...]: never through a shell, and never as the `npm` link,
// whose `#!/usr/bin/env node` line would take whatever node the PATH holds.

// npm's entry script for the Node.js program in `node_folder`, from the layouts a Node.js
// installation has: <prefix>/bin/node beside <prefix>/lib/node_modules/npm, a node placed in the
// prefix itself, or node_modules/npm beside node. The first that is a file, as joined.
std::optional<std::filesystem::path> find_npm_cli(const std::filesystem::path& node_folder);

// The shipped runtime: <program dir>/runtime/node, else runtime/bin/node, with npm found by
// find_npm_cli in that node's folder; none when either is missing.
std::optional<LaunchSpec> runtime_node(const AppHandle& app);
// `node` from `path_value` with npm from find_npm_cli in its folder, else the script that the
// `npm` found in `path_value` leads to (links followed); none without node or npm.
std::optional<LaunchSpec> node_from_path(std::string_view path_value);
// The same with this process's PATH.
std::optional<LaunchSpec> node_from_path();
// Whether Node.js with npm can be found: runtime_node, else node_from_path.
bool locate_node(const AppHandle& app);

// The program's answer to "--version": its standard output trimmed of white space, leading "v"
// letters removed; none when it cannot be run or says nothing. Exit code and errors are ignored.
std::optional<std::string> tool_version(const AppHandle& app, const LaunchSpec& launch);
std::optional<std::string> tool_version(const AppHandle& app, const std::filesystem::path& program);
// Whether a Node.js version text is recent enough: false only for a readable major version
// below 20 (an optional "+" before it); a version that does not read passes.
bool node_version_text_ok(std::string_view version);
// node_version_text_ok on the program's tool_version; a program that gives none passes.
bool node_version_ok(const AppHandle& app, const std::filesystem::path& program);

// True for a script whose first line runs node, directly or through env.
bool is_node_script(const std::filesystem::path& path);
// True for an ELF executable built for the machine this program runs on.
bool is_native_program(const std::filesystem::path& path);

// The launch of the tool `name` found in `folder`, or none when the folder holds none.
std::optional<LaunchSpec> find_installed_cli(const AppHandle& app, const std::filesystem::path& folder,
                                             std::string_view name, ProviderId id);

} // namespace qvn
