#pragma once
// Installing the AI command-line tools into the program's `engine` folder: Claude Code and Codex
// as npm packages at pinned versions (npm run as [node, npm-cli.js, ...] with `--prefix engine`),
// the Antigravity tool `agy` from its release feed, verified by SHA-512 and unpacked onto
// engine/bin/agy. Runs on a worker thread; reports through the Setup record.
//
// npm never runs twice at once in the engine folder: every npm run (a user's install and the
// background refresh) waits for one process-wide lock, looking at its cancel flag meanwhile.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "proc.h"
#include "setup.h"
#include "setup/launch_spec.h"

namespace qvn {

// A tool that npm installs, at the version the program pins.
struct PinnedPackage {
    ProviderId id;
    std::string_view name;
    std::string_view version;
};
// Codex first, then Claude Code (the order in which the refresh reads them).
inline constexpr std::array<PinnedPackage, 2> kPinnedPackages{{
    {ProviderId::chatgpt, "@openai/codex", "0.149.0"},
    {ProviderId::claude, "@anthropic-ai/claude-code", "2.1.215"},
}};
std::optional<PinnedPackage> pinned_package(ProviderId id);
// "<name>@<version>", the text npm is given.
std::string package_text(const PinnedPackage& package);

// The worker body of the install command: claims the Setup (does nothing when another job holds
// it), installs, ends the job with its outcome, rescans the providers and emits the snapshot.
void run_provider_install(const AppHandle& app, ProviderId id);
// The install itself: done at once when the last scan found the tool.
SetupOutcome install_provider_tool(const AppHandle& app, ProviderId id);

// One `npm install --global --prefix <engine> <package>` run, its lines to `on_line`; stopped
// when `cancel` is raised. None on success, else the message for the user.
std::optional<std::string> run_npm_install(const AppHandle& app, const LaunchSpec& npm, const std::string& package,
                                           const std::filesystem::path& engine, LineCallback on_line,
                                           std::shared_ptr<std::atomic<bool>> cancel);
// The message for an npm run's result (none: it succeeded). The first matching rule wins: not
// started, runner failure, exit code 0, time-out, then the words of its standard error.
std::optional<std::string> npm_failure_message(const ChildResult& result);
// npm's PATH: the folder of the Node.js program, then the inherited entries; the inherited value
// alone when that folder cannot stand in a PATH.
std::string npm_path_value(const std::filesystem::path& node, std::optional<std::string_view> inherited);

// The line callback of an install's npm run: counts npm's "http fetch" lines and publishes the
// count as the install job, at most once per Limits::Install::npm_progress_gap (measured from
// the counter's making, so the first gap after the start is not published either). Both pipe
// readers call it at once.
class FetchCounter {
public:
    FetchCounter(AppHandle app, ProviderId id);
    void on_line(const std::string& line);
    std::uint64_t count() const;

private:
    AppHandle app_;
    ProviderId id_;
    mutable std::mutex count_mu_;
    std::uint64_t count_ = 0;
    std::mutex time_mu_;
    MonoTime last_published_;
};

// The install job of a provider with the given size text and percent.
ProgressJob install_job(ProviderId id, std::string size = {}, std::optional<std::uint8_t> percent = std::nullopt);

// ---- the Antigravity tool ----------------------------------------------------------------------

// Downloads the build the release feed names into engine/staging, checks its SHA-512 and puts
// the tool onto engine/bin/agy; the staging folder is removed on every way out. None on success.
std::optional<std::string> install_gemini_tool(const AppHandle& app, const std::filesystem::path& engine,
                                               const std::shared_ptr<std::atomic<bool>>& cancel);
// Whether the lower-case hex digest equals the feed's text, trimmed and lower-cased; both 128
// digits long.
bool sha512_matches(std::string_view digest_hex, std::string_view expected);
// "{} MB of {} MB" (whole MiB) with a known total, else "{} MB"; the percent only with a total.
std::string download_size_text(std::uint64_t done, std::uint64_t total);
std::optional<std::uint8_t> download_percent(std::uint64_t done, std::uint64_t total);
// Writes the archive's one regular-file member `antigravity` (a leading "./" allowed) onto
// `target` (temporary file, then rename, mode 0755). Nothing else of the archive is written. None
// on success; a missing, repeated, linked or non-regular member, or a damaged archive, fails.
// A member that declares or would write more than `size_cap` bytes (a sparse member's holes
// count), or members that together declare more, fail as too large before anything past the
// cap is written.
std::optional<std::string> unpack_agy(const std::filesystem::path& archive, const std::filesystem::path& target,
                                      std::uint64_t size_cap);

} // namespace qvn
