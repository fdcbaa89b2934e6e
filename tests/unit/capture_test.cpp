/*
 * Tests for the capture pipeline. It crops a four-byte-per-pixel BGRX surface to RGB, judges
 * blankness by sampling, scales the long side down to 1600 with Lanczos-3, and encodes the result
 * as PNG. capture_foreground_window's refusals and fallbacks are tested against a fake desktop.
 * Pattern pixels make every byte a function of its coordinates, so expect_pattern can tell which
 * rectangle was copied and whether the channels were reordered. Noisy pixels force ringing and
 * clamping. Encoded PNGs are decoded with libpng's simplified API and walked chunk by chunk with
 * zlib. A lending backend checks that borrowed grab buffers come back wiped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "capture.h"
#include "fakes/fake_window_capture.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using fakes::FakeWindowCapture;
using fakes::solid_pixels;

// A surface whose pixel (x, y) is blue = x, green = y, red = x * 7 + y * 3 (all mod 256).
GrabbedPixels pattern_pixels(std::uint32_t width, std::uint32_t height) {
    GrabbedPixels px;
    px.width = width;
    px.height = height;
    // The size_t cast makes the width × height × 4 product in size_t rather than 32 bits.
    px.bgrx = SecureBuffer(static_cast<std::size_t>(width) * height * 4);
    std::uint8_t* p = px.bgrx.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x * 7 + y * 3);
            // The fourth byte is padding that expect_pattern never reads, so a crop that copied it
            // into RGB would shift every later pixel.
            p[3] = 0xee;
        }
    }
    return px;
}

// Checks that `rgb` is the pattern's rectangle starting at (x0, y0).
void expect_pattern(const RgbPicture& picture, std::uint32_t x0, std::uint32_t y0) {
    // The output bytes are red, green, blue. For example, pixel (2, 1) must be 17 (2×7 + 1×3),
    // then 1, then 2.
    ASSERT_EQ(picture.rgb.size(), static_cast<std::size_t>(picture.width) * picture.height * 3);
    const std::uint8_t* p = picture.rgb.data();
    for (std::uint32_t r = 0; r < picture.height; ++r) {
        for (std::uint32_t c = 0; c < picture.width; ++c, p += 3) {
            const std::uint32_t x = x0 + c, y = y0 + r;
            ASSERT_EQ(p[0], static_cast<std::uint8_t>(x * 7 + y * 3)) << "at " << c << "," << r;
            ASSERT_EQ(p[1], static_cast<std::uint8_t>(y)) << "at " << c << "," << r;
            ASSERT_EQ(p[2], static_cast<std::uint8_t>(x)) << "at " << c << "," << r;
        }
    }
}

// Builds a tightly packed RGB picture row by row, asking the callback for each pixel in row-major
// order.
RgbPicture rgb_picture(std::uint32_t width, std::uint32_t height,
                       const std::function<std::array<std::uint8_t, 3>(std::uint32_t, std::uint32_t)>& at) {
    RgbPicture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb = SecureBuffer(static_cast<std::size_t>(width) * height * 3);
    std::uint8_t* p = picture.rgb.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x, p += 3) {
            const auto px = at(x, y);
            p[0] = px[0];
            p[1] = px[1];
            p[2] = px[2];
        }
    }
    return picture;
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
};

// Decodes with libpng's simplified reader, converting whatever was stored to 8-bit RGB. A row
// stride of 0 means packed rows. A failure at either step returns an empty Decoded with zero size.
Decoded decode_png(const SecureBuffer& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Decoded out;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
    out.width = image.width;
    out.height = image.height;
    return out;
}

// ---- crop_to_rgb ------------------------------------------------------------------------------

TEST(CropToRgb, TakesTheRectangleClampedToTheSurfaceInRedGreenBlueOrder) {
    struct Case {
        const char* name;
        std::int64_t x, y, w, h;
        std::uint32_t want_w, want_h, from_x, from_y;
    };
    // Rectangles are origin plus size. A negative origin is moved to 0 without shortening the
    // size: (-3, -2) with size 4 × 4 gives a 4 × 4 picture starting at (0, 0). Reaching past an
    // edge is cut: x 7 + width 5 on a width of 10 leaves 3 columns. An origin on or past an edge,
    // or a negative size, gives an empty picture.
    const Case cases[] = {
        {"inside", 2, 1, 5, 3, 5, 3, 2, 1},
        {"whole surface", 0, 0, 10, 6, 10, 6, 0, 0},
        {"reaches past right and bottom", 7, 4, 5, 5, 3, 2, 7, 4},
        {"negative origin clamped to 0", -3, -2, 4, 4, 4, 4, 0, 0},
        {"origin past the right edge", 12, 0, 5, 5, 0, 0, 0, 0},
        {"origin on the bottom edge", 0, 6, 5, 5, 0, 0, 0, 0},
        {"negative size", 1, 1, -5, 3, 0, 0, 0, 0},
    };
    const GrabbedPixels surface = pattern_pixels(10, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RgbPicture picture = crop_to_rgb(surface.bgrx.data(), 10, 6, c.x, c.y, c.w, c.h);
        EXPECT_EQ(picture.width, c.want_w);
        EXPECT_EQ(picture.height, c.want_h);
        expect_pattern(picture, c.from_x, c.from_y);
    }
}

// ---- is_blank_picture -------------------------------------------------------------------------

TEST(IsBlankPicture, JudgesOnEvenlySpacedSamplesAgainstTheFirstPixel) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::int64_t differing_pixel;  // -1: all equal
        std::size_t drop_bytes;
        bool blank;
    };
    const Case cases[] = {
        {"no pixels", 0, 0, -1, 0, true},
        {"no rows", 50, 0, -1, 0, true},
        {"fewer bytes than pixels", 2, 2, -1, 1, true},
        {"uniform", 40, 40, -1, 0, true},
        // Under 1200 pixels every pixel is a sample.
        {"small, last pixel differs", 30, 30, 899, 0, false},
        {"small, second pixel differs", 30, 30, 1, 0, false},
        // 10000 pixels: every 16th pixel is a sample.
        {"large, sampled pixel differs", 100, 100, 16 * 300, 0, false},
        {"large, unsampled pixel differs", 100, 100, 16 * 300 + 1, 0, true},
        {"large, first pixel alone differs", 100, 100, 0, 0, false},
    };
    // Every pixel is set to the same grey. Only the green byte of the differing pixel is changed,
    // and drop_bytes then shortens the buffer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(c.width) * c.height * 3, 0x40);
        if (c.differing_pixel >= 0) rgb[c.differing_pixel * 3 + 1] = 0x41;
        rgb.resize(rgb.size() - c.drop_bytes);
        EXPECT_EQ(is_blank_picture(rgb, c.width, c.height), c.blank);
    }
}

// ---- scaling -----------------------------------------------------------------------------------

TEST(ScaledSize, LongSideBecomesAtMost1600) {
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    };
    const Case cases[] = {
        {3200, 1800, 1600, 900},
        {1600, 1000, 1600, 1000},  // exactly 1600 is not scaled
        {1601, 100, 1600, 100},    // 100 × 1600 / 1601 = 99.94
        {100, 1601, 100, 1600},
        {64, 64, 64, 64},
        {3840, 2160, 1600, 900},
        {1700, 1000, 1600, 941},   // 941.18
        {3200, 1, 1600, 1},        // 0.5 rounds half away from zero
        {32767, 1, 1600, 1},       // 0.05 is raised to 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scaled_size(c.w, c.h, 1600), (PictureSize{c.want_w, c.want_h}))
            << c.w << "x" << c.h;
    }
}

// A single colour must come through every resize unchanged, whether shrinking, growing or changing
// one axis only.
TEST(ResizeLanczos3, KeepsAConstantPictureConstant) {
    struct Case {
        std::uint32_t in_w, in_h, out_w, out_h;
    };
    const Case cases[] = {{97, 61, 40, 25}, {1601, 3, 1600, 3}, {300, 200, 7, 5}, {5, 4, 13, 9},
                          {64, 64, 64, 20}};
    const std::array<std::uint8_t, 3> colours[] = {{0, 0, 0}, {255, 255, 255}, {17, 200, 93}};
    for (const Case& c : cases) {
        for (const auto& colour : colours) {
            SCOPED_TRACE(::testing::Message() << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x"
                                              << c.out_h << " colour " << int(colour[1]));
            const RgbPicture in = rgb_picture(c.in_w, c.in_h, [&](auto, auto) { return colour; });
            const RgbPicture out = resize_lanczos3(in, c.out_w, c.out_h);
            ASSERT_EQ(out.width, c.out_w);
            ASSERT_EQ(out.height, c.out_h);
            ASSERT_EQ(out.rgb.size(), static_cast<std::size_t>(c.out_w) * c.out_h * 3);
            for (std::size_t i = 0; i < out.rgb.size(); ++i) {
                ASSERT_EQ(out.rgb.data()[i], colour[i % 3]) << "byte " << i;
            }
        }
    }
}

// A direct double-precision Lanczos-3 of one output sample, as a reference.
double reference_sample(const RgbPicture& in, double ox, double oy, std::uint32_t out_w,
                        std::uint32_t out_h, int channel) {
    auto kernel = [](double x) {
        if (std::abs(x) >= 3.0) return 0.0;
        if (x == 0.0) return 1.0;
        const double px = std::numbers::pi * x;
        return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    };
    // Input pixel i is centred at i + 0.5. When shrinking, the kernel is widened by the scale so
    // that it covers more input pixels. The weights are divided by their sum, so a kernel cut off
    // at the picture's edge still sums to 1.
    auto weights = [&](double center, double scale, std::uint32_t size) {
        const double fs = std::max(scale, 1.0);
        std::vector<double> w(size, 0.0);
        double sum = 0.0;
        for (std::uint32_t i = 0; i < size; ++i) {
            w[i] = kernel((i + 0.5 - center) / fs);
            sum += w[i];
        }
        for (double& v : w) v /= sum;
        return w;
    };
    // For 90 → 37, sx ≈ 2.43, so output column 0 is centred at input coordinate 1.22.
    const double sx = static_cast<double>(in.width) / out_w;
    const double sy = static_cast<double>(in.height) / out_h;
    const auto wx = weights((ox + 0.5) * sx, sx, in.width);
    const auto wy = weights((oy + 0.5) * sy, sy, in.height);
    double v = 0.0;
    for (std::uint32_t y = 0; y < in.height; ++y) {
        if (wy[y] == 0.0) continue;
        for (std::uint32_t x = 0; x < in.width; ++x) {
            v += wy[y] * wx[x] * in.rgb.data()[(static_cast<std::size_t>(y) * in.width + x) * 3 + channel];
        }
    }
    return v;
}

// The tolerance of 1.5 allows for the implementation's rounding and lower-precision arithmetic
// against this double-precision sum.
TEST(ResizeLanczos3, MatchesADirectLanczosSumOnASmoothPicture) {
    // Smooth enough that no intermediate value leaves 0 … 255.
    const RgbPicture in = rgb_picture(90, 70, [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 3>{
            static_cast<std::uint8_t>(60 + x),
            static_cast<std::uint8_t>(128 + 60 * std::sin(y / 7.0)),
            static_cast<std::uint8_t>(40 + (x + y))};
    });
    for (const PictureSize size : {PictureSize{37, 29}, PictureSize{90, 31}, PictureSize{41, 70}}) {
        const RgbPicture out = resize_lanczos3(in, size.width, size.height);
        ASSERT_EQ(out.width, size.width);
        ASSERT_EQ(out.height, size.height);
        for (std::uint32_t y = 0; y < size.height; ++y) {
            for (std::uint32_t x = 0; x < size.width; ++x) {
                for (int ch = 0; ch < 3; ++ch) {
                    const double want = reference_sample(in, x, y, size.width, size.height, ch);
                    const int got = out.rgb.data()[(static_cast<std::size_t>(y) * size.width + x) * 3 + ch];
                    ASSERT_NEAR(got, want, 1.5) << size.width << "x" << size.height << " at " << x
                                                << "," << y << " channel " << ch;
                }
            }
        }
    }
}

TEST(ResizeLanczos3, VectorKernelsGiveTheSameBytesAsThePortableOnes) {
    // Noise with full-range jumps, so that ringing is clamped at both ends, and sizes whose rows
    // do not fill whole vectors.
    std::uint32_t seed = 7;
    const RgbPicture in = rgb_picture(333, 211, [&seed](std::uint32_t x, std::uint32_t y) {
        // The seed is captured by reference, so each pixel advances it; the picture is fixed
        // because pixels are produced in the same order every time.
        seed = seed * 1103515245u + 12345u;
        const std::uint8_t v = (x / 5 + y / 3) % 2 ? 255 : 0;
        return std::array<std::uint8_t, 3>{v, static_cast<std::uint8_t>(seed >> 24),
                                           static_cast<std::uint8_t>(x * y)};
    });
    // The sizes include shrinking, one axis unchanged, a single pixel, and growing to 500 × 300.
    for (const PictureSize size : {PictureSize{139, 88}, PictureSize{333, 97}, PictureSize{101, 211},
                                   PictureSize{7, 5}, PictureSize{1, 1}, PictureSize{500, 300}}) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        const RgbPicture fast = resize_lanczos3(in, size.width, size.height);
        const RgbPicture plain = resize_lanczos3_portable(in, size.width, size.height);
        ASSERT_EQ(fast.width, size.width);
        ASSERT_EQ(fast.height, size.height);
        ASSERT_EQ(plain.rgb.size(), fast.rgb.size());
        for (std::size_t i = 0; i < fast.rgb.size(); ++i) {
            ASSERT_EQ(fast.rgb.data()[i], plain.rgb.data()[i]) << "byte " << i;
        }
    }
}

// At the same size the pattern must come out exactly, not merely close.
TEST(ResizeLanczos3, SameSizeIsACopy) {
    const GrabbedPixels surface = pattern_pixels(23, 17);
    const RgbPicture in = crop_to_rgb(surface.bgrx.data(), 23, 17, 0, 0, 23, 17);
    const RgbPicture out = resize_lanczos3(in, 23, 17);
    EXPECT_EQ(out.width, 23u);
    EXPECT_EQ(out.height, 17u);
    expect_pattern(out, 0, 0);
}

// Noise with full-range jumps (ringing clamped at both ends) in a 4-byte surface.
GrabbedPixels noisy_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    GrabbedPixels px;
    px.width = width;
    px.height = height;
    px.bgrx = SecureBuffer(static_cast<std::size_t>(width) * height * 4);
    std::uint8_t* p = px.bgrx.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            seed = seed * 1103515245u + 12345u;
            p[0] = static_cast<std::uint8_t>(seed >> 24);
            p[1] = (x / 5 + y / 3) % 2 ? 255 : 0;
            p[2] = static_cast<std::uint8_t>(x * y);
            // The padding byte also gets noise, so any path that reads it would change the result.
            p[3] = static_cast<std::uint8_t>(seed >> 16);
        }
    }
    return px;
}

TEST(CropAndScale, GivesTheBytesOfCropToRgbFollowedByResizeLanczos3) {
    struct Case {
        const char* name;
        std::int64_t x, y, w, h;
        std::uint32_t out_w, out_h;
    };
    // For the edge case, 300 + 100 on a width of 333 leaves 33 columns and 180 + 100 on a height
    // of 211 leaves 31 rows, which are then scaled to 20 × 17.
    const Case cases[] = {
        {"both sides shrink", 3, 2, 301, 190, 139, 88},
        {"width only", 0, 5, 333, 150, 200, 150},
        {"height only", 7, 0, 250, 211, 250, 97},
        {"same size", 1, 1, 120, 80, 120, 80},
        {"cut at the surface's edges", 300, 180, 100, 100, 20, 17},
        {"to a single pixel", 0, 0, 333, 211, 1, 1},
        {"grows", 10, 10, 30, 20, 71, 43},
    };
    const GrabbedPixels surface = noisy_pixels(333, 211, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RgbPicture cut = crop_to_rgb(surface.bgrx.data(), 333, 211, c.x, c.y, c.w, c.h);
        const RgbPicture want = resize_lanczos3_portable(cut, c.out_w, c.out_h);
        ASSERT_EQ(want.rgb.size(), static_cast<std::size_t>(c.out_w) * c.out_h * 3);
        // Both kernel choices must equal the separate crop-then-resize, byte for byte.
        for (const bool vectors : {true, false}) {
            SCOPED_TRACE(vectors ? "vector kernels" : "portable kernels");
            const RgbPicture got = crop_and_scale(surface.bgrx.data(), 333, 211, c.x, c.y, c.w, c.h, c.out_w,
                                                  c.out_h, vectors);
            ASSERT_EQ(got.width, c.out_w);
            ASSERT_EQ(got.height, c.out_h);
            ASSERT_EQ(got.rgb.size(), want.rgb.size());
            EXPECT_EQ(0, std::memcmp(got.rgb.data(), want.rgb.data(), want.rgb.size()));
        }
    }
    // An origin past the right edge gives an empty picture, even with an output size requested.
    EXPECT_TRUE(crop_and_scale(surface.bgrx.data(), 333, 211, 400, 0, 10, 10, 5, 5).rgb.empty());
}

// ---- PNG ---------------------------------------------------------------------------------------

TEST(EncodePng, DecodesBackToTheSamePixelsAs8BitRgb) {
    const GrabbedPixels surface = pattern_pixels(301, 77);
    const RgbPicture picture = crop_to_rgb(surface.bgrx.data(), 301, 77, 0, 0, 301, 77);
    SecureBuffer png;
    ASSERT_TRUE(encode_png(picture, png));
    // 33 bytes = 8 signature + 25 for the IHDR chunk (4 length, 4 type, 13 data, 4 CRC).
    ASSERT_GT(png.size(), 33u);
    // IHDR: bit depth 8, colour type 2 (RGB, no alpha).
    EXPECT_EQ(png.data()[24], 8);
    EXPECT_EQ(png.data()[25], 2);
    const Decoded decoded = decode_png(png);
    EXPECT_EQ(decoded.width, 301u);
    EXPECT_EQ(decoded.height, 77u);
    ASSERT_EQ(decoded.rgb.size(), picture.rgb.size());
    EXPECT_EQ(0, std::memcmp(decoded.rgb.data(), picture.rgb.data(), picture.rgb.size()));
}

// Walks the chunks: signature, IHDR first, IEND last, every CRC right; gives the IDAT data
// joined (one zlib stream) and how many IDAT chunks carried it.
struct Chunks {
    std::vector<std::uint8_t> zlib;
    int idat = 0;
    bool valid = false;
};

// Each chunk is a 4-byte big-endian length, a 4-byte type, the data, and a CRC-32 over type and
// data. A bad signature, a chunk that overruns the buffer or a wrong CRC returns at once with
// valid still false.
Chunks png_chunks(const SecureBuffer& png) {
    Chunks out;
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return out;
    std::size_t pos = 8;
    std::vector<std::string> types;
    // 12 bytes is a chunk with no data. A shorter tail ends the loop, and the final check that pos
    // equals the size then rejects it.
    while (pos + 12 <= png.size()) {
        const std::uint8_t* p = png.data() + pos;
        // The first byte is widened to 32 bits before the 24-bit shift; the others fit in int
        // after promotion.
        const std::uint32_t len = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (pos + 12 + len > png.size()) return out;
        const std::uint8_t* c = p + 8 + len;
        const std::uint32_t crc = (std::uint32_t(c[0]) << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
        if (crc != crc32(0, p + 4, len + 4)) return out;
        types.emplace_back(reinterpret_cast<const char*>(p + 4), 4);
        if (types.back() == "IDAT") {
            out.zlib.insert(out.zlib.end(), p + 8, p + 8 + len);
            ++out.idat;
        }
        pos += 12 + len;
    }
    // Three chunks is the least that can hold IHDR, image data and IEND.
    out.valid = pos == png.size() && types.size() >= 3 && types.front() == "IHDR" && types.back() == "IEND";
    return out;
}

TEST(EncodePng, IsOneValidZlibStreamOverItsStrips) {
    // Tall enough for several strips; odd sizes so that strips are not all alike.
    const GrabbedPixels surface = noisy_pixels(211, 301, 99);
    const RgbPicture picture = crop_to_rgb(surface.bgrx.data(), 211, 301, 0, 0, 211, 301);
    SecureBuffer png;
    ASSERT_TRUE(encode_png(picture, png));
    const Chunks chunks = png_chunks(png);
    ASSERT_TRUE(chunks.valid);
    EXPECT_GE(chunks.idat, 1);
    // zlib itself reads the joined IDAT data as one stream and checks its Adler-32; the
    // filtered rows are a filter byte and the row each.
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(301) * (211 * 3 + 1) + 1);
    uLongf raw_len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_len, chunks.zlib.data(), chunks.zlib.size()), Z_OK);
    EXPECT_EQ(raw_len, static_cast<uLongf>(301) * (211 * 3 + 1));
    const Decoded decoded = decode_png(png);
    ASSERT_EQ(decoded.rgb.size(), picture.rgb.size());
    EXPECT_EQ(0, std::memcmp(decoded.rgb.data(), picture.rgb.data(), picture.rgb.size()));

    // One row, and a picture too short for more than one strip.
    for (const std::uint32_t rows : {1u, 5u}) {
        const RgbPicture small = crop_to_rgb(surface.bgrx.data(), 211, 301, 0, 0, 211, rows);
        SecureBuffer small_png;
        ASSERT_TRUE(encode_png(small, small_png));
        ASSERT_TRUE(png_chunks(small_png).valid);
        const Decoded back = decode_png(small_png);
        ASSERT_EQ(back.rgb.size(), small.rgb.size());
        EXPECT_EQ(0, std::memcmp(back.rgb.data(), small.rgb.data(), small.rgb.size()));
    }
}

TEST(EncodePng, RefusesAnEmptyPicture) {
    SecureBuffer png;
    // An empty picture is refused and leaves the output buffer empty.
    EXPECT_FALSE(encode_png(RgbPicture{}, png));
    EXPECT_TRUE(png.empty());
}

// ---- capture_foreground_window ------------------------------------------------------------------

constexpr ScreenRect kWindow{100, 50, 500, 350};  // 400 × 300

TEST(CaptureForegroundWindow, RefusesOrFailsWithTheRightKind) {
    struct Case {
        const char* name;
        std::function<void(FakeWindowCapture&)> setup;
        AnswerError want;
    };
    // Refusals come before any size checks: a minimised window reads as nothing to read even when
    // it is ours. The window must be more than 63 high and at most 32767 wide, and a usable frame
    // must be at least 64 in each direction. A blank window whose screen copy also fails is
    // unreadable.
    const Case cases[] = {
        {"nothing in front", [](auto& d) { d.lookup.status = ForegroundLookup::Status::None; },
         AnswerError::NothingToRead},
        {"the desktop cannot be asked (X error)",
         [](auto& d) { d.lookup.status = ForegroundLookup::Status::Failed; },
         AnswerError::UnreadableWindow},
        {"our own window", [](auto& d) { d.lookup.window.ours = true; }, AnswerError::OwnWindow},
        {"minimised", [](auto& d) { d.lookup.window.minimised = true; }, AnswerError::NothingToRead},
        {"our own window, minimised",
         [](auto& d) { d.lookup.window.ours = d.lookup.window.minimised = true; },
         AnswerError::NothingToRead},
        {"bounds unreadable", [](auto& d) { d.lookup.window.bounds.reset(); },
         AnswerError::UnreadableWindow},
        {"zero width", [](auto& d) { d.lookup.window.bounds = ScreenRect{10, 10, 10, 300}; },
         AnswerError::NothingToRead},
        {"wider than 32767", [](auto& d) { d.lookup.window.bounds = ScreenRect{0, 0, 32768, 300}; },
         AnswerError::NothingToRead},
        {"window 63 high", [](auto& d) { d.lookup.window.bounds = ScreenRect{0, 0, 400, 63}; },
         AnswerError::NothingToRead},
        {"frame 63 high", [](auto& d) { d.lookup.window.frame = ScreenRect{110, 60, 490, 123}; },
         AnswerError::NothingToRead},
        {"frame 63 wide", [](auto& d) { d.lookup.window.frame = ScreenRect{110, 60, 173, 340}; },
         AnswerError::NothingToRead},
        {"blank window, screen copy fails", [](auto& d) { d.screen_pixels.reset(); },
         AnswerError::UnreadableWindow},
        {"no window pixels, screen copy fails",
         [](auto& d) { d.window_pixels.reset(); d.screen_pixels.reset(); },
         AnswerError::UnreadableWindow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowCapture desktop;
        desktop.set_window(kWindow);
        desktop.window_pixels = solid_pixels(400, 300, 0, 0, 0);
        desktop.screen_pixels = solid_pixels(400, 300, 9, 9, 9);
        c.setup(desktop);
        const auto result = capture_foreground_window(desktop, Limits::Capture{});
        ASSERT_TRUE(std::holds_alternative<AnswerError>(result));
        EXPECT_EQ(static_cast<int>(std::get<AnswerError>(result)), static_cast<int>(c.want));
        // A refused window is never grabbed.
        if (c.want != AnswerError::UnreadableWindow) {
            EXPECT_TRUE(desktop.window_grabs.empty());
            EXPECT_TRUE(desktop.screen_grabs.empty());
        }
    }
}

// On an error this records a failure and returns an empty Capture, so the calling test carries on
// and reports its own mismatches too.
Capture expect_capture(std::variant<Capture, AnswerError> result) {
    if (auto* error = std::get_if<AnswerError>(&result)) {
        ADD_FAILURE() << "capture failed with kind " << static_cast<int>(*error);
        return {};
    }
    return std::move(std::get<Capture>(result));
}

// The frame's offset inside the window at (100, 50) is (10, 3), and its size is 490 − 110 = 380 by
// 117 − 53 = 64. The window's own pixels are not blank, so the screen is never grabbed.
TEST(CaptureForegroundWindow, TakesTheWindowsOwnPixelsCutToItsFrame) {
    FakeWindowCapture desktop;
    desktop.set_window(kWindow);
    // The visible frame sits inside the window, 64 pixels high (the smallest accepted).
    desktop.lookup.window.frame = ScreenRect{110, 53, 490, 117};
    desktop.window_pixels = pattern_pixels(400, 300);
    desktop.screen_pixels = solid_pixels(400, 300, 9, 9, 9);
    const Capture capture = expect_capture(capture_foreground_window(desktop, Limits::Capture{}));
    EXPECT_EQ(capture.media_type, "image/png");
    EXPECT_EQ(capture.width, 380u);
    EXPECT_EQ(capture.height, 64u);
    EXPECT_TRUE(desktop.screen_grabs.empty());
    const Decoded decoded = decode_png(capture.png);
    ASSERT_EQ(decoded.width, 380u);
    ASSERT_EQ(decoded.height, 64u);
    RgbPicture picture{decoded.width, decoded.height, {}};
    picture.rgb.append(std::span<const std::uint8_t>(decoded.rgb));
    expect_pattern(picture, 10, 3);
}

TEST(CaptureForegroundWindow, UsesTheWholeWindowWhenTheFrameIsUnusable) {
    // A zero width, a width over 32767 and a negative height make the frame unusable. Unlike a
    // frame that is merely too small, this is not a refusal: the whole 400 × 300 window is used.
    for (const ScreenRect frame : {ScreenRect{0, 0, 0, 100}, ScreenRect{0, 0, 40000, 100},
                                   ScreenRect{0, 0, 100, -5}}) {
        FakeWindowCapture desktop;
        desktop.set_window(kWindow);
        desktop.lookup.window.frame = frame;
        desktop.window_pixels = pattern_pixels(400, 300);
        const Capture capture = expect_capture(capture_foreground_window(desktop, Limits::Capture{}));
        EXPECT_EQ(capture.width, 400u);
        EXPECT_EQ(capture.height, 300u);
    }
}

TEST(CaptureForegroundWindow, FallsBackToTheScreenAreaOfTheFrame) {
    struct Case {
        const char* name;
        std::optional<GrabbedPixels> window_pixels;
    };
    // Blank window pixels, no window pixels, and a window grab that claims 400 × 300 but holds no
    // bytes all lead to the screen fallback.
    Case cases[] = {
        {"blank window pixels", solid_pixels(400, 300, 0, 0, 0)},
        {"no window pixels", std::nullopt},
        {"window pixels shorter than their size", GrabbedPixels{400, 300, {}, {}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowCapture desktop;
        desktop.set_window(kWindow);
        desktop.lookup.window.frame = ScreenRect{110, 60, 490, 340};
        desktop.window_pixels = std::move(c.window_pixels);
        desktop.screen_pixels = pattern_pixels(380, 280);
        const Capture capture = expect_capture(capture_foreground_window(desktop, Limits::Capture{}));
        // Exactly one screen grab is made, of the frame rectangle in screen coordinates. The
        // result is 380 × 280.
        ASSERT_EQ(desktop.screen_grabs.size(), 1u);
        EXPECT_EQ(desktop.screen_grabs[0], (ScreenRect{110, 60, 490, 340}));
        const Decoded decoded = decode_png(capture.png);
        ASSERT_EQ(decoded.width, 380u);
        ASSERT_EQ(decoded.height, 280u);
        RgbPicture picture{decoded.width, decoded.height, {}};
        picture.rgb.append(std::span<const std::uint8_t>(decoded.rgb));
        expect_pattern(picture, 0, 0);
    }
}

// Once the window's pixels are blank, the screen copy is used even if it is blank as well; no
// further fallback is tried.
TEST(CaptureForegroundWindow, KeepsTheScreenCopyEvenWhenItIsBlankToo) {
    FakeWindowCapture desktop;
    desktop.set_window(kWindow);
    desktop.window_pixels = solid_pixels(400, 300, 0, 0, 0);
    desktop.screen_pixels = solid_pixels(400, 300, 255, 255, 255);
    const Capture capture = expect_capture(capture_foreground_window(desktop, Limits::Capture{}));
    EXPECT_EQ(capture.width, 400u);
    const Decoded decoded = decode_png(capture.png);
    ASSERT_FALSE(decoded.rgb.empty());
    EXPECT_EQ(decoded.rgb[0], 255);
}

// The negative origin does not matter: the 3200 × 1800 window is scaled to 1600 × 900.
TEST(CaptureForegroundWindow, ReportsTheScaledSize) {
    FakeWindowCapture desktop;
    desktop.set_window(ScreenRect{-20, -10, 3180, 1790});  // 3200 × 1800
    desktop.window_pixels = pattern_pixels(3200, 1800);
    const Capture capture = expect_capture(capture_foreground_window(desktop, Limits::Capture{}));
    EXPECT_EQ(capture.width, 1600u);
    EXPECT_EQ(capture.height, 900u);
    const Decoded decoded = decode_png(capture.png);
    EXPECT_EQ(decoded.width, 1600u);
    EXPECT_EQ(decoded.height, 900u);
}

// A backend that lends its pixels out of one kept buffer, as the X11 one does, and checks that
// the capture gives them back wiped.
class LendingDesktop final : public WindowCapture {
public:
    // kept_ has 64 bytes beyond the lent span, filled with 0x5a, to show that the wipe stays
    // inside the loan.
    explicit LendingDesktop(GrabbedPixels frame) : frame_(std::move(frame)), kept_(frame_.bgrx.size() + 64, 0x5a) {}
    ForegroundLookup foreground_window() override {
        ForegroundLookup lookup;
        lookup.status = ForegroundLookup::Status::Found;
        lookup.window.id = 3;
        lookup.window.bounds = ScreenRect{0, 0, frame_.width, frame_.height};
        // For 3300 × 700 this frame is (5, 3) to (3298, 699), a 3293 × 696 area.
        lookup.window.frame = ScreenRect{5, 3, static_cast<std::int64_t>(frame_.width) - 2,
                                         static_cast<std::int64_t>(frame_.height) - 1};
        return lookup;
    }
    std::optional<GrabbedPixels> grab_window(const ForegroundWindow&) override {
        // A new grab while the previous loan is still out fails the test, so every capture must
        // return its buffer first.
        EXPECT_FALSE(lent_out);
        std::memcpy(kept_.data(), frame_.bgrx.data(), frame_.bgrx.size());
        lent_out = true;
        GrabbedPixels px;
        px.width = frame_.width;
        px.height = frame_.height;
        // The loan covers only the frame's bytes of kept_. Its release callback marks the buffer
        // as returned.
        px.lent = LentBytes(std::span<std::uint8_t>(kept_.data(), frame_.bgrx.size()), [this] { lent_out = false; });
        return px;
    }
    // Screen grabs always fail here, so a fallback would surface as an error.
    std::optional<GrabbedPixels> grab_screen_area(const ScreenRect&) override { return std::nullopt; }

    bool lent_out = false;
    const GrabbedPixels frame_;
    std::vector<std::uint8_t> kept_;
};

TEST(CaptureForegroundWindow, GivesTheSamePixelsAsCropAndResizeAndWipesTheLentGrab) {
    // 3300 × 700 with a frame inside: scaled to 1600 wide.
    LendingDesktop desktop(noisy_pixels(3300, 700, 3));
    const Capture capture = expect_capture(capture_foreground_window(desktop, Limits::Capture{}));
    const RgbPicture cut = crop_to_rgb(desktop.frame_.bgrx.data(), 3300, 700, 5, 3, 3293, 696);
    // Width 3293 is scaled to 1600, and height 696 × 1600 / 3293 ≈ 338.17 rounds to 338.
    const PictureSize size = scaled_size(cut.width, cut.height, 1600);
    const RgbPicture want = resize_lanczos3_portable(cut, size.width, size.height);
    EXPECT_EQ(capture.width, size.width);
    EXPECT_EQ(capture.height, size.height);
    const Decoded decoded = decode_png(capture.png);
    ASSERT_EQ(decoded.rgb.size(), want.rgb.size());
    EXPECT_EQ(0, std::memcmp(decoded.rgb.data(), want.rgb.data(), want.rgb.size()));
    // The grab went back to the backend with every lent byte wiped; the bytes past it untouched.
    EXPECT_FALSE(desktop.lent_out);
    const std::size_t lent = desktop.frame_.bgrx.size();
    EXPECT_TRUE(std::all_of(desktop.kept_.begin(), desktop.kept_.begin() + lent, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(desktop.kept_.begin() + lent, desktop.kept_.end(), [](auto b) { return b == 0x5a; }));
    // A second capture borrows the same buffer again.
    expect_capture(capture_foreground_window(desktop, Limits::Capture{}));
    EXPECT_FALSE(desktop.lent_out);
}

// A TestApp passed on its own gives UnreadableWindow.
TEST(CaptureForegroundWindow, WithoutABackendTheWindowCannotBeRead) {
    testing::TestApp t;
    const auto result = capture_foreground_window(*t.app);
    ASSERT_TRUE(std::holds_alternative<AnswerError>(result));
    EXPECT_EQ(std::get<AnswerError>(result), AnswerError::UnreadableWindow);
}

} // namespace
} // namespace qvn
