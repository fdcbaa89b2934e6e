/*
 * Builds paths inside the program's folders and creates private folders.
 */
#include "platform/app_dirs.h"

#include <system_error>

namespace qvn {

// Joins only; nothing on disk is checked.
std::optional<std::filesystem::path> AppDirs::roaming_file(const char* name) const {
    if (!roaming) return std::nullopt;
    return *roaming / name;
}

std::optional<std::filesystem::path> AppDirs::local_sub(const char* name) const {
    if (!local) return std::nullopt;
    return *local / name;
}

bool ensure_private_dir(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Errors from create_directories are ignored: an already existing folder is fine, and only
    // this check decides failure.
    if (!fs::is_directory(dir, ec)) return false;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return true;
}

} // namespace qvn
