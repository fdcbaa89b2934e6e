#pragma once
// The stage folder (<local>/com.quorvane.app/stage): a verified update installer, its signature
// file beside it, and `pending.json`, the record of what is staged and how often its start was
// tried. Everything here is written whole (temporary file, flush, rename), the record last, so a
// crash never leaves a record that names a half-written installer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update.h"

namespace qvn {

struct Pending {
    std::string version;       // of the staged installer, as the manifest gave it
    std::string file;          // the installer's name inside the stage folder
    std::string notes;
    std::uint32_t attempts = 0; // starts tried so far
    bool operator==(const Pending&) const = default;
};

// The stage folder when it exists (links followed); never creates it.
std::optional<std::filesystem::path> stage_dir(const AppHandle& app);
// The stage folder, created with its missing parents (private to the user); none when there is
// no local folder or it cannot be made.
std::optional<std::filesystem::path> make_stage_dir(const AppHandle& app);

// pending.json's text: indented by two spaces, keys version, file, notes, attempts, no line
// break after the closing brace.
std::string pending_json_text(const Pending& pending);
// The record in the stage folder, or none: no readable pending.json (byte-order marks at its
// start are skipped), not a record, a `file` that is not a plain name inside the folder, or no
// such regular file there. Nothing is deleted.
std::optional<Pending> read_pending(const std::filesystem::path& dir);
// Writes pending.json whole; true when it was written.
bool write_pending(const std::filesystem::path& dir, const Pending& pending);
// Deletes pending.json, then every entry of the folder that is not a folder (or a link to one);
// sub-folders and their contents stay. Failures are ignored.
void clear_stage(const std::filesystem::path& dir);

// A name that names a file directly inside the stage folder: not empty, no separator, no "..".
bool is_plain_file_name(std::string_view name);

// 16 lower-case hex digits of the 64-bit FNV-1a-style hash (multiplier 0x1000000001b3) of the
// version text, then ".exe".
std::string installer_file_name(std::string_view version);
// The name of the signature file kept beside a staged installer.
std::string signature_file_name(std::string_view installer);

// Writes the installer (executable by the user) and its signature file whole; true when both
// were written.
bool stage_installer(const std::filesystem::path& dir, const std::string& name, std::string_view bytes,
                     std::string_view signature_file);

} // namespace qvn
