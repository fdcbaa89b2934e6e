/*
 * Looks up embedded PNG bytes by name with a linear scan of the icon table, maps tray states and
 * busy-animation frames to those names, and decodes PNG bytes into 8-bit RGBA with libpng's
 * simplified API. An unknown name gives an empty span, which the decoder returns as none.
 */
#include "icons.h"

#include <cstdio>
#include <string>

#include <png.h>

namespace qvn {

std::span<const std::uint8_t> embedded_icon(std::string_view name) {
    for (std::size_t i = 0; i < embedded::kIconFileCount; ++i) {
        if (name == embedded::kIconFiles[i].name) {
            return embedded::kIconFiles[i].bytes;
        }
    }
    return {};
}

std::span<const std::uint8_t> tray_picture_png(TrayPicture picture) {
    switch (picture) {
    case TrayPicture::Idle:
        return embedded_icon("tray-idle");
    case TrayPicture::Done:
        return embedded_icon("tray-done");
    case TrayPicture::Error:
        return embedded_icon("tray-error");
    }
    return {};
}

std::span<const std::uint8_t> busy_frame_png(int frame) {
    // Wraps any int, negatives included, into 0 to 11: frame -1 gives (-1 + 12) % 12 = 11, and
    // frame 25 gives 1, named "tray-busy-01".
    const int index = ((frame % kBusyFrameCount) + kBusyFrameCount) % kBusyFrameCount;
    char name[24];
    std::snprintf(name, sizeof name, "tray-busy-%02d", index);
    return embedded_icon(name);
}

std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png) {
    if (png.empty()) {
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        png_image_free(&image);
        return std::nullopt;
    }
    // Set after the header is read, so libpng converts every colour type to RGBA, and
    // PNG_IMAGE_SIZE counts 4 bytes per pixel.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

} // namespace qvn
