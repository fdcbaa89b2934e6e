#pragma once
// The capture as it stood before it kept its memory and connection and worked in strips on
// several threads: the benchmarks' baseline, measured in the same run as today's code.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "capture.h"
#include "platform/capture.h"

namespace qvn::bench::baseline {

// libpng, one stream, on the caller's thread.
bool encode_png(const RgbPicture& picture, SecureBuffer& png);

// Crop to RGB, blank test, resize_lanczos3 over the whole picture, then encode_png above.
std::variant<Capture, AnswerError> capture_foreground_window(WindowCapture& desktop, const Limits::Capture& limits);

// The X11 backend as it was: a new XCB connection for every call, fresh memory for every grab,
// GetImage over the socket.
class X11WindowCapture final : public WindowCapture {
public:
    X11WindowCapture(std::string display_name, std::int64_t own_pid);
    ForegroundLookup foreground_window() override;
    std::optional<GrabbedPixels> grab_window(const ForegroundWindow& window) override;
    std::optional<GrabbedPixels> grab_screen_area(const ScreenRect& area) override;

private:
    bool is_own_window(std::uint64_t) { return false; }
    const std::string display_name_;
    const std::int64_t own_pid_;
};

} // namespace qvn::bench::baseline
