#pragma once
// The desktop side of the window capture: which window is in front, what it looks like, and the
// pixels of a window or of a screen area. The capture module turns these into the picture of an
// answer (or an error kind); backends only report what the desktop says.
#include <cstdint>
#include <optional>

#include "secure_buffer.h"

namespace qvn {

// A rectangle in screen coordinates; right and bottom are exclusive.
struct ScreenRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;

    std::int64_t width() const { return right - left; }
    std::int64_t height() const { return bottom - top; }
    bool operator==(const ScreenRect&) const = default;
};

struct ForegroundWindow {
    // The top-level window whose rectangle is `bounds` and whose contents grab_window returns.
    std::uint64_t id = 0;
    bool minimised = false;
    // The window belongs to this process (its own windows must never be sent away).
    bool ours = false;
    // The whole window rectangle; none when it cannot be read.
    std::optional<ScreenRect> bounds;
    // The visible frame as the window manager or toolkit reports it (window rectangle without
    // invisible borders and shadows); none when nothing is reported. May be unusable: the caller
    // checks it.
    std::optional<ScreenRect> frame;
};

struct ForegroundLookup {
    enum class Status {
        Found,   // `window` holds the window in front
        None,    // nothing is in front
        Failed,  // the desktop could not be asked (no display, an error while asking)
    };
    Status status = Status::None;
    ForegroundWindow window;
};

// Pixels of one grab: 4 bytes per pixel (blue, green, red, ignored), rows top-down, back to back
// (stride width × 4).
struct GrabbedPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SecureBuffer bgrx;
};

class WindowCapture {
public:
    virtual ~WindowCapture() = default;
    virtual ForegroundLookup foreground_window() = 0;
    // The window's own contents, the size of its rectangle; none when they cannot be had.
    virtual std::optional<GrabbedPixels> grab_window(const ForegroundWindow& window) = 0;
    // What the screen shows in the area (parts outside the screen are black); none on failure.
    virtual std::optional<GrabbedPixels> grab_screen_area(const ScreenRect& area) = 0;
};

} // namespace qvn
