#pragma once
// The tray icons embedded in the program (icons/*.png, drawn by icons/make_icons.py) and the
// PNG decoder that turns one into pixels each time it is set.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/tray.h"

namespace qvn {

namespace embedded {
struct EmbeddedFile {
    const char* name;  // file name without ".png"
    std::span<const std::uint8_t> bytes;
};
extern const EmbeddedFile kIconFiles[];
extern const std::size_t kIconFileCount;
} // namespace embedded

inline constexpr int kBusyFrameCount = 12;

enum class TrayPicture { Idle, Done, Error };

// The PNG bytes of an embedded icon; empty when there is none of that name.
std::span<const std::uint8_t> embedded_icon(std::string_view name);
std::span<const std::uint8_t> tray_picture_png(TrayPicture picture);
// Frame 0 to 11 of the busy animation (taken modulo 12).
std::span<const std::uint8_t> busy_frame_png(int frame);

// Decodes a PNG of any colour type into 8-bit RGBA; none when the bytes are not a valid PNG.
std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png);

} // namespace qvn
