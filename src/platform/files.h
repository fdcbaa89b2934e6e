#pragma once
// Reading and writing the program's own files. A file that matters is written whole: the bytes
// go to a temporary file in the same folder, are flushed to disk, and the temporary file is then
// renamed over the target, so a crash or a full disk leaves either the old file or the new one,
// never a half-written one. Implemented with POSIX calls in platform/posix/files.cpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qvn {

// Replaces the file with exactly these bytes, with the given permission bits (owner-only by
// default). The folder must exist. Returns an empty error code on success; on failure the old
// file is untouched and no temporary file is left behind.
std::error_code write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode = 0600);

// The whole content of a regular file, or none when it is missing, unreadable or not a file.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

} // namespace qvn
