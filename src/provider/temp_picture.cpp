/*
 * Writes picture bytes to uniquely named private files in the cache folder and removes them later.
 * A name mixes the process id, the clock's sub-second part and a process-wide counter.
 * write_temp_picture records the byte count so that remove_temp_picture can overwrite that many
 * bytes before deleting the file.
 */
#include "provider/temp_picture.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/private_files.h"

namespace qvn {

namespace {

// Only grows; two pictures written in the same instant still get different names.
std::atomic<std::uint64_t> picture_counter{0};

std::uint32_t subsec_nanos_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock before the epoch gives 0 rather than a negative remainder.
    if (ns < 0) return 0;
    // Whole 100 ns steps, as the name has always used.
    return static_cast<std::uint32_t>((ns % 1'000'000'000) / 100 * 100);
}

} // namespace

std::optional<std::filesystem::path> cache_dir(const AppHandle& app) { return app->dirs.local_sub("cache"); }

std::string temp_picture_name(std::uint32_t process_id, std::uint32_t subsec_nanos, std::uint16_t counter,
                              std::string_view suffix) {
    char digits[16];
    // Eight digits hold any 32-bit XOR and four hold the 16-bit counter; with the terminating zero
    // this is 13 bytes, within the 16-byte buffer.
    std::snprintf(digits, sizeof digits, "%08x%04x", static_cast<unsigned>(process_id ^ subsec_nanos),
                  static_cast<unsigned>(counter));
    std::string name(digits);
    name += suffix;
    return name;
}

std::optional<TempPicture> write_temp_picture(const AppHandle& app, std::span<const std::uint8_t> bytes,
                                              std::string_view suffix) {
    auto dir = cache_dir(app);
    if (!dir || !ensure_private_dir(*dir)) return std::nullopt;
    // Only the low 16 bits are kept, so the counter part of the name repeats after 65,536
    // pictures.
    auto counter = static_cast<std::uint16_t>(picture_counter.fetch_add(1) & 0xffff);
    auto path = *dir / temp_picture_name(current_process_id(), subsec_nanos_now(), counter, suffix);
    // A truthy result from create_private_file is treated as failure here.
    if (create_private_file(path, bytes)) return std::nullopt;
    return TempPicture{path, bytes.size()};
}

void remove_temp_picture(const TempPicture& picture) {
    // An empty path means a default TempPicture with no file to remove.
    if (picture.path.empty()) return;
    wipe_and_remove_file(picture.path, picture.size);
}

} // namespace qvn
