#pragma once
// Temporary picture files in the cache folder, for the tools that take the picture as a file.
// Each lives from write_temp_picture until remove_temp_picture in the same run, which overwrites
// it with zeros before deleting it; the setup hook clears what a crash left behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app.h"

namespace qvn {

struct TempPicture {
    std::filesystem::path path;
    std::uint64_t size = 0;
};

// <local>/cache; none when the local folder is unknown. Not created here.
std::optional<std::filesystem::path> cache_dir(const AppHandle& app);

// The file name: 8 hex digits of the process id XOR the sub-second nanoseconds, 4 hex digits of
// a counter, then the suffix ("" for Codex, ".png" for Antigravity).
std::string temp_picture_name(std::uint32_t process_id, std::uint32_t subsec_nanos, std::uint16_t counter,
                              std::string_view suffix);

// Writes the bytes to a new private file in the cache folder (created 0700 when missing).
// None when the folder or the file cannot be made or written; nothing is left behind then.
std::optional<TempPicture> write_temp_picture(const AppHandle& app, std::span<const std::uint8_t> bytes,
                                              std::string_view suffix);

// Overwrites the file with zeros and deletes it; errors are ignored.
void remove_temp_picture(const TempPicture& picture);

// Removes the picture when it goes out of scope, so every way out of a run cleans up.
class TempPictureGuard {
public:
    explicit TempPictureGuard(TempPicture picture) : picture_(std::move(picture)) {}
    ~TempPictureGuard() { remove_temp_picture(picture_); }
    TempPictureGuard(const TempPictureGuard&) = delete;
    TempPictureGuard& operator=(const TempPictureGuard&) = delete;
    const TempPicture& picture() const { return picture_; }

private:
    TempPicture picture_;
};

} // namespace qvn
