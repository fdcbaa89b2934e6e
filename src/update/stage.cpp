/*
 * Manages the stage folder, where a verified installer waits to be started: the installer, its
 * .minisig file and pending.json, the record that names them and counts start attempts. The
 * installer and signature are written before the record, and clear_stage removes the record first.
 * read_pending also requires the named file to exist as a regular file, so a record whose
 * installer is gone reads as none.
 */
#include "update/stage.h"

#include <system_error>

#include "app.h"
#include "json_util.h"
#include "platform/files.h"

namespace qvn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPendingFile = "pending.json";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_listed(const JsonPath& path, const std::string& key) {
    return path.empty() && (key == "version" || key == "file" || key == "notes" || key == "attempts");
}

// Version and file must be texts, notes a text when present, and attempts an integer from 0 to
// UINT32_MAX when present, 0 when absent; 1.0, -1 and 4294967296 are all rejected.
std::optional<Pending> parse_pending(std::string_view text) {
    auto parsed = parse_json_watching_keys(text, is_listed);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& root = *parsed;
    const auto version = root.find("version");
    const auto file = root.find("file");
    if (version == root.end() || !version->is_string() || file == root.end() || !file->is_string()) {
        return std::nullopt;
    }
    Pending pending{version->get<std::string>(), file->get<std::string>(), "", 0};
    if (const auto notes = root.find("notes"); notes != root.end()) {
        if (!notes->is_string()) return std::nullopt;
        pending.notes = notes->get<std::string>();
    }
    if (const auto attempts = root.find("attempts"); attempts != root.end()) {
        if (!attempts->is_number_integer()) return std::nullopt;
        if (attempts->is_number_unsigned()) {
            const auto value = attempts->get<std::uint64_t>();
            if (value > UINT32_MAX) return std::nullopt;
            pending.attempts = static_cast<std::uint32_t>(value);
        } else if (attempts->get<std::int64_t>() < 0) {
            return std::nullopt;
        } else {
            pending.attempts = static_cast<std::uint32_t>(attempts->get<std::int64_t>());
        }
    }
    return pending;
}

} // namespace

std::optional<fs::path> stage_dir(const AppHandle& app) {
    const auto dir = app->dirs.local_sub("stage");
    std::error_code ec;
    if (!dir || !fs::is_directory(*dir, ec)) return std::nullopt;
    return dir;
}

std::optional<fs::path> make_stage_dir(const AppHandle& app) {
    const auto dir = app->dirs.local_sub("stage");
    if (!dir || !ensure_private_dir(*dir)) return std::nullopt;
    return dir;
}

// Builds a fixed four-key layout by hand; each text is escaped as a JSON string, and invalid UTF-8
// is replaced instead of throwing.
std::string pending_json_text(const Pending& pending) {
    auto text = [](const std::string& value) {
        return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "{\n  \"version\": " + text(pending.version) + ",\n  \"file\": " + text(pending.file) +
           ",\n  \"notes\": " + text(pending.notes) + ",\n  \"attempts\": " + std::to_string(pending.attempts) + "\n}";
}

std::optional<Pending> read_pending(const fs::path& dir) {
    const auto bytes = read_file_bytes(dir / kPendingFile);
    if (!bytes) return std::nullopt;
    std::string_view text = *bytes;
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    auto pending = parse_pending(text);
    // The named file must be a plain name inside the stage and a regular file there; otherwise the
    // record counts as absent.
    if (!pending || !is_plain_file_name(pending->file)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(dir / pending->file, ec)) return std::nullopt;
    return pending;
}

bool write_pending(const fs::path& dir, const Pending& pending) {
    // Here a true result from write_file_whole means the write failed, so it is negated to give
    // true on success.
    return !write_file_whole(dir / kPendingFile, pending_json_text(pending));
}

void clear_stage(const fs::path& dir) {
    std::error_code ec;
    // The record goes first, so a clear cut short never leaves a record naming removed files.
    fs::remove(dir / kPendingFile, ec);
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code status_ec;
        const auto status = it->status(status_ec); // a link to a folder counts as a folder
        // status follows links. A dangling link reports no such file and is removed as a file, any
        // other status error skips the entry, and folders and links to folders stay.
        if (status_ec && status_ec != std::errc::no_such_file_or_directory) continue;
        if (!status_ec && fs::is_directory(status)) continue;
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
    }
}

// Rejects an empty name, any slash, backslash or NUL, ".", and any "..", even inside a name such
// as "a..b".
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name != "." && name.find("..") == std::string_view::npos;
}

std::string installer_file_name(std::string_view version) {
    // Each byte of the version is XORed in and then multiplied, and the 64-bit result is written
    // as 16 lowercase hex digits, low digit last, followed by ".exe", so one version always maps
    // to the same name.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : version) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x1000000001b3ULL;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(16, '0');
    for (int i = 15; i >= 0; --i) {
        name[static_cast<std::size_t>(i)] = kHex[hash & 0xf];
        hash >>= 4;
    }
    return name + ".exe";
}

std::string signature_file_name(std::string_view installer) {
    return std::string(installer) + ".minisig";
}

bool stage_installer(const fs::path& dir, const std::string& name, std::string_view bytes,
                     std::string_view signature_file) {
    // The signature is written before the installer, and the installer gets mode 0700 so its owner
    // can run it.
    if (write_file_whole(dir / signature_file_name(name), signature_file)) return false;
    return !write_file_whole(dir / name, bytes, 0700);
}

} // namespace qvn
