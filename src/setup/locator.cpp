/*
 * Finds the AI command-line tools and a Node.js with npm on disk and turns each into a LaunchSpec,
 * the program plus the arguments that go before the caller's own. PATH lookups go through
 * which_in_path, and bounded tree searches go through search_file. find_installed_cli prefers an
 * npm tool's own native ELF program over its script. When it falls back to the script, a node
 * script is wrapped as [node, script] with node_program, and anything else is started as it is.
 * Version texts come from running a program with "--version".
 */
#include "setup/locator.h"

#include <algorithm>
#include <charconv>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "proc.h"
#include "text.h"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// The native program and npm package of the tools that npm installs.
struct NpmTool {
    // The file name of the native program, and the scope folder under node_modules that
    // search_file looks through for it.
    std::string_view native;
    std::string_view package;
    std::string_view scope;
};

// Only these two providers have a native program to look for; for any other id, find_installed_cli
// skips straight to the script test.
std::optional<NpmTool> npm_tool(ProviderId id) {
    switch (id) {
    case ProviderId::claude: return NpmTool{"claude.exe", "@anthropic-ai/claude-code", "@anthropic-ai"};
    case ProviderId::chatgpt: return NpmTool{"codex", "@openai/codex", "@openai"};
    default: return std::nullopt;
    }
}

// The first line of a file, at most 256 bytes.
std::string first_line(const fs::path& path) {
    // An unreadable file gives an empty line, so is_node_script and the "#!" tests read it as no
    // script. A first line longer than 256 bytes comes back cut at 256.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::array<char, 256> buf{};
    in.read(buf.data(), buf.size());
    std::string head(buf.data(), static_cast<std::size_t>(in.gcount()));
    auto end = head.find('\n');
    if (end != std::string::npos) head.resize(end);
    return head;
}

// Only the last path component is compared, so "/usr/bin/node" and a bare "nodejs" both count.
bool is_node_name(std::string_view word) {
    auto name = fs::path(std::string(word)).filename().string();
    return name == "node" || name == "nodejs";
}

// Depths 0 to 6 are searched, which is the start folder and six levels below it.
constexpr int kSearchDepthLimit = 7;

} // namespace

std::optional<fs::path> which_in_path(std::string_view name, std::string_view path_value) {
    // A name with a slash would not stay inside each PATH folder, so it finds nothing.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    // The test is "<=" so the entry after the last colon is visited. For "/a::/b" this gives "/a",
    // an empty entry that is skipped, then "/b".
    while (start <= path_value.size()) {
        auto end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        auto folder = path_value.substr(start, end - start);
        if (!folder.empty()) {
            fs::path candidate = fs::path(std::string(folder)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<fs::path> which_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return which_in_path(name, path);
}

std::optional<fs::path> search_file(const fs::path& folder, std::string_view name, int depth,
                                    const std::function<bool(const fs::path&)>& accept) {
    if (depth >= kSearchDepthLimit) return std::nullopt;
    std::error_code ec;
    fs::path here = folder / std::string(name);
    // The file in this folder wins over any match deeper down.
    if (fs::is_regular_file(here, ec) && accept(here)) return here;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error part-way through the listing stops it, but the subfolders gathered so far are
        // still searched.
        if (ec) break;
        std::error_code type_ec;
        // This test follows links, so a link to a folder is entered; the depth limit bounds a loop
        // of links.
        if (it->is_directory(type_ec)) subfolders.push_back(it->path());
    }
    // Sorting makes the result independent of the order the file system lists entries in.
    std::sort(subfolders.begin(), subfolders.end());
    for (const auto& sub : subfolders) {
        if (auto found = search_file(sub, name, depth + 1, accept)) return found;
    }
    return std::nullopt;
}

std::optional<fs::path> engine_dir(const AppHandle& app) {
    auto dir = app->dirs.local_sub("engine");
    std::error_code ec;
    if (!dir || !fs::is_directory(*dir, ec)) return std::nullopt;
    return dir;
}

std::optional<fs::path> work_dir(const AppHandle& app) {
    auto dir = app->dirs.local_sub("work");
    if (!dir || !ensure_private_dir(*dir)) return std::nullopt;
    return dir;
}

std::optional<fs::path> node_program(const AppHandle& app) {
    fs::path runtime = app->dirs.program_dir / "runtime";
    // runtime/node is tried before runtime/bin/node, and only executable files count.
    for (const fs::path& candidate : {runtime / "node", runtime / "bin" / "node"}) {
        if (is_executable_file(candidate)) return candidate;
    }
    return which_in_path("node");
}

std::optional<fs::path> find_npm_cli(const fs::path& node_folder) {
    // Relative to node's folder: the first is <prefix>/lib for a node in <prefix>/bin, the second
    // is for a node in the prefix itself.
    static constexpr std::string_view kPlaces[] = {
        "../lib/node_modules/npm/bin/npm-cli.js",
        "lib/node_modules/npm/bin/npm-cli.js",
        "node_modules/npm/bin/npm-cli.js",
    };
    for (std::string_view place : kPlaces) {
        fs::path candidate = node_folder / fs::path(std::string(place));
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<LaunchSpec> runtime_node(const AppHandle& app) {
    fs::path runtime = app->dirs.program_dir / "runtime";
    for (const fs::path& folder : {runtime, runtime / "bin"}) {
        fs::path node = folder / "node";
        std::error_code ec;
        if (!fs::is_regular_file(node, ec)) continue;
        // The first node found decides; its npm is looked for beside it only.
        auto cli = find_npm_cli(folder);
        if (!cli) return std::nullopt;
        return LaunchSpec{node, {cli->string()}};
    }
    return std::nullopt;
}

std::optional<LaunchSpec> node_from_path(std::string_view path_value) {
    auto node = which_in_path("node", path_value);
    if (!node) return std::nullopt;
    if (auto cli = find_npm_cli(node->parent_path())) return LaunchSpec{*node, {cli->string()}};
    // npm elsewhere on the PATH: its link leads to the script.
    auto npm = which_in_path("npm", path_value);
    if (!npm) return std::nullopt;
    std::error_code ec;
    // canonical follows the npm link to its target, for example /usr/bin/npm leading into
    // lib/node_modules/npm/bin/npm-cli.js. The node used is still the one found on the PATH.
    fs::path script = fs::canonical(*npm, ec);
    if (ec || !is_node_script(script)) return std::nullopt;
    return LaunchSpec{*node, {script.string()}};
}

std::optional<LaunchSpec> node_from_path() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return node_from_path(path);
}

// The specs are built only to test that one exists; the result is dropped.
bool locate_node(const AppHandle& app) { return runtime_node(app) || node_from_path(); }

std::optional<std::string> tool_version(const AppHandle& app, const LaunchSpec& launch) {
    ChildRequest request;
    request.program = launch.program;
    request.args = launch.leading_args;
    request.args.push_back("--version");
    request.timeout = app->limits.provider.probe;
    auto result = run_child(*app, std::move(request));
    const auto* output = std::get_if<ChildOutput>(&result);
    // A child that could not be run or did not finish gives no ChildOutput; the exit code is not
    // checked.
    if (!output) return std::nullopt;
    std::string_view text = trim_white_space(output->stdout);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> tool_version(const AppHandle& app, const fs::path& program) {
    return tool_version(app, LaunchSpec{program, {}});
}

bool node_version_text_ok(std::string_view version) {
    // The text up to the first dot is the major: "20.11.0" gives "20" and passes, "18.2" gives 18
    // and fails. With no dot, the whole text is the major.
    std::string_view major = version.substr(0, version.find('.'));
    if (!major.empty() && major.front() == '+') major.remove_prefix(1);
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), number);
    // A major such as "20x" or "abc" does not read fully and so passes.
    if (major.empty() || ec != std::errc() || end != major.data() + major.size()) return true;
    return number >= 20;
}

bool node_version_ok(const AppHandle& app, const fs::path& program) {
    auto version = tool_version(app, program);
    return !version || node_version_text_ok(*version);
}

bool is_node_script(const fs::path& path) {
    std::string line = first_line(path);
    // rfind at position 0 tests whether the line starts with "#!".
    if (line.rfind("#!", 0) != 0) return false;
    std::istringstream words(line.substr(2));
    std::string word;
    if (!(words >> word)) return false;
    if (is_node_name(word)) return true;
    if (fs::path(word).filename() != "env") return false;
    // env [-S] [NAME=VALUE...] node ...
    while (words >> word) {
        // Options such as "-S" and NAME=VALUE words are skipped. So "#!/usr/bin/env -S node
        // --flag" reads as node, and the first other word decides.
        if (word.front() == '-' || word.find('=') != std::string::npos) continue;
        return is_node_name(word);
    }
    return false;
}

bool is_native_program(const fs::path& path) {
    if (!is_executable_file(path)) return false;
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 20> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    // A file shorter than the 20-byte header is not native.
    if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
    if (head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return false;
    // e_machine at offset 18, in the byte order that byte 5 names (1 little, 2 big endian).
    unsigned machine = head[5] == 2 ? (head[18] << 8) | head[19] : head[18] | (head[19] << 8);
#if defined(__x86_64__)
    return machine == 62;
#elif defined(__aarch64__)
    return machine == 183;
#elif defined(__i386__)
    return machine == 3;
#elif defined(__arm__)
    return machine == 40;
#elif defined(__riscv)
    return machine == 243;
#else
    // On any other architecture, every ELF executable is accepted.
    return true;
#endif
}

std::optional<LaunchSpec> find_installed_cli(const AppHandle& app, const fs::path& folder,
                                             std::string_view name, ProviderId id) {
    fs::path candidate = folder / std::string(name);
    if (!is_executable_file(candidate)) return std::nullopt;
    // A file with no "#!" first line is taken as a program and started directly.
    if (first_line(candidate).rfind("#!", 0) != 0) return LaunchSpec{candidate, {}};

    // A script: an npm tool's own native program starts faster and needs no Node.js.
    if (auto tool = npm_tool(id)) {
        auto accept = [](const fs::path& p) { return is_native_program(p); };
        // The tool's modules lie under the folder itself, or under ../lib when the folder is an
        // npm prefix's bin.
        for (const fs::path& modules : {folder / "node_modules", folder / ".." / "lib" / "node_modules"}) {
            fs::path package = modules / std::string(tool->package);
            fs::path direct = package / "bin" / std::string(tool->native);
            if (is_native_program(direct)) return LaunchSpec{direct, {}};
            // The scope folder is searched as a whole, so a native program in any package of that
            // scope can be found.
            if (auto found = search_file(modules / std::string(tool->scope), tool->native, 0, accept)) {
                return LaunchSpec{*found, {}};
            }
            // Then the package's own nested node_modules, for the same scope.
            if (auto found = search_file(package / "node_modules" / std::string(tool->scope), tool->native, 0,
                                         accept)) {
                return LaunchSpec{*found, {}};
            }
        }
    }
    if (is_node_script(candidate)) {
        // With no Node.js found, the script falls through and is started directly.
        if (auto node = node_program(app)) return LaunchSpec{*node, {candidate.string()}};
    }
    return LaunchSpec{candidate, {}};
}

} // namespace qvn
