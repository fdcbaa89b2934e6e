#pragma once
// Reading and writing the program's own files. A file that matters is written whole: the bytes
// go to a temporary file in the same folder, are flushed to disk, and the temporary file is then
// renamed over the target, so a crash or a full disk leaves either the old file or the new one,
// never a half-written one. Implemented with POSIX calls in platform/posix/files.cpp.
#include <cstdint>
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

// A file written piece by piece and put in place whole: the pieces go to a hidden temporary file
// in the target's folder; commit flushes it to disk, sets its mode and renames it over the
// target. A file that is never committed is removed when the object goes.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates the temporary file beside `target` (the folder must exist).
    std::error_code open(const std::filesystem::path& target);
    std::error_code write(std::string_view bytes);
    // Makes the file `size` bytes long once everything is written, when it is shorter: the bytes
    // added read as zeros (the file system may keep them as a hole).
    std::error_code extend_to(std::uint64_t size);
    std::error_code commit(unsigned mode = 0600);

private:
    void discard();
    int fd_ = -1;
    std::filesystem::path target_;
    std::string temp_;
};

// The whole content of a regular file, or none when it is missing, unreadable or not a file.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

} // namespace qvn
