#include "setup/ollama_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <system_error>

#include "fallback.h"
#include "http.h"
#include "ollama.h"
#include "platform/app_dirs.h"
#include "platform/random.h"
#include "progress_job.h"
#include "provider.h"
#include "sealed.h"
#include "setup/ollama_pull.h"
#include "text.h"

namespace qvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveName = "ollama-linux-amd64.tgz";

ProgressJob install_job(std::string phase, std::string size = {}, std::optional<std::uint8_t> percent = {}) {
    return ProgressJob{"install", "Ollama", std::move(phase), std::move(size), percent};
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_hex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A path of an archive entry that stays inside the folder: relative, no ".." component.
bool inside_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

struct ArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

enum class Outcome { done, cancelled, failed };

struct InstallRun {
    Outcome outcome = Outcome::done;
    std::string_view message;
};

// Moves the unpacked folder into place, keeping the old one until the new one stands.
bool replace_folder(const fs::path& fresh, const fs::path& target, const std::string& suffix) {
    std::error_code ec;
    const fs::path old = target.parent_path() / (target.filename().string() + ".old-" + suffix);
    const bool had_old = fs::exists(fs::symlink_status(target, ec));
    if (had_old) {
        fs::rename(target, old, ec);
        if (ec) return false;
    }
    fs::rename(fresh, target, ec);
    if (ec) {
        if (had_old) fs::rename(old, target, ec);
        return false;
    }
    if (had_old) fs::remove_all(old, ec);
    return true;
}

// Steps 3 to 12 of an install on a claimed Ollama state.
InstallRun install(const AppHandle& app) {
    Ollama& ollama = ollama_state(app);
    const Limits::Ollama& limits = app->limits.ollama;

    // Without a pinned archive nothing is downloaded: unchecked code is never run.
    const auto pin = ollama_pin(app->sealed);
    if (!pin) return {Outcome::failed, kInstallUnfinished};

    const auto stage = app->dirs.local_sub("stage");
    if (!stage || !ensure_private_dir(*stage)) return {Outcome::failed, kInstallNowhere};
    const fs::path file_path = *stage / kArchiveName;

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(file_path.c_str(), "w+b"));
    if (!file) return {Outcome::failed, kInstallNowhere};
    // The file is read back through this same open handle, so neither a clean-up of the stage
    // folder nor another program can change what was checked before it is unpacked. Its name
    // goes at once.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove_file{file_path};

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return {Outcome::failed, kInstallUnfinished};

    auto request = HttpRequest::get(pin->url);
    request.low_speed = HttpRequest::LowSpeed{limits.install_low_speed_bytes, limits.install_low_speed_period};

    std::uint64_t done = 0;
    std::uint64_t shown_at = 0;
    std::optional<InstallRun> stop;
    auto sink = [&](std::string_view chunk, const HttpProgress& progress) {
        if (ollama.cancel.load()) {
            stop = InstallRun{Outcome::cancelled, {}};
            return false;
        }
        if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
            stop = InstallRun{Outcome::failed, kInstallNotSaved};
            return false;
        }
        EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
        done += chunk.size();
        if (done - shown_at >= limits.install_progress_step) {
            shown_at = done;
            const std::uint64_t total = progress.total.value_or(0);
            std::optional<std::uint8_t> percent;
            if (total > 0)
                percent = static_cast<std::uint8_t>(static_cast<unsigned __int128>(std::min(done, total)) * 100 / total);
            set_ollama_job(ollama, install_job("Downloading…", size_text(done, total), percent));
            emit_ollama_page(app);
        }
        return true;
    };
    // A cancel is seen before the first read as well.
    if (ollama.cancel.load()) return {Outcome::cancelled, {}};
    auto result = http_agent().stream(request, limits.install_download, sink);
    if (stop) return *stop;
    if (!result.ok()) {
        if (ollama.cancel.load()) return {Outcome::cancelled, {}};
        // A failure before the answer came is the request's; one after it, the body's.
        return {Outcome::failed, result.error().answered ? kInstallBroken : kInstallNoStart};
    }
    if (std::fflush(file.get()) != 0) return {Outcome::failed, kInstallNotSaved};

    set_ollama_job(ollama, install_job("Installing…"));
    emit_ollama_page(app);

    std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
    unsigned sum_size = 0;
    if (EVP_DigestFinal_ex(digest.get(), sum.data(), &sum_size) != 1) return {Outcome::failed, kInstallUnfinished};
    if (hex_lower(std::span(sum.data(), sum_size)) != pin->sha256) return {Outcome::failed, kInstallUnfinished};

    // Unpacked beside its final place, then moved there whole: a refused or broken archive
    // leaves the installed server as it was.
    const auto target = app->dirs.local_sub("ollama");
    const std::string suffix = random_hex(*app->random, 6);
    if (!target || suffix.empty()) return {Outcome::failed, kInstallUnfinished};
    const fs::path fresh = target->parent_path() / ("ollama.new-" + suffix);
    std::error_code ec;
    if (!fs::create_directory(fresh, ec)) return {Outcome::failed, kInstallUnfinished};
    std::rewind(file.get());
    const UnpackResult unpacked = unpack_archive(file.get(), fresh);
    if (unpacked != UnpackResult::done || !replace_folder(fresh, *target, suffix)) {
        fs::remove_all(fresh, ec);
        return {Outcome::failed, kInstallUnfinished};
    }
    return {Outcome::done, {}};
}

} // namespace

std::optional<OllamaPin> ollama_pin(const SealedStore& store) {
    auto text = open_sealed_entry(store, SealedTableId::configuration, "ollama");
    if (!text) return std::nullopt;
    OllamaPin pin;
    for (const auto& [key, value] : parse_env_lines(text->view())) {
        if (key == "url") pin.url = std::string(value);
        if (key == "sha256") pin.sha256 = lower_ascii(value);
    }
    if (!(pin.url.starts_with("https://") || pin.url.starts_with("http://")) || !is_hex64(pin.sha256))
        return std::nullopt;
    return pin;
}

UnpackResult unpack_archive(std::FILE* file, const fs::path& folder) {
    std::error_code ec;
    // Every part of the folder's own path is real (no link on the way), so that the secure
    // extraction's link test can walk the whole path it is given.
    const fs::path base = fs::canonical(folder, ec);
    if (ec) return UnpackResult::failed;

    std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, ArchiveWriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return UnpackResult::failed;
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    archive_read_support_format_zip(reader.get());
    // Absolute paths are refused below, before each path is put under the folder (which makes it
    // absolute, so the writer's own absolute-path test cannot be used).
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_FILE(reader.get(), file) != ARCHIVE_OK) return UnpackResult::failed;

    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return UnpackResult::failed;
        // The paths are checked here as written in the archive; the disk writer then gets them
        // under the folder (and checks again that no link is followed on the way).
        const char* path = archive_entry_pathname(entry);
        if (!path || !inside_path(path)) return UnpackResult::refused;
        archive_entry_set_pathname(entry, (base / path).c_str());
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            if (!inside_path(hardlink)) return UnpackResult::refused;
            archive_entry_set_hardlink(entry, (base / hardlink).c_str());
        }
        const int written = archive_write_header(writer.get(), entry);
        if (written != ARCHIVE_OK) {
            // A refusal by the secure flags (a link on the way) reads as a failed header.
            return written == ARCHIVE_FAILED ? UnpackResult::refused : UnpackResult::failed;
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read != ARCHIVE_OK) return UnpackResult::failed;
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return UnpackResult::failed;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return UnpackResult::failed;
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return UnpackResult::failed;
    return UnpackResult::done;
}

void run_ollama_install(const AppHandle& app) {
    Ollama& ollama = ollama_state(app);
    bool expected = false;
    if (!ollama.busy.compare_exchange_strong(expected, true)) return;
    ollama.cancel.store(false);
    set_ollama_trouble(ollama, std::nullopt);

    const InstallRun run = install(app);
    if (run.outcome == Outcome::done) {
        set_ollama_job(ollama, install_job("Starting…"));
        emit_ollama_page(app);
        spawn_ollama_serve(*app);
        // A server that does not answer in time leaves no trouble text here.
        (void)wait_for_ollama(*app);
    }

    if (run.outcome == Outcome::failed) set_ollama_trouble(ollama, std::string(run.message));
    set_ollama_job(ollama, std::nullopt);
    ollama.cancel.store(false);
    ollama.busy.store(false);
    rescan_providers(app);
}

void run_start_ollama(const AppHandle& app) { (void)start_ollama_and_wait(app); }

} // namespace qvn
