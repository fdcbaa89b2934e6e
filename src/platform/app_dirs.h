#pragma once
// The program's folders. The roaming folder holds settings.json, account.enc and instance.lock;
// the local folder holds engine, work, cache and stage; the program folder holds runtime.
#include <filesystem>
#include <optional>

namespace qvn {

inline constexpr const char* kAppIdentifier = "com.quorvane.app";

struct AppDirs {
    // <roaming>/com.quorvane.app, or none when the user's folder cannot be found.
    std::optional<std::filesystem::path> roaming;
    // <local>/com.quorvane.app, or none.
    std::optional<std::filesystem::path> local;
    // The folder that holds the running program.
    std::filesystem::path program_dir;
    // The running program's own file (for the start-at-login entry), or none when unknown.
    std::optional<std::filesystem::path> program_path;

    std::optional<std::filesystem::path> roaming_file(const char* name) const;
    std::optional<std::filesystem::path> local_sub(const char* name) const;
};

// Creates the folder and its missing parents; the folder itself ends up private to the user
// (mode 0700). Returns false when it cannot be created.
bool ensure_private_dir(const std::filesystem::path& dir);

} // namespace qvn
