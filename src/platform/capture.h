#pragma once
// The desktop side of the window capture: which window is in front, what it looks like, and the
// pixels of a window or of a screen area. The capture module turns these into the picture of an
// answer (or an error kind); backends only report what the desktop says.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include <openssl/crypto.h>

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

// Bytes a backend lends out of a buffer it keeps for the program's life (so a grab maps no fresh
// memory). The buffer stays the borrower's until release(), which wipes the lent bytes and hands
// the buffer back; the destructor releases too.
class LentBytes {
public:
    LentBytes() = default;
    LentBytes(std::span<std::uint8_t> bytes, std::function<void()> give_back)
        : bytes_(bytes), give_back_(std::move(give_back)) {}
    LentBytes(LentBytes&& other) noexcept
        : bytes_(std::exchange(other.bytes_, {})), give_back_(std::exchange(other.give_back_, nullptr)) {}
    LentBytes& operator=(LentBytes&& other) noexcept {
        if (this != &other) {
            release();
            bytes_ = std::exchange(other.bytes_, {});
            give_back_ = std::exchange(other.give_back_, nullptr);
        }
        return *this;
    }
    LentBytes(const LentBytes&) = delete;
    LentBytes& operator=(const LentBytes&) = delete;
    ~LentBytes() { release(); }

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::span<std::uint8_t> bytes() { return bytes_; }
    bool empty() const { return bytes_.empty(); }

    void release() noexcept {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_ = {};
        if (auto give_back = std::exchange(give_back_, nullptr)) give_back();
    }

private:
    std::span<std::uint8_t> bytes_;
    std::function<void()> give_back_;
};

// Pixels of one grab: 4 bytes per pixel (blue, green, red, ignored), rows top-down, back to back
// (stride width × 4). They are either the grab's own (`bgrx`) or lent from the backend's kept
// buffer (`lent`, used when not empty).
struct GrabbedPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SecureBuffer bgrx;
    LentBytes lent;

    std::span<const std::uint8_t> pixels() const { return lent.empty() ? bgrx.bytes() : lent.bytes(); }
    // Wipes the pixels and gives their memory back (to the allocator or the backend).
    void drop() noexcept {
        discard(bgrx);
        lent.release();
    }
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
