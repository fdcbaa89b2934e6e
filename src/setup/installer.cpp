/*
 * Installs a provider's command-line tool into the per-user engine folder and publishes progress
 * to the setup record. A provider with a pinned package needs a Node.js runtime. Its tool comes
 * from npm install, run under a process-wide lock, with 'http fetch' log lines counted for
 * progress and npm's failures mapped to user messages. For a provider without a pinned package,
 * install_gemini_tool reads a release manifest and streams the download while hashing it with
 * SHA-512. After checking the digest it either copies the file or unpacks one member from a gzip
 * tar. run_provider_install wraps all this between claim_setup and end_setup_job, and a watcher
 * thread bridges the user's cancel into the run's cancel flag.
 */
#include "setup/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "http.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "provider.h"
#include "setup/locator.h"
#include "text.h"

namespace qvn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNowhereToInstall = "There is nowhere on this computer to install it.";
constexpr const char* kNoNode = "QVN cannot set itself up on this computer.";
constexpr const char* kOldNode = "This computer cannot run the setup. Reinstall QVN and try again.";
constexpr const char* kNpmNotStarted = "The setup could not start on this computer.";
constexpr const char* kNpmUnfinished = "The setup did not finish. Try again.";
constexpr const char* kNpmTooLong = "The setup took too long. Try again.";
constexpr const char* kNpmOffline = "No internet connection. Connect and try again.";
constexpr const char* kNpmNotAllowed = "This computer would not allow the setup. Try again as an administrator.";
constexpr const char* kNpmNoSpace = "There is not enough free space on this computer.";
constexpr const char* kNoDownload = "That AI would not download. Check your internet connection.";
constexpr const char* kNotSetUp = "That AI could not be set up. Try again.";
constexpr const char* kNowhereToSave = "There is nowhere to save the download.";
constexpr const char* kStoppedPartWay = "The download stopped part way. Try again.";
constexpr const char* kNotSaved = "The download could not be saved to this computer.";
constexpr const char* kTooLarge = "That AI was larger than QVN expected, so it was not set up.";
constexpr const char* kUnsafe = "That download did not pass its safety check, so QVN did not set it up.";

// One npm run at a time in the engine folder, whoever starts it.
std::timed_mutex& npm_lock() {
    // A function-local static gives one timed mutex per process, built on first use; being timed
    // lets a waiting install keep checking its cancel flag.
    static std::timed_mutex lock;
    return lock;
}

// True when any word occurs in text as a substring; an empty list gives false.
bool holds_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The platform part of the release feed's manifest name.
constexpr const char* kFeedPlatform =
#if defined(__aarch64__)
    "linux_arm64";
#else
    "linux_amd64";
#endif

// Removes a folder with everything in it when it goes; errors are ignored.
struct RemoveOnExit {
    fs::path folder;
    ~RemoveOnExit() {
        std::error_code ec;
        // remove_all with an error_code reports failure there instead of throwing, so the
        // destructor does not throw.
        fs::remove_all(folder, ec);
    }
};

struct Release {
    std::string url;
    std::string sha512;
};

std::optional<Release> read_release(std::string_view body) {
    // With exceptions off, bad JSON parses to a discarded value, which is_object rejects.
    auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    auto url = value.find("url");
    auto sha = value.find("sha512");
    auto version = value.find("version");
    if (url == value.end() || !url->is_string() || sha == value.end() || !sha->is_string()) return std::nullopt;
    // version is not returned, but when present it must be a string or null, otherwise the whole
    // manifest is rejected.
    if (version != value.end() && !version->is_string() && !version->is_null()) return std::nullopt;
    return Release{url->get<std::string>(), sha->get<std::string>()};
}

void report_download_progress(const AppHandle& app, std::uint64_t done, std::uint64_t total) {
    set_setup_job(setup_state(app),
                  install_job(ProviderId::gemini, download_size_text(done, total), download_percent(done, total)));
    emit_setup(app);
}

// Copies a file onto the target through a temporary file (mode 0755).
std::optional<std::string> copy_tool(const fs::path& source, const fs::path& target) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return kNotSetUp;
    StagedFile out;
    if (out.open(target)) return kNotSetUp;
    std::vector<char> buffer(256 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read may stop short and set failbit; gcount still counts the bytes it got, so
        // the final partial chunk is written before the loop ends.
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n > 0 && out.write(std::string_view(buffer.data(), n))) return kNotSetUp;
    }
    // bad() marks a real read error, unlike the eof and fail bits expected at the end of the file;
    // commit gives the tool mode 0755.
    if (in.bad() || out.commit(0755)) return kNotSetUp;
    return std::nullopt;
}

} // namespace

std::optional<PinnedPackage> pinned_package(ProviderId id) {
    // Linear search in which the first entry with the id wins; a provider with no entry is
    // installed without npm.
    for (const auto& package : kPinnedPackages) {
        if (package.id == id) return package;
    }
    return std::nullopt;
}

std::string package_text(const PinnedPackage& package) {
    return std::string(package.name) + "@" + std::string(package.version);
}

ProgressJob install_job(ProviderId id, std::string size, std::optional<std::uint8_t> percent) {
    const std::string label(provider_label(id));
    // The kind "engine" is what setup_doing_label reads as installing; the title reads "Setting up
    // <label>…".
    return ProgressJob{"engine", label, "Setting up " + label + "\u2026", std::move(size), percent};
}

// ---- npm -----------------------------------------------------------------------------------------

std::string npm_path_value(const fs::path& node, std::optional<std::string_view> inherited) {
    // Puts the folder holding the program in front of the inherited PATH. An empty folder, or one
    // containing ':' (which would split the entry), is left out. For example, /opt/rt/bin/npm with
    // PATH /usr/bin gives /opt/rt/bin:/usr/bin; with no PATH inherited it gives just /opt/rt/bin.
    std::string folder = node.parent_path().string();
    std::string rest(inherited.value_or(""));
    if (folder.empty() || folder.find(':') != std::string::npos) return rest;
    return inherited ? folder + ":" + rest : folder;
}

std::optional<std::string> npm_failure_message(const ChildResult& result) {
    if (const auto* error = std::get_if<ChildError>(&result)) {
        // A child that could not start is told apart; any other child error counts as unfinished.
        return *error == ChildError::StartFailed ? kNpmNotStarted : kNpmUnfinished;
    }
    const auto& output = std::get<ChildOutput>(result);
    // Exit code 0 is success whatever stderr holds.
    if (output.exit_code == 0) return std::nullopt;
    // The timeout is checked before stderr, so a run ended for time is never read as a network
    // failure.
    if (output.timed_out) return kNpmTooLong;
    // stderr is lowercased so matching ignores case. Network words are tried first, then
    // permission, then space, so stderr holding both "network" and "EACCES" reports offline.
    const std::string err = ascii_lower(output.stderr);
    if (holds_any(err, {"enotfound", "econnrefused", "network", "getaddrinfo", "etimedout"})) return kNpmOffline;
    if (holds_any(err, {"eacces", "eperm", "permission denied"})) return kNpmNotAllowed;
    if (holds_any(err, {"enospc", "no space left"})) return kNpmNoSpace;
    return kNpmUnfinished;
}

std::optional<std::string> run_npm_install(const AppHandle& app, const LaunchSpec& npm, const std::string& package,
                                           const fs::path& engine, LineCallback on_line,
                                           std::shared_ptr<std::atomic<bool>> cancel) {
    std::unique_lock lock(npm_lock(), std::defer_lock);
    // The wait proceeds in steps of npm_lock_poll, so a cancel raised while another npm run holds
    // the lock ends the wait; with a null cancel it just keeps waiting.
    while (!lock.try_lock_for(app->limits.install.npm_lock_poll)) {
        if (cancel && cancel->load()) return kNpmUnfinished;
    }

    ChildRequest request;
    request.program = npm.program;
    request.args = npm.leading_args;
    // The command becomes npm [leading args] install --global --prefix <engine> <package>
    // --no-fund --no-audit --loglevel=http; the http log level is what makes npm print the "http
    // fetch" lines that FetchCounter counts.
    for (const char* arg : {"install", "--global", "--prefix"}) request.args.emplace_back(arg);
    request.args.push_back(engine.string());
    request.args.push_back(package);
    for (const char* arg : {"--no-fund", "--no-audit", "--loglevel=http"}) request.args.emplace_back(arg);
    request.cwd = engine;
    const char* inherited = std::getenv("PATH");
    request.env.emplace_back("PATH", npm_path_value(npm.program, inherited ? std::optional<std::string_view>(inherited)
                                                                          : std::nullopt));
    request.timeout = app->limits.install.npm_run;
    request.on_line = std::move(on_line);
    request.cancel = std::move(cancel);
    return npm_failure_message(run_child(*app, std::move(request)));
}

FetchCounter::FetchCounter(AppHandle app, ProviderId id)
    : app_(std::move(app)), id_(id), last_published_(app_->clock->now()) {}

void FetchCounter::on_line(const std::string& line) {
    // Every fetch line is counted, but an update is published at most once per npm_progress_gap,
    // carrying the count at that moment, for example "1 file" or "12 files"; lines skipped by the
    // gap publish nothing.
    if (line.find("http fetch") == std::string::npos) return;
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(count_mu_);
        seen = ++count_;
    }
    {
        std::lock_guard lock(time_mu_);
        const MonoTime now = app_->clock->now();
        if (now - last_published_ < app_->limits.install.npm_progress_gap) return;
        last_published_ = now;
    }
    set_setup_job(setup_state(app_), install_job(id_, seen == 1 ? "1 file" : std::to_string(seen) + " files"));
    emit_setup(app_);
}

std::uint64_t FetchCounter::count() const {
    std::lock_guard lock(count_mu_);
    return count_;
}

// ---- the Antigravity tool ------------------------------------------------------------------------

bool sha512_matches(std::string_view digest_hex, std::string_view expected) {
    // Only the expected text is trimmed and lowercased, so digest_hex must already be lowercase;
    // both must be 128 characters, the hex length of a 64-byte SHA-512 digest.
    const std::string wanted = ascii_lower(trim_white_space(expected));
    return digest_hex.size() == 128 && wanted.size() == 128 && wanted == digest_hex;
}

std::string download_size_text(std::uint64_t done, std::uint64_t total) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // Sizes are whole MiB rounded down and labelled MB: 5,500,000 bytes of an unknown total shows
    // "5 MB", and of a 20 MiB total shows "5 MB of 20 MB".
    if (total == 0) return std::to_string(done / kMiB) + " MB";
    return std::to_string(done / kMiB) + " MB of " + std::to_string(total / kMiB) + " MB";
}

std::optional<std::uint8_t> download_percent(std::uint64_t done, std::uint64_t total) {
    // With an unknown total there is no percent; otherwise it is the floor of done/total, capped
    // at 100 if more arrives than announced, so 3 MiB of 8 MiB gives 37.
    if (total == 0) return std::nullopt;
    // done * 100 stays far inside 64 bits for any download under the cap.
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, done * 100 / total));
}

std::optional<std::string> unpack_agy(const fs::path& archive_path, const fs::path& target, std::uint64_t size_cap) {
    // archive_read_free runs on every return; only the gzip filter and the tar format are enabled,
    // and the file is read in 64 KiB blocks.
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    if (!reader) return kNotSetUp;
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) return kNotSetUp;

    StagedFile out;
    bool found = false;
    std::uint64_t declared_total = 0;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        // Every member's declared size counts, the skipped ones too (skipping reads their bytes);
        // a sparse member declares its size with the holes.
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (declared < 0) return kNotSetUp;
        // The check is written as declared > cap - total, not total + declared > cap, so the sum
        // cannot overflow, and total never exceeds cap, so the subtraction cannot wrap. For
        // example, with a 100 MiB cap and 90 MiB declared so far, a 20 MiB member is refused.
        if (static_cast<std::uint64_t>(declared) > size_cap - declared_total) return kTooLarge;
        declared_total += static_cast<std::uint64_t>(declared);

        const char* raw = archive_entry_pathname(entry);
        std::string_view name = raw ? raw : "";
        // A leading "./" is dropped, so both "antigravity" and "./antigravity" match, while a path
        // such as "bin/antigravity" is skipped.
        if (name.substr(0, 2) == "./") name.remove_prefix(2);
        if (name != "antigravity") {
            if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) return kNotSetUp;
            continue;
        }
        // Exactly one member, a plain file: no link (hard or symbolic), folder or device.
        if (found || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_symlink(entry) != nullptr) {
            return kNotSetUp;
        }
        found = true;
        if (out.open(target)) return kNotSetUp;
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t written = 0;
        int data = ARCHIVE_OK;
        while ((data = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            // The file is written in order: a block cannot go back.
            if (offset < 0 || static_cast<std::uint64_t>(offset) < written) return kNotSetUp;
            const auto at = static_cast<std::uint64_t>(offset);
            // A sparse map may place blocks past the declared size: what is written counts,
            // holes included, and nothing past the cap is written.
            if (at > size_cap || size > size_cap - at) return kTooLarge;
            // A sparse member leaves holes: they read as zeros.
            while (written < at) {
                // Holes are filled from a zero buffer in pieces of at most 4096 bytes: a block at
                // offset 10000 with nothing written yet needs 4096, 4096 and 1808.
                static const char zeros[4096] = {};
                const auto gap = std::min<std::uint64_t>(sizeof zeros, at - written);
                if (out.write(std::string_view(zeros, gap))) return kNotSetUp;
                written += gap;
            }
            if (out.write(std::string_view(static_cast<const char*>(block), size))) return kNotSetUp;
            written += size;
        }
        // Anything other than a clean end of data, including a warning, fails the unpack.
        if (data != ARCHIVE_EOF) return kNotSetUp;
        // The end's offset is the member's full size: a sparse member may end in a hole, which
        // no block covers. It is held to the cap before the file grows.
        if (offset < 0) return kNotSetUp;
        if (static_cast<std::uint64_t>(offset) > size_cap) return kTooLarge;
        if (out.extend_to(static_cast<std::uint64_t>(offset))) return kNotSetUp;
    }
    // The header loop must end at end of archive rather than on an error, and the member must have
    // been met.
    if (status != ARCHIVE_EOF || !found) return kNotSetUp;
    if (out.commit(0755)) return kNotSetUp;
    return std::nullopt;
}

std::optional<std::string> install_gemini_tool(const AppHandle& app, const fs::path& engine,
                                               const std::shared_ptr<std::atomic<bool>>& cancel) {
    const Limits::Install& limits = app->limits.install;
    HttpRequest::LowSpeed low_speed{limits.low_speed_bytes, limits.low_speed_period};

    HttpRequest manifest = HttpRequest::get(app->endpoints.release_feed + "/manifests/" + kFeedPlatform + ".json");
    manifest.low_speed = low_speed;
    // The manifest has no overall time limit, only the low-speed check and the manifest_cap on its
    // body; no reply at all counts as a download failure.
    auto reply = http_agent().fetch(manifest, TimeLimit::none(), limits.manifest_cap);
    if (!reply) return kNoDownload;
    auto release = read_release(reply->body);
    // A reply that is not a usable manifest is a setup failure, not a network one.
    if (!release) return kNotSetUp;

    const fs::path staging = engine / "staging";
    if (!ensure_private_dir(staging)) return kNowhereToSave;
    // Declared once the folder exists, so every later return, success included, removes it and the
    // download inside it; file and digest are declared later and so are destroyed first.
    RemoveOnExit remove_staging{staging};

    const std::string& url = release->url;
    // The URL's ending chooses the form: one ending in ".tar.gz" is unpacked, and anything else is
    // taken as the tool itself.
    const bool archive = url.size() >= 7 && url.compare(url.size() - 7, 7, ".tar.gz") == 0;
    const fs::path download = staging / (archive ? "agy.tar.gz" : "agy");

    StagedFile file;
    if (file.open(download)) return kNowhereToSave;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha512(), nullptr) != 1) return kNotSetUp;
    if (cancel->load()) return kStoppedPartWay;

    std::uint64_t sum = 0;
    std::uint64_t reported = 0;
    std::optional<std::string> stopped_with;
    bool cancelled = false;
    HttpRequest get = HttpRequest::get(url);
    get.low_speed = low_speed;
    // Returning false stops the stream. Each chunk is hashed, written and added to sum before the
    // cap is checked. Progress is published only once at least progress_step new bytes have
    // arrived since the last report.
    auto body = http_agent().stream(get, limits.download, [&](std::string_view chunk, const HttpProgress& progress) {
        EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
        if (file.write(chunk)) {
            stopped_with = kNotSaved;
            return false;
        }
        sum += chunk.size();
        if (sum > limits.download_cap) {
            stopped_with = kTooLarge;
            return false;
        }
        if (sum - reported >= limits.progress_step) {
            reported = sum;
            report_download_progress(app, sum, progress.total.value_or(0));
        }
        if (cancel->load()) {
            cancelled = true;
            return false;
        }
        return true;
    });
    // The callback's own reasons are checked before the stream's result, since a stream stopped
    // from the callback does not say why it stopped.
    if (stopped_with) return stopped_with;
    if (cancelled) return kStoppedPartWay;
    // A failure before the answer came is the request's; one after it, the body's.
    if (!body) return body.error().answered ? kStoppedPartWay : kNoDownload;
    // The file is committed before the digest is checked; on a mismatch the committed download
    // goes with the staging folder and bin is never touched.
    if (file.commit()) return kNotSaved;

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_size = 0;
    if (EVP_DigestFinal_ex(digest.get(), md, &md_size) != 1) return kNotSetUp;
    if (!sha512_matches(hex_lower(std::span(md, md_size)), release->sha512)) return kUnsafe;

    const fs::path tools = engine / "bin";
    if (!ensure_private_dir(tools)) return kNowhereToSave;
    const fs::path agy = tools / "agy";
    // Both paths write agy through a staged file with mode 0755, and the unpack uses download_cap
    // as its size limit too.
    return archive ? unpack_agy(download, agy, limits.download_cap) : copy_tool(download, agy);
}

// ---- the install ---------------------------------------------------------------------------------

SetupOutcome install_provider_tool(const AppHandle& app, ProviderId id) {
    auto engine = app->dirs.local_sub("engine");
    if (!engine || !ensure_private_dir(*engine)) return SetupFailed{kNowhereToInstall};
    // A tool already found ends the job as done, with no runtime check, download or progress.
    if (find_provider(app, id)) return SetupDone{};

    std::optional<LaunchSpec> npm;
    const auto package = pinned_package(id);
    if (package) {
        // The runtime in the program folder is tried before one on the PATH, and the version is
        // checked only for npm installs.
        npm = runtime_node(app);
        if (!npm) npm = node_from_path();
        if (!npm) return SetupFailed{kNoNode};
        if (!node_version_ok(app, npm->program)) return SetupFailed{kOldNode};
    }

    Setup& setup = setup_state(app);
    // The first job carries no size or percent, so the label reads installing until progress
    // arrives.
    set_setup_job(setup, install_job(id));
    emit_setup(app);

    auto run_cancel = std::make_shared<std::atomic<bool>>(false);
    // The watcher runs alongside the install and copies the user's cancel into run_cancel, which
    // both the npm run and the download read.
    spawn_detached([app, run_cancel] { watch_setup_cancel(app, run_cancel); }, kWorkerStackSize);

    std::optional<std::string> message;
    if (package) {
        auto counter = std::make_shared<FetchCounter>(app, id);
        message = run_npm_install(app, *npm, package_text(*package), *engine,
                                  [counter](const std::string& line) { counter->on_line(line); }, run_cancel);
    } else {
        message = install_gemini_tool(app, *engine, run_cancel);
    }
    run_cancel->store(true); // also ends the watcher

    // Cancel is checked first, so a run the user cancelled counts as cancelled even when it also
    // finished or failed.
    if (setup.cancel.load()) return SetupCancelled{};
    if (!message) return SetupDone{};
    return SetupFailed{std::move(*message)};
}

void run_provider_install(const AppHandle& app, ProviderId id) {
    Setup& setup = setup_state(app);
    // When another job holds the Setup nothing happens, not even a rescan or emit.
    if (!claim_setup(setup, id)) return;
    const SetupOutcome outcome = install_provider_tool(app, id);
    end_setup_job(setup, id, outcome);
    // The rescan and final emit come only after end_setup_job has released the record, as the job
    // order requires.
    rescan_providers(app);
    emit_setup(app);
}

} // namespace qvn
