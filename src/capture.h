#pragma once
// The picture an answer is about: the window in front, cut to its visible frame, scaled down to a
// long side of at most 1600 pixels (Lanczos, three lobes) and encoded as an 8-bit RGB PNG.
// The desktop is reached through WindowCapture (platform/capture.h); everything else here is
// plain computation, so every rule can be tested headless.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "platform/capture.h"
#include "platform/limits.h"
#include "reply.h"
#include "secure_buffer.h"

namespace qvn {

struct App;

// zlib level of the PNG encoder. Screen pictures are mostly flat areas and text, which the
// fastest level already shrinks well; higher levels cost far more time than they save bytes.
inline constexpr int kPngCompressionLevel = 1;

// The picture of one answer, owned by the answer worker until the answer ends.
struct Capture {
    SecureBuffer png;
    std::string media_type = "image/png";
    // Size of the encoded (scaled) picture.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// 3 bytes per pixel (red, green, blue), rows top-down, back to back.
struct RgbPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SecureBuffer rgb;
};

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// Takes the window in front, refusing this program's own windows (kind 0), minimised or missing
// windows and frames under the minimum side (kind 1), and windows that cannot be read or encoded
// (kind 2). Tries the window's own contents first and the screen area when those come back blank.
std::variant<Capture, AnswerError> capture_foreground_window(WindowCapture& desktop,
                                                             const Limits::Capture& limits);
// The same with the application's capture backend and limits (kind 2 without a backend).
std::variant<Capture, AnswerError> capture_foreground_window(const App& app);

// Copies the rectangle (x, y, width, height) out of a top-down 4-bytes-per-pixel surface
// (blue, green, red, ignored) into an RGB picture. The rectangle's origin is clamped into the
// surface and its size cut at the surface's edges, so the result may be smaller than asked.
// An empty picture when the memory cannot be had.
RgbPicture crop_to_rgb(const std::uint8_t* bits, std::uint32_t surface_width,
                       std::uint32_t surface_height, std::int64_t x, std::int64_t y,
                       std::int64_t width, std::int64_t height);

// True when the picture is taken for blank: no pixels, too few bytes, or about 600 evenly spaced
// samples (every pixel of a picture under 1200 pixels) all equal to the first pixel.
bool is_blank_picture(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);

// The size a picture is scaled to so that its long side is at most `max_long_side`; a picture
// that fits keeps its size. Each side is rounded half away from zero and is at least 1.
PictureSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_long_side);

// Resamples the picture to the new size with a three-lobe Lanczos filter: separable passes with
// fixed-point weights (vector kernels where the processor has AVX2), so the result is the same
// bytes on every run and every machine. The same size gives a copy. An empty picture when the
// memory cannot be had.
RgbPicture resize_lanczos3(const RgbPicture& picture, std::uint32_t width, std::uint32_t height);
// The same with the plain C++ kernels only; the vector kernels must give the very same bytes.
RgbPicture resize_lanczos3_portable(const RgbPicture& picture, std::uint32_t width, std::uint32_t height);

// crop_to_rgb of the rectangle followed by resize_lanczos3 to the new size, the very same bytes,
// made row by row straight from the surface (no picture-sized copy in between). This is how the
// capture scales; `vectors` false keeps to the plain C++ kernels. An empty picture when the
// rectangle is empty or the memory cannot be had.
RgbPicture crop_and_scale(const std::uint8_t* bits, std::uint32_t surface_width, std::uint32_t surface_height,
                          std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                          std::uint32_t out_width, std::uint32_t out_height, bool vectors = true);

// Encodes the picture as a PNG (8 bits per channel, colour type RGB). The rows are filtered and
// deflated in strips on several threads (one zlib stream, an IDAT chunk per strip); the scratch
// is kept for the program's life and wiped after every use. False on failure.
bool encode_png(const RgbPicture& picture, SecureBuffer& png);

} // namespace qvn
