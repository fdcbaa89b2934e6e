#pragma once
// A desktop made of plain values: the window in front and the pixels that a window grab and a
// screen grab return (none makes that grab fail). Records what was asked of it.
#include <optional>
#include <vector>

#include "platform/capture.h"

namespace qvn::fakes {

// A 4-bytes-per-pixel surface (blue, green, red, ignored) of one colour.
inline GrabbedPixels solid_pixels(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                                  std::uint8_t g, std::uint8_t b) {
    GrabbedPixels px;
    px.width = width;
    px.height = height;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    px.bgrx = SecureBuffer(count * 4);
    std::uint8_t* p = px.bgrx.data();
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0xff;
    }
    return px;
}

inline GrabbedPixels copy_pixels(const GrabbedPixels& from) {
    GrabbedPixels px;
    px.width = from.width;
    px.height = from.height;
    px.bgrx = from.bgrx.clone();
    return px;
}

class FakeWindowCapture final : public WindowCapture {
public:
    // A found, ordinary window of the given rectangle, without a reported frame.
    void set_window(ScreenRect bounds) {
        lookup.status = ForegroundLookup::Status::Found;
        lookup.window = ForegroundWindow{};
        lookup.window.id = 0x1200007;
        lookup.window.bounds = bounds;
    }

    ForegroundLookup foreground_window() override { return lookup; }

    std::optional<GrabbedPixels> grab_window(const ForegroundWindow& window) override {
        window_grabs.push_back(window.id);
        if (!window_pixels) return std::nullopt;
        return copy_pixels(*window_pixels);
    }

    std::optional<GrabbedPixels> grab_screen_area(const ScreenRect& area) override {
        screen_grabs.push_back(area);
        if (!screen_pixels) return std::nullopt;
        return copy_pixels(*screen_pixels);
    }

    ForegroundLookup lookup;
    std::optional<GrabbedPixels> window_pixels;
    std::optional<GrabbedPixels> screen_pixels;

    std::vector<std::uint64_t> window_grabs;
    std::vector<ScreenRect> screen_grabs;
};

} // namespace qvn::fakes
