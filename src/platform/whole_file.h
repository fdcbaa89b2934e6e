#pragma once
// Files that matter are written whole: a temporary file in the same folder, fsync, rename. A
// reader sees the old content or the new, never a part. The POSIX implementation lives in
// platform/posix/whole_file.cpp.
#include <filesystem>
#include <string_view>

namespace qvn {

// Writes `bytes` to `path` with the permission bits `mode` (for example 0600). The folder must
// exist. False when any step failed; the old file then stays as it was.
bool write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

} // namespace qvn
