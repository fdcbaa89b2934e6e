#include "capture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include <malloc.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <openssl/crypto.h>
#include <zlib.h>

#include "app.h"

namespace qvn {
namespace {

// Window rectangles and frames are usable only with sides in 1 … 32767 (the largest window size
// the desktop can describe).
constexpr std::int64_t kMaxWindowSide = 32767;

bool side_in_range(std::int64_t side) { return side >= 1 && side <= kMaxWindowSide; }

// Replaces the buffer with `size` zero bytes; false (and an empty buffer) when the memory cannot
// be had.
bool allocate(SecureBuffer& buffer, std::size_t size) {
    std::optional<SecureBuffer> made = try_make_secure_buffer(size);
    if (!made) {
        discard(buffer);
        return false;
    }
    buffer = std::move(*made);
    return true;
}

// ---- Lanczos-3 resampling -------------------------------------------------------------------

// Weights are fixed-point numbers with this many fraction bits; each output's weights add up to
// exactly 1 << kWeightBits, so flat areas stay exactly flat. Pixel × weight pairs fit in 32 bits,
// which lets the vector kernels multiply 16-bit lanes and add pairs in one step.
constexpr int kWeightBits = 14;
constexpr std::int32_t kHalf = 1 << (kWeightBits - 1);
constexpr double kLobes = 3.0;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) {
    if (x <= -kLobes || x >= kLobes) return 0.0;
    return sinc(x) * sinc(x / kLobes);
}

// For each output position along one axis: the first input position it reads, how many it
// reads, and their weights (`stride` per output, a multiple of 4, zero past `count`).
struct Taps {
    std::vector<std::int32_t> first;
    std::vector<std::int32_t> count;
    std::vector<std::int16_t> weights;
    std::int32_t stride = 0;
};

Taps lanczos_taps(std::uint32_t in_size, std::uint32_t out_size) {
    Taps taps;
    const double scale = static_cast<double>(in_size) / out_size;
    // When shrinking, the filter is stretched over `scale` input pixels per output pixel.
    const double filter_scale = std::max(scale, 1.0);
    const double support = kLobes * filter_scale;
    const std::int32_t max_taps = static_cast<std::int32_t>(std::ceil(support)) * 2 + 1;
    taps.stride = (max_taps + 3) & ~3;
    taps.first.resize(out_size);
    taps.count.resize(out_size);
    taps.weights.assign(static_cast<std::size_t>(out_size) * taps.stride, 0);
    std::vector<double> raw(max_taps);
    for (std::uint32_t i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale;
        std::int64_t lo = static_cast<std::int64_t>(std::floor(center - support + 0.5));
        std::int64_t hi = static_cast<std::int64_t>(std::floor(center + support + 0.5));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, in_size);
        std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(hi - lo, max_taps));
        if (n < 1) {
            // Cannot happen for sizes of at least 1; keep the nearest pixel all the same.
            lo = std::min<std::int64_t>(static_cast<std::int64_t>(center), in_size - 1);
            n = 1;
        }
        double sum = 0.0;
        for (std::int32_t k = 0; k < n; ++k) {
            raw[k] = lanczos3((lo + k + 0.5 - center) / filter_scale);
            sum += raw[k];
        }
        std::int16_t* w = &taps.weights[static_cast<std::size_t>(i) * taps.stride];
        std::int32_t total = 0;
        std::int32_t largest = 0;
        for (std::int32_t k = 0; k < n; ++k) {
            const double norm = sum != 0.0 ? raw[k] / sum : (k == 0 ? 1.0 : 0.0);
            w[k] = static_cast<std::int16_t>(std::lround(norm * (1 << kWeightBits)));
            total += w[k];
            if (w[k] > w[largest]) largest = k;
        }
        // Rounding may leave the sum a little off 1.0: the largest weight takes the difference.
        w[largest] = static_cast<std::int16_t>(w[largest] + ((1 << kWeightBits) - total));
        taps.first[i] = static_cast<std::int32_t>(lo);
        taps.count[i] = n;
    }
    return taps;
}

inline std::uint8_t clamp_to_byte(std::int32_t fixed) {
    const std::int32_t v = fixed >> kWeightBits;
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One output pixel of the row pass from the pixels at `p` (3 bytes each).
inline void row_pixel(const std::uint8_t* p, const std::int16_t* w, std::int32_t n, std::uint8_t* out) {
    std::int32_t r = kHalf, g = kHalf, b = kHalf;
    for (std::int32_t k = 0; k < n; ++k) {
        r += w[k] * p[3 * k];
        g += w[k] * p[3 * k + 1];
        b += w[k] * p[3 * k + 2];
    }
    out[0] = clamp_to_byte(r);
    out[1] = clamp_to_byte(g);
    out[2] = clamp_to_byte(b);
}

// Resamples `rows` rows of `src` (in_w pixels each) to out_w pixels each.
void resample_rows_portable(const std::uint8_t* src, std::uint32_t in_w, std::uint32_t rows,
                            std::uint8_t* dst, std::uint32_t out_w, const Taps& taps) {
    const std::size_t in_stride = static_cast<std::size_t>(in_w) * 3;
    const std::size_t out_stride = static_cast<std::size_t>(out_w) * 3;
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t* in = src + y * in_stride;
        std::uint8_t* out = dst + y * out_stride;
        for (std::uint32_t x = 0; x < out_w; ++x) {
            row_pixel(in + static_cast<std::size_t>(taps.first[x]) * 3,
                      &taps.weights[static_cast<std::size_t>(x) * taps.stride], taps.count[x], out + 3 * x);
        }
    }
}

// One output row of the column pass: bytes [from, len) of the `n` rows that start at `first`,
// `stride` bytes apart, weighted by `w`. Bytes are independent here, so the pixel layout does not
// matter.
void column_row_portable(const std::uint8_t* first, std::size_t stride, std::size_t len,
                         const std::int16_t* w, std::int32_t n, std::uint8_t* out, std::size_t from = 0) {
    constexpr std::size_t kBlock = 2048;
    std::int32_t acc[kBlock];
    for (std::size_t start = from; start < len; start += kBlock) {
        const std::size_t count = std::min(kBlock, len - start);
        for (std::size_t i = 0; i < count; ++i) acc[i] = kHalf;
        for (std::int32_t k = 0; k < n; ++k) {
            const std::int32_t wk = w[k];
            const std::uint8_t* in = first + k * stride + start;
            for (std::size_t i = 0; i < count; ++i) acc[i] += wk * in[i];
        }
        for (std::size_t i = 0; i < count; ++i) out[start + i] = clamp_to_byte(acc[i]);
    }
}

// Resamples the columns of `src` (rows of `row_bytes` bytes) to out_h rows.
void resample_columns_portable(const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* dst,
                               std::uint32_t out_h, const Taps& taps) {
    for (std::uint32_t y = 0; y < out_h; ++y) {
        column_row_portable(src + static_cast<std::size_t>(taps.first[y]) * row_bytes, row_bytes, row_bytes,
                            &taps.weights[static_cast<std::size_t>(y) * taps.stride], taps.count[y],
                            dst + y * row_bytes);
    }
}

// One output pixel of the row pass from 4-byte pixels (blue, green, red, ignored) at `p`,
// written as red, green, blue.
inline void row_pixel_bgrx(const std::uint8_t* p, const std::int16_t* w, std::int32_t n, std::uint8_t* out) {
    std::int32_t r = kHalf, g = kHalf, b = kHalf;
    for (std::int32_t k = 0; k < n; ++k) {
        r += w[k] * p[4 * k + 2];
        g += w[k] * p[4 * k + 1];
        b += w[k] * p[4 * k];
    }
    out[0] = clamp_to_byte(r);
    out[1] = clamp_to_byte(g);
    out[2] = clamp_to_byte(b);
}

// One row of 4-byte pixels resampled to out_w RGB pixels.
void row_bgrx_portable(const std::uint8_t* in, std::uint8_t* out, std::uint32_t out_w, const Taps& taps) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
        row_pixel_bgrx(in + static_cast<std::size_t>(taps.first[x]) * 4,
                       &taps.weights[static_cast<std::size_t>(x) * taps.stride], taps.count[x], out + 3 * x);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QVN_HAVE_AVX2_KERNELS 1

// AVX2 forms of the two passes. They compute exactly what the portable ones do (the same 32-bit
// sums, the same rounding and clamping), only several lanes at a time.

__attribute__((target("avx2"))) void resample_rows_avx2(const std::uint8_t* src, std::uint32_t in_w,
                                                         std::uint32_t rows, std::uint8_t* dst,
                                                         std::uint32_t out_w, const Taps& taps) {
    const std::size_t in_stride = static_cast<std::size_t>(in_w) * 3;
    const std::size_t out_stride = static_cast<std::size_t>(out_w) * 3;
    const std::uint8_t* src_end = src + in_stride * rows;
    const std::int32_t quads_per_pixel = taps.stride / 4;
    // Weights of four taps per vector: the low lane holds taps 0 and 1 as (w0, w1) pairs for red,
    // green and blue, the high lane taps 2 and 3 the same way.
    struct alignas(32) Quad {
        std::int16_t lanes[16];
    };
    std::vector<Quad> weights(static_cast<std::size_t>(out_w) * quads_per_pixel);
    for (std::uint32_t x = 0; x < out_w; ++x) {
        const std::int16_t* w = &taps.weights[static_cast<std::size_t>(x) * taps.stride];
        for (std::int32_t q = 0; q < quads_per_pixel; ++q) {
            const std::int16_t* t = w + 4 * q;
            weights[static_cast<std::size_t>(x) * quads_per_pixel + q] =
                Quad{{t[0], t[1], t[0], t[1], t[0], t[1], 0, 0, t[2], t[3], t[2], t[3], t[2], t[3], 0, 0}};
        }
    }
    // From 16 bytes (pixels 0 … 5), the low lane takes red, green and blue of pixels 0 and 1 as
    // 16-bit (pixel 0, pixel 1) pairs, the high lane those of pixels 2 and 3.
    const __m256i pick = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,
                                          6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    const __m128i half = _mm_set1_epi32(kHalf);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t* in = src + y * in_stride;
        std::uint8_t* out = dst + y * out_stride;
        for (std::uint32_t x = 0; x < out_w; ++x) {
            const std::uint8_t* p = in + static_cast<std::size_t>(taps.first[x]) * 3;
            const std::int32_t quads = (taps.count[x] + 3) / 4;
            // The last load reads 16 bytes from the last quad's first pixel; near the end of the
            // picture that would run past it, so those few pixels take the portable path.
            if (p + 12 * (quads - 1) + 16 > src_end) {
                row_pixel(p, &taps.weights[static_cast<std::size_t>(x) * taps.stride], taps.count[x],
                          out + 3 * x);
                continue;
            }
            const Quad* w = &weights[static_cast<std::size_t>(x) * quads_per_pixel];
            __m256i acc = _mm256_setzero_si256();
            for (std::int32_t q = 0; q < quads; ++q) {
                const __m256i px = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 * q)));
                const __m256i wq = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[q].lanes));
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(px, pick), wq));
            }
            __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
            sum = _mm_srai_epi32(_mm_add_epi32(sum, half), kWeightBits);
            sum = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
            const std::uint32_t rgb = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
            std::memcpy(out + 3 * x, &rgb, 3);
        }
    }
}

__attribute__((target("avx2"))) void column_row_avx2(const std::uint8_t* first, std::size_t stride,
                                                       std::size_t len, const std::int16_t* w,
                                                       std::int32_t n, std::uint8_t* out) {
    const std::size_t vector_bytes = len & ~static_cast<std::size_t>(31);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi32(kHalf);
    for (std::size_t i = 0; i < vector_bytes; i += 32) {
        __m256i acc0 = half, acc1 = half, acc2 = half, acc3 = half;
        for (std::int32_t k = 0; k < n; k += 2) {
            // Two rows at a time: interleave their bytes, widen to 16 bits and multiply-add
            // with the (w[k], w[k + 1]) pair. A lone last row pairs with itself at weight 0.
            const std::uint8_t* row_a = first + k * stride + i;
            const std::uint8_t* row_b = k + 1 < n ? row_a + stride : row_a;
            const __m256i pair = _mm256_set1_epi32(static_cast<std::uint16_t>(w[k]) |
                                                   (static_cast<std::uint32_t>(
                                                        static_cast<std::uint16_t>(k + 1 < n ? w[k + 1] : 0))
                                                    << 16));
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row_a));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row_b));
            const __m256i lo = _mm256_unpacklo_epi8(a, b);
            const __m256i hi = _mm256_unpackhi_epi8(a, b);
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), pair));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), pair));
            acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), pair));
            acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), pair));
        }
        acc0 = _mm256_srai_epi32(acc0, kWeightBits);
        acc1 = _mm256_srai_epi32(acc1, kWeightBits);
        acc2 = _mm256_srai_epi32(acc2, kWeightBits);
        acc3 = _mm256_srai_epi32(acc3, kWeightBits);
        // The in-lane unpacks above and the in-lane packs here undo each other's order.
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(acc0, acc1), _mm256_packs_epi32(acc2, acc3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    }
    if (vector_bytes < len) column_row_portable(first, stride, len, w, n, out, vector_bytes);
}

void resample_columns_avx2(const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* dst,
                           std::uint32_t out_h, const Taps& taps) {
    for (std::uint32_t y = 0; y < out_h; ++y) {
        column_row_avx2(src + static_cast<std::size_t>(taps.first[y]) * row_bytes, row_bytes, row_bytes,
                        &taps.weights[static_cast<std::size_t>(y) * taps.stride], taps.count[y],
                        dst + y * row_bytes);
    }
}

// The row pass's weights laid out for the vector kernels: four taps per vector, the low lane
// holding taps 0 and 1 as (w0, w1) pairs for each of the three colours, the high lane taps 2 and
// 3 the same way.
struct alignas(32) Quad {
    std::int16_t lanes[16];
};

std::vector<Quad> quad_weights(const Taps& taps, std::uint32_t out_w) {
    const std::int32_t quads_per_pixel = taps.stride / 4;
    std::vector<Quad> weights(static_cast<std::size_t>(out_w) * quads_per_pixel);
    for (std::uint32_t x = 0; x < out_w; ++x) {
        const std::int16_t* w = &taps.weights[static_cast<std::size_t>(x) * taps.stride];
        for (std::int32_t q = 0; q < quads_per_pixel; ++q) {
            const std::int16_t* t = w + 4 * q;
            weights[static_cast<std::size_t>(x) * quads_per_pixel + q] =
                Quad{{t[0], t[1], t[0], t[1], t[0], t[1], 0, 0, t[2], t[3], t[2], t[3], t[2], t[3], 0, 0}};
        }
    }
    return weights;
}

// One row of 4-byte pixels (blue, green, red, ignored) resampled to out_w RGB pixels. Reads
// up to 16 bytes from each quad's first pixel; a pixel whose reads would pass `in_end` takes the
// portable path.
__attribute__((target("avx2"))) void row_bgrx_avx2(const std::uint8_t* in, const std::uint8_t* in_end,
                                                    std::uint8_t* out, std::uint32_t out_w,
                                                    const Taps& taps, const std::vector<Quad>& weights) {
    const std::int32_t quads_per_pixel = taps.stride / 4;
    // From 16 bytes (pixels 0 … 3), the low lane takes red, green and blue of pixels 0 and 1 as
    // 16-bit (pixel 0, pixel 1) pairs, the high lane those of pixels 2 and 3.
    const __m256i pick = _mm256_setr_epi8(2, -1, 6, -1, 1, -1, 5, -1, 0, -1, 4, -1, -1, -1, -1, -1,
                                          10, -1, 14, -1, 9, -1, 13, -1, 8, -1, 12, -1, -1, -1, -1, -1);
    const __m128i half = _mm_set1_epi32(kHalf);
    for (std::uint32_t x = 0; x < out_w; ++x) {
        const std::uint8_t* p = in + static_cast<std::size_t>(taps.first[x]) * 4;
        const std::int32_t quads = (taps.count[x] + 3) / 4;
        if (p + 16 * quads > in_end) {
            row_pixel_bgrx(p, &taps.weights[static_cast<std::size_t>(x) * taps.stride], taps.count[x],
                           out + 3 * x);
            continue;
        }
        const Quad* w = &weights[static_cast<std::size_t>(x) * quads_per_pixel];
        __m256i acc = _mm256_setzero_si256();
        for (std::int32_t q = 0; q < quads; ++q) {
            const __m256i px = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q)));
            const __m256i wq = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[q].lanes));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(px, pick), wq));
        }
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, half), kWeightBits);
        sum = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
        const std::uint32_t rgb = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
        std::memcpy(out + 3 * x, &rgb, 3);
    }
}

// Converts whole groups of 8 pixels from blue, green, red, ignored to red, green, blue; returns
// how many pixels it did. Each group's store runs 4 bytes past its 24, which the next group or
// row overwrites, so it stops before the end of the output.
__attribute__((target("avx2"))) std::int64_t bgrx_to_rgb_avx2(const std::uint8_t* in, std::int64_t count,
                                                               std::uint8_t* out, const std::uint8_t* out_end) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::int64_t done = 0;
    while (done + 8 <= count && out + 28 <= out_end) {
        const __m256i px = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(px));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(px, 1));
        in += 32;
        out += 24;
        done += 8;
    }
    return done;
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

RgbPicture resize_unguarded(const RgbPicture& picture, std::uint32_t width, std::uint32_t height,
                            bool vectors) {
    RgbPicture out;
    const std::size_t in_bytes = static_cast<std::size_t>(picture.width) * picture.height * 3;
    if (width == 0 || height == 0 || picture.width == 0 || picture.height == 0 ||
        picture.rgb.size() < in_bytes) {
        return out;
    }
    if (width == picture.width && height == picture.height) {
        if (!allocate(out.rgb, in_bytes)) return out;
        std::memcpy(out.rgb.data(), picture.rgb.data(), in_bytes);
        out.width = width;
        out.height = height;
        return out;
    }
#ifdef QVN_HAVE_AVX2_KERNELS
    vectors = vectors && cpu_has_avx2();
#else
    vectors = false;
#endif
    // Columns first: the row pass costs more per output pixel, and after the column pass it has
    // only the output's rows to do. A side that keeps its size skips its pass.
    RgbPicture columns_done;
    const RgbPicture* stage = &picture;
    if (height != picture.height) {
        const Taps taps = lanczos_taps(picture.height, height);
        const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * 3;
        if (!allocate(columns_done.rgb, row_bytes * height)) return out;
        columns_done.width = picture.width;
        columns_done.height = height;
#ifdef QVN_HAVE_AVX2_KERNELS
        if (vectors) {
            resample_columns_avx2(picture.rgb.data(), row_bytes, columns_done.rgb.data(), height, taps);
        } else
#endif
            resample_columns_portable(picture.rgb.data(), row_bytes, columns_done.rgb.data(), height, taps);
        stage = &columns_done;
    }
    if (width == stage->width) return columns_done;
    const Taps taps = lanczos_taps(stage->width, width);
    if (!allocate(out.rgb, static_cast<std::size_t>(width) * height * 3)) return out;
    out.width = width;
    out.height = height;
#ifdef QVN_HAVE_AVX2_KERNELS
    if (vectors) {
        resample_rows_avx2(stage->rgb.data(), stage->width, height, out.rgb.data(), width, taps);
        return out;
    }
#endif
    resample_rows_portable(stage->rgb.data(), stage->width, height, out.rgb.data(), width, taps);
    return out;
}

// The pixel buffers are checked as they are made; this also catches the small tables.
RgbPicture resize(const RgbPicture& picture, std::uint32_t width, std::uint32_t height, bool vectors) {
    try {
        return resize_unguarded(picture, width, height, vectors);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// ---- the picture row by row ------------------------------------------------------------------

// Bytes kept for the program's life, so that a capture maps no fresh memory once one has run.
// Not zeroed when made; what was used is wiped after every use (and the whole block when it is
// replaced by a larger one or goes away).
class KeptBytes {
public:
    KeptBytes() = default;
    KeptBytes(const KeptBytes&) = delete;
    KeptBytes& operator=(const KeptBytes&) = delete;
    ~KeptBytes() { free_all(); }

    // At least `size` bytes; throws std::bad_alloc when they cannot be had.
    std::uint8_t* ensure(std::size_t size) {
        if (size > capacity_) {
            free_all();
            data_.reset(new std::uint8_t[size]);
            capacity_ = size;
        }
        used_ = std::max(used_, size);
        return data_.get();
    }
    std::uint8_t* data() { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    void wipe() noexcept {
        if (used_ != 0) OPENSSL_cleanse(data_.get(), used_);
        used_ = 0;
    }

private:
    void free_all() noexcept {
        if (data_) OPENSSL_cleanse(data_.get(), capacity_);
        data_.reset();
        capacity_ = used_ = 0;
    }
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

// Where the encoded picture's rows come from: a cut of a surface of 4-byte pixels (blue, green,
// red, ignored), scaled on the way, or an RGB picture as it is. Each output row is made on its
// own (the column pass for that row, then the row pass), so the scaling needs no picture-sized
// buffer and the rows can be made on several threads at once; the bytes are those of
// crop_to_rgb followed by resize_lanczos3.
struct RowPlan {
    const std::uint8_t* bgrx = nullptr;      // the cut's first pixel
    const std::uint8_t* bgrx_end = nullptr;  // the end of the surface (vector reads stay before it)
    std::size_t stride = 0;                  // bytes from one surface row to the next
    std::uint32_t in_w = 0;
    std::uint32_t in_h = 0;
    const RgbPicture* rgb = nullptr;
    std::uint32_t out_w = 0;
    std::uint32_t out_h = 0;
    std::optional<Taps> columns;  // none: the height stays
    std::optional<Taps> rows;     // none: the width stays
#ifdef QVN_HAVE_AVX2_KERNELS
    std::vector<Quad> row_quads;
#endif
    bool vectors = false;
};

RowPlan surface_plan(const std::uint8_t* bits, std::size_t stride, const std::uint8_t* end, std::uint32_t in_w,
                     std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h, bool vectors) {
    RowPlan plan;
    plan.bgrx = bits;
    plan.bgrx_end = end;
    plan.stride = stride;
    plan.in_w = in_w;
    plan.in_h = in_h;
    plan.out_w = out_w;
    plan.out_h = out_h;
#ifdef QVN_HAVE_AVX2_KERNELS
    plan.vectors = vectors && cpu_has_avx2();
#else
    (void)vectors;
#endif
    if (out_h != in_h) plan.columns = lanczos_taps(in_h, out_h);
    if (out_w != in_w) {
        plan.rows = lanczos_taps(in_w, out_w);
#ifdef QVN_HAVE_AVX2_KERNELS
        if (plan.vectors) plan.row_quads = quad_weights(*plan.rows, out_w);
#endif
    }
    return plan;
}

// Blue, green, red, ignored to red, green, blue for one row of `count` pixels.
void bgrx_row_to_rgb(const std::uint8_t* in, std::int64_t count, std::uint8_t* out, bool vectors) {
    std::int64_t c = 0;
#ifdef QVN_HAVE_AVX2_KERNELS
    if (vectors) c = bgrx_to_rgb_avx2(in, count, out, out + count * 3);
#else
    (void)vectors;
#endif
    in += c * 4;
    out += c * 3;
    for (; c < count; ++c, in += 4, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
}

// Output row y: written to `out` (out_w × 3 bytes), or the RGB picture's own row. `column`
// holds the column pass's row (in_w × 4 bytes).
const std::uint8_t* make_row(const RowPlan& plan, std::uint32_t y, std::uint8_t* column, std::uint8_t* out) {
    if (plan.rgb) return plan.rgb->rgb.data() + static_cast<std::size_t>(y) * plan.out_w * 3;
    const std::size_t len = static_cast<std::size_t>(plan.in_w) * 4;
    const std::uint8_t* src = plan.bgrx + static_cast<std::size_t>(y) * plan.stride;
    const std::uint8_t* src_end = plan.bgrx_end;
    if (plan.columns) {
        const Taps& t = *plan.columns;
        const std::uint8_t* first = plan.bgrx + static_cast<std::size_t>(t.first[y]) * plan.stride;
        const std::int16_t* w = &t.weights[static_cast<std::size_t>(y) * t.stride];
#ifdef QVN_HAVE_AVX2_KERNELS
        if (plan.vectors) {
            column_row_avx2(first, plan.stride, len, w, t.count[y], column);
        } else
#endif
            column_row_portable(first, plan.stride, len, w, t.count[y], column);
        src = column;
        src_end = column + len;
    }
    if (!plan.rows) {
        bgrx_row_to_rgb(src, plan.in_w, out, plan.vectors);
        return out;
    }
#ifdef QVN_HAVE_AVX2_KERNELS
    if (plan.vectors) {
        row_bgrx_avx2(src, src_end, out, plan.out_w, *plan.rows, plan.row_quads);
        return out;
    }
#endif
    (void)src_end;
    row_bgrx_portable(src, out, plan.out_w, *plan.rows);
    return out;
}

// ---- PNG ------------------------------------------------------------------------------------
//
// The rows are filtered and deflated in strips on several threads. Each strip is a raw deflate
// stream of its own; all but the last end with a full flush (byte-aligned, not final), so the
// strips back to back form one deflate stream. Each strip goes into an IDAT chunk of its own;
// the first carries the zlib header, the last the Adler-32 of all the filtered rows, combined
// from the strips' own.

// zlib allocates through these, so its window and buffers, which hold parts of the picture, are
// wiped before they are freed.
voidpf z_wiping_alloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }

void z_wiping_free(voidpf, voidpf ptr) {
    if (ptr == nullptr) return;
    OPENSSL_cleanse(ptr, ::malloc_usable_size(ptr));
    std::free(ptr);
}

// The scratch of one strip, kept with the workspace.
struct Strip {
    KeptBytes column, row_a, row_b, filtered, out;
    std::size_t out_used = 0;
    std::uint32_t adler = 1;
    std::uint32_t crc = 0;
    std::size_t raw_bytes = 0;
    bool ok = false;

    void wipe() noexcept {
        column.wipe();
        row_a.wipe();
        row_b.wipe();
        filtered.wipe();
        out.wipe();
        out_used = 0;
    }
};

constexpr std::size_t kMaxStrips = 8;

// The strips' scratch, kept for the program's life. One capture at a time uses it; a second
// encoder running meanwhile makes its own.
struct Workspace {
    std::mutex mu;
    std::array<Strip, kMaxStrips> strips;
};

Workspace& kept_workspace() {
    static Workspace* workspace = new Workspace;  // never destroyed: threads may outlive statics
    return *workspace;
}

std::size_t strip_count(std::uint32_t rows) {
    static const std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxStrips);
    return std::clamp<std::size_t>(rows / 16, 1, threads);
}

// Makes, filters (none for the picture's first row, "up" for the others: flat areas and repeated
// rows of a screen become runs of zeros) and deflates the rows [from, to).
void encode_strip(const RowPlan& plan, std::uint32_t from, std::uint32_t to, bool first, bool last,
                  Strip& s) noexcept {
    s.ok = false;
    z_stream z{};
    z.zalloc = z_wiping_alloc;
    z.zfree = z_wiping_free;
    if (deflateInit2(&z, kPngCompressionLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return;
    try {
        const std::size_t row_bytes = static_cast<std::size_t>(plan.out_w) * 3;
        const std::size_t line = row_bytes + 1;
        s.raw_bytes = line * (to - from);
        // deflateBound covers the stream; the margin the full flush's empty stored block.
        const std::size_t capacity = deflateBound(&z, static_cast<uLong>(s.raw_bytes)) + 64;
        std::uint8_t* out = s.out.ensure(capacity);
        std::size_t pos = 0;
        if (first) {
            out[pos++] = 0x78;  // deflate, 32 KiB window
            out[pos++] = 0x01;  // fastest compression, no dictionary (0x7801 is a multiple of 31)
        }
        std::uint8_t* column = plan.rgb ? nullptr : s.column.ensure(static_cast<std::size_t>(plan.in_w) * 4);
        std::uint8_t* spare[2] = {s.row_a.ensure(row_bytes), s.row_b.ensure(row_bytes)};
        std::uint8_t* filtered = s.filtered.ensure(line);
        const std::uint8_t* previous = from > 0 ? make_row(plan, from - 1, column, spare[(from - 1) & 1]) : nullptr;
        z.next_out = out + pos;
        z.avail_out = static_cast<uInt>(capacity - pos);
        std::uint32_t adler = adler32(0, nullptr, 0);
        bool done = true;
        for (std::uint32_t y = from; y < to && done; ++y) {
            std::uint8_t* slot = spare[y & 1];
            const std::uint8_t* row = make_row(plan, y, column, slot);
            if (previous == nullptr) {
                filtered[0] = 0;
                std::memcpy(filtered + 1, row, row_bytes);
            } else {
                filtered[0] = 2;
                for (std::size_t i = 0; i < row_bytes; ++i) {
                    filtered[1 + i] = static_cast<std::uint8_t>(row[i] - previous[i]);
                }
            }
            previous = row;
            adler = adler32(adler, filtered, static_cast<uInt>(line));
            z.next_in = filtered;
            z.avail_in = static_cast<uInt>(line);
            const int flush = y + 1 < to ? Z_NO_FLUSH : (last ? Z_FINISH : Z_FULL_FLUSH);
            const int rc = deflate(&z, flush);
            // The output has room for the whole strip: everything goes in at once.
            done = z.avail_in == 0 && z.avail_out != 0 && (flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK);
        }
        if (done) {
            s.out_used = capacity - z.avail_out;
            s.adler = adler;
            static const std::uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
            s.crc = static_cast<std::uint32_t>(
                crc32(crc32(0, kIdat, 4), out, static_cast<uInt>(s.out_used)));
            s.ok = true;
        }
    } catch (const std::bad_alloc&) {
    }
    deflateEnd(&z);
    s.column.wipe();
    s.row_a.wipe();
    s.row_b.wipe();
    s.filtered.wipe();
}

void put_u32(SecureBuffer& png, std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    png.append(std::span<const std::uint8_t>(bytes, 4));
}

void put_chunk(SecureBuffer& png, const char* type, std::span<const std::uint8_t> data) {
    put_u32(png, static_cast<std::uint32_t>(data.size()));
    const auto* t = reinterpret_cast<const std::uint8_t*>(type);
    png.append(std::span<const std::uint8_t>(t, 4));
    png.append(data);
    uLong crc = crc32(0, t, 4);
    // (zlib answers a null buffer with its initial value, so an empty chunk skips this.)
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    put_u32(png, static_cast<std::uint32_t>(crc));
}

bool encode_with(const RowPlan& plan, std::span<Strip> strips, SecureBuffer& png) {
    const std::size_t n = std::min(strips.size(), strip_count(plan.out_h));
    std::vector<std::thread> helpers;
    auto bounds = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(plan.out_h) * i / n);
    };
    for (std::size_t i = 1; i < n; ++i) {
        auto work = [&plan, &strips, i, n, from = bounds(i), to = bounds(i + 1)] {
            encode_strip(plan, from, to, false, i + 1 == n, strips[i]);
        };
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            work();  // no thread to be had: the strip is made here
        }
    }
    encode_strip(plan, 0, bounds(1), true, n == 1, strips[0]);
    for (auto& helper : helpers) helper.join();

    bool ok = true;
    std::size_t total = 8 + 25 + 12 + 4;
    for (std::size_t i = 0; i < n; ++i) {
        ok = ok && strips[i].ok;
        total += 12 + strips[i].out_used;
    }
    if (ok) {
        std::uint32_t adler = strips[0].adler;
        for (std::size_t i = 1; i < n; ++i) {
            adler = static_cast<std::uint32_t>(
                adler32_combine(adler, strips[i].adler, static_cast<z_off_t>(strips[i].raw_bytes)));
        }
        const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                                         static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
        png.reserve(total);
        static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        png.append(std::span<const std::uint8_t>(kSignature, 8));
        std::uint8_t header[13] = {0};
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<std::uint8_t>(plan.out_w >> (24 - 8 * i));
            header[4 + i] = static_cast<std::uint8_t>(plan.out_h >> (24 - 8 * i));
        }
        header[8] = 8;  // bits per channel
        header[9] = 2;  // RGB
        put_chunk(png, "IHDR", header);
        for (std::size_t i = 0; i < n; ++i) {
            Strip& s = strips[i];
            const bool last = i + 1 == n;
            put_u32(png, static_cast<std::uint32_t>(s.out_used + (last ? 4 : 0)));
            png.append(std::string_view("IDAT"));
            png.append(std::span<const std::uint8_t>(s.out.data(), s.out_used));
            uLong crc = s.crc;
            if (last) {
                png.append(std::span<const std::uint8_t>(trailer, 4));
                crc = crc32(crc, trailer, 4);
            }
            put_u32(png, static_cast<std::uint32_t>(crc));
        }
        put_chunk(png, "IEND", {});
    }
    for (std::size_t i = 0; i < n; ++i) strips[i].wipe();
    return ok;
}

bool encode_rows(const RowPlan& plan, SecureBuffer& png) {
    discard(png);
    if (plan.out_w == 0 || plan.out_h == 0 || plan.out_w > 0x7fffffffu || plan.out_h > 0x7fffffffu) return false;
    bool ok = false;
    try {
        Workspace& kept = kept_workspace();
        std::unique_lock lock(kept.mu, std::try_to_lock);
        if (lock.owns_lock()) {
            ok = encode_with(plan, kept.strips, png);
        } else {
            std::array<Strip, kMaxStrips> own;
            ok = encode_with(plan, own, png);
        }
    } catch (const std::exception&) {  // out of memory
        ok = false;
    }
    if (!ok) discard(png);
    return ok;
}

// The rectangle crop_to_rgb takes: origin clamped into the surface, size cut at its edges.
struct Cut {
    std::int64_t x = 0, y = 0, cols = 0, rows = 0;
};

Cut cut_rect(std::uint32_t surface_width, std::uint32_t surface_height, std::int64_t x, std::int64_t y,
             std::int64_t width, std::int64_t height) {
    const std::int64_t sw = surface_width;
    const std::int64_t sh = surface_height;
    Cut cut;
    cut.y = std::clamp<std::int64_t>(y, 0, sh);
    cut.x = std::clamp<std::int64_t>(x, 0, sw);
    cut.rows = std::max<std::int64_t>(std::min(sh - cut.y, height), 0);
    cut.cols = std::max<std::int64_t>(std::min(sw - cut.x, width), 0);
    return cut;
}

// is_blank_picture on the cut, read straight from the surface.
bool is_blank_cut(const std::uint8_t* bits, std::size_t stride, std::uint64_t cols, std::uint64_t rows) {
    const std::uint64_t pixels = cols * rows;
    if (pixels == 0) return true;
    const std::uint64_t step = std::max<std::uint64_t>(pixels / 600, 1);
    for (std::uint64_t i = step; i < pixels; i += step) {
        if (std::memcmp(bits + (i / cols) * stride + (i % cols) * 4, bits, 3) != 0) return false;
    }
    return true;
}

} // namespace

RgbPicture crop_to_rgb(const std::uint8_t* bits, std::uint32_t surface_width,
                       std::uint32_t surface_height, std::int64_t x, std::int64_t y,
                       std::int64_t width, std::int64_t height) {
    const Cut cut = cut_rect(surface_width, surface_height, x, y, width, height);
    RgbPicture picture;
    if (cut.rows == 0 || cut.cols == 0 || bits == nullptr) return picture;
    if (!allocate(picture.rgb, static_cast<std::size_t>(cut.rows) * cut.cols * 3)) return picture;
    picture.width = static_cast<std::uint32_t>(cut.cols);
    picture.height = static_cast<std::uint32_t>(cut.rows);
#ifdef QVN_HAVE_AVX2_KERNELS
    const bool vectors = cpu_has_avx2();
#else
    const bool vectors = false;
#endif
    const std::size_t stride = static_cast<std::size_t>(surface_width) * 4;
    for (std::int64_t r = 0; r < cut.rows; ++r) {
        bgrx_row_to_rgb(bits + (cut.y + r) * stride + cut.x * 4, cut.cols,
                        picture.rgb.data() + static_cast<std::size_t>(r) * cut.cols * 3, vectors);
    }
    return picture;
}

bool is_blank_picture(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    if (pixels == 0 || rgb.size() / 3 < pixels) return true;
    const std::uint64_t step = std::max<std::uint64_t>(pixels / 600, 1);
    for (std::uint64_t i = step; i < pixels; i += step) {
        if (std::memcmp(rgb.data() + i * 3, rgb.data(), 3) != 0) return false;
    }
    return true;
}

PictureSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_long_side) {
    const std::uint32_t long_side = std::max(width, height);
    if (long_side <= max_long_side) return {width, height};
    const double factor = static_cast<double>(max_long_side) / long_side;
    auto side = [factor](std::uint32_t v) {
        const double scaled = std::round(v * factor);  // half away from zero
        const double limited = std::clamp(scaled, 0.0, 4294967295.0);
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(limited), 1);
    };
    return {side(width), side(height)};
}

RgbPicture resize_lanczos3(const RgbPicture& picture, std::uint32_t width, std::uint32_t height) {
    return resize(picture, width, height, true);
}

RgbPicture resize_lanczos3_portable(const RgbPicture& picture, std::uint32_t width, std::uint32_t height) {
    return resize(picture, width, height, false);
}

RgbPicture crop_and_scale(const std::uint8_t* bits, std::uint32_t surface_width, std::uint32_t surface_height,
                          std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                          std::uint32_t out_width, std::uint32_t out_height, bool vectors) {
    RgbPicture out;
    const Cut cut = cut_rect(surface_width, surface_height, x, y, width, height);
    if (bits == nullptr || cut.rows == 0 || cut.cols == 0 || out_width == 0 || out_height == 0) return out;
    try {
        const std::size_t stride = static_cast<std::size_t>(surface_width) * 4;
        const RowPlan plan = surface_plan(bits + cut.y * stride + cut.x * 4, stride,
                                          bits + stride * surface_height, static_cast<std::uint32_t>(cut.cols),
                                          static_cast<std::uint32_t>(cut.rows), out_width, out_height, vectors);
        if (!allocate(out.rgb, static_cast<std::size_t>(out_width) * out_height * 3)) return out;
        std::vector<std::uint8_t> column(static_cast<std::size_t>(cut.cols) * 4);
        for (std::uint32_t r = 0; r < out_height; ++r) {
            std::uint8_t* row = out.rgb.data() + static_cast<std::size_t>(r) * out_width * 3;
            make_row(plan, r, column.data(), row);
        }
        OPENSSL_cleanse(column.data(), column.size());
        out.width = out_width;
        out.height = out_height;
    } catch (const std::bad_alloc&) {
        discard(out.rgb);
    }
    return out;
}

bool encode_png(const RgbPicture& picture, SecureBuffer& png) {
    discard(png);
    if (picture.width == 0 || picture.height == 0 ||
        picture.rgb.size() < static_cast<std::size_t>(picture.width) * picture.height * 3) {
        return false;
    }
    RowPlan plan;
    plan.rgb = &picture;
    plan.out_w = picture.width;
    plan.out_h = picture.height;
    return encode_rows(plan, png);
}

namespace {

// Cuts the frame out of the grabbed pixels, scales it and encodes it; kind 2 when that fails.
std::variant<Capture, AnswerError> encode_cut(const GrabbedPixels& grabbed, const Cut& cut,
                                              const Limits::Capture& limits) {
    if (cut.rows == 0 || cut.cols == 0) return AnswerError::UnreadableWindow;
    const auto cols = static_cast<std::uint32_t>(cut.cols);
    const auto rows = static_cast<std::uint32_t>(cut.rows);
    const PictureSize size = scaled_size(cols, rows, limits.max_long_side);
    const std::span<const std::uint8_t> pixels = grabbed.pixels();
    const std::size_t stride = static_cast<std::size_t>(grabbed.width) * 4;
    const RowPlan plan = surface_plan(pixels.data() + cut.y * stride + cut.x * 4, stride,
                                      pixels.data() + stride * grabbed.height, cols, rows, size.width,
                                      size.height, true);
    Capture capture;
    if (!encode_rows(plan, capture.png)) return AnswerError::UnreadableWindow;
    capture.width = size.width;
    capture.height = size.height;
    return capture;
}

std::variant<Capture, AnswerError> capture_window(WindowCapture& desktop, const Limits::Capture& limits) {
    const ForegroundLookup lookup = desktop.foreground_window();
    if (lookup.status == ForegroundLookup::Status::Failed) return AnswerError::UnreadableWindow;
    if (lookup.status == ForegroundLookup::Status::None) return AnswerError::NothingToRead;
    const ForegroundWindow& window = lookup.window;
    if (window.minimised) return AnswerError::NothingToRead;
    if (window.ours) return AnswerError::OwnWindow;
    if (!window.bounds) return AnswerError::UnreadableWindow;
    const ScreenRect bounds = *window.bounds;
    if (!side_in_range(bounds.width()) || !side_in_range(bounds.height())) {
        return AnswerError::NothingToRead;
    }
    // The visible frame, when the desktop reports a usable one; else the whole window.
    ScreenRect frame = bounds;
    if (window.frame && side_in_range(window.frame->width()) && side_in_range(window.frame->height())) {
        frame = *window.frame;
    }
    const std::int64_t w = frame.width();
    const std::int64_t h = frame.height();
    if (w < limits.min_frame_side || h < limits.min_frame_side) return AnswerError::NothingToRead;

    auto holds_pixels = [](const GrabbedPixels& grabbed) {
        return grabbed.pixels().size() / 4 >= static_cast<std::uint64_t>(grabbed.width) * grabbed.height;
    };

    // First the window's own contents, cut to the frame; a blank cut is dropped. The pixels are
    // read where the grab left them and wiped as soon as the picture is encoded.
    if (std::optional<GrabbedPixels> grabbed = desktop.grab_window(window);
        grabbed && holds_pixels(*grabbed)) {
        const Cut cut = cut_rect(grabbed->width, grabbed->height, frame.left - bounds.left,
                                 frame.top - bounds.top, w, h);
        const std::size_t stride = static_cast<std::size_t>(grabbed->width) * 4;
        if (!is_blank_cut(grabbed->pixels().data() + cut.y * stride + cut.x * 4, stride,
                          static_cast<std::uint64_t>(cut.cols), static_cast<std::uint64_t>(cut.rows))) {
            auto result = encode_cut(*grabbed, cut, limits);
            grabbed->drop();
            return result;
        }
        grabbed->drop();
    }
    // Then whatever the screen shows in the frame's area.
    std::optional<GrabbedPixels> screen = desktop.grab_screen_area(frame);
    if (!screen || !holds_pixels(*screen)) return AnswerError::UnreadableWindow;
    auto result = encode_cut(*screen, cut_rect(screen->width, screen->height, 0, 0, w, h), limits);
    screen->drop();
    return result;
}

} // namespace

std::variant<Capture, AnswerError> capture_foreground_window(WindowCapture& desktop,
                                                             const Limits::Capture& limits) {
    try {
        return capture_window(desktop, limits);
    } catch (const std::bad_alloc&) {
        return AnswerError::UnreadableWindow;  // the picture does not fit in memory
    }
}

std::variant<Capture, AnswerError> capture_foreground_window(const App& app) {
    if (!app.capture) return AnswerError::UnreadableWindow;
    return capture_foreground_window(*app.capture, app.limits.capture);
}

} // namespace qvn
