#include "capture.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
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
#include <png.h>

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

// Resamples the columns of `src` (rows of `row_bytes` bytes) to out_h rows. Bytes are
// independent here, so the pixel layout does not matter.
void resample_columns_portable(const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* dst,
                               std::uint32_t out_h, const Taps& taps, std::size_t from_byte = 0) {
    constexpr std::size_t kBlock = 2048;
    std::int32_t acc[kBlock];
    for (std::uint32_t y = 0; y < out_h; ++y) {
        const std::int16_t* w = &taps.weights[static_cast<std::size_t>(y) * taps.stride];
        const std::uint8_t* first = src + static_cast<std::size_t>(taps.first[y]) * row_bytes;
        const std::int32_t n = taps.count[y];
        std::uint8_t* out = dst + y * row_bytes;
        for (std::size_t start = from_byte; start < row_bytes; start += kBlock) {
            const std::size_t len = std::min(kBlock, row_bytes - start);
            for (std::size_t i = 0; i < len; ++i) acc[i] = kHalf;
            for (std::int32_t k = 0; k < n; ++k) {
                const std::int32_t wk = w[k];
                const std::uint8_t* in = first + k * row_bytes + start;
                for (std::size_t i = 0; i < len; ++i) acc[i] += wk * in[i];
            }
            for (std::size_t i = 0; i < len; ++i) out[start + i] = clamp_to_byte(acc[i]);
        }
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

__attribute__((target("avx2"))) void resample_columns_avx2(const std::uint8_t* src, std::size_t row_bytes,
                                                            std::uint8_t* dst, std::uint32_t out_h,
                                                            const Taps& taps) {
    const std::size_t vector_bytes = row_bytes & ~static_cast<std::size_t>(31);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi32(kHalf);
    for (std::uint32_t y = 0; y < out_h; ++y) {
        const std::int16_t* w = &taps.weights[static_cast<std::size_t>(y) * taps.stride];
        const std::uint8_t* first = src + static_cast<std::size_t>(taps.first[y]) * row_bytes;
        const std::int32_t n = taps.count[y];
        std::uint8_t* out = dst + y * row_bytes;
        for (std::size_t i = 0; i < vector_bytes; i += 32) {
            __m256i acc0 = half, acc1 = half, acc2 = half, acc3 = half;
            for (std::int32_t k = 0; k < n; k += 2) {
                // Two rows at a time: interleave their bytes, widen to 16 bits and multiply-add
                // with the (w[k], w[k + 1]) pair. A lone last row pairs with itself at weight 0.
                const std::uint8_t* row_a = first + k * row_bytes + i;
                const std::uint8_t* row_b = k + 1 < n ? row_a + row_bytes : row_a;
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
    }
    if (vector_bytes < row_bytes) resample_columns_portable(src, row_bytes, dst, out_h, taps, vector_bytes);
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

// ---- PNG ------------------------------------------------------------------------------------

// libpng (and the zlib under it) allocate through these, so the row and compression buffers,
// which hold parts of the picture, are wiped before they are freed.
png_voidp png_wiping_malloc(png_structp, png_alloc_size_t size) { return std::malloc(size); }

void png_wiping_free(png_structp, png_voidp ptr) {
    if (ptr == nullptr) return;
    OPENSSL_cleanse(ptr, ::malloc_usable_size(ptr));
    std::free(ptr);
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<SecureBuffer*>(png_get_io_ptr(png));
    bool appended = true;
    try {
        out->append(std::span<const std::uint8_t>(data, length));
    } catch (const std::exception&) {  // out of memory: no exception may cross libpng
        appended = false;
    }
    if (!appended) png_error(png, "out of memory");
}

void png_flush_nothing(png_structp) {}

// Only trivially destructible locals live in here: libpng leaves it by longjmp on errors.
bool write_png(png_structp png, png_infop info, const RgbPicture& picture, SecureBuffer* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, png_append, png_flush_nothing);
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, kPngCompressionLevel);
    png_set_compression_mem_level(png, 9);
    png_set_compression_buffer_size(png, 1 << 16);
    // One cheap filter for every row: "up" turns the flat areas and repeated rows of a screen into
    // runs of zeros; trying every filter per row would cost more than it saves.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(picture.width) * 3;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(picture.rgb.data() + y * stride));
    }
    png_write_end(png, info);
    return true;
}

} // namespace

RgbPicture crop_to_rgb(const std::uint8_t* bits, std::uint32_t surface_width,
                       std::uint32_t surface_height, std::int64_t x, std::int64_t y,
                       std::int64_t width, std::int64_t height) {
    const std::int64_t sw = surface_width;
    const std::int64_t sh = surface_height;
    y = std::clamp<std::int64_t>(y, 0, sh);
    x = std::clamp<std::int64_t>(x, 0, sw);
    const std::int64_t rows = std::max<std::int64_t>(std::min(sh - y, height), 0);
    const std::int64_t cols = std::max<std::int64_t>(std::min(sw - x, width), 0);
    RgbPicture picture;
    if (rows == 0 || cols == 0 || bits == nullptr) return picture;
    if (!allocate(picture.rgb, static_cast<std::size_t>(rows) * cols * 3)) return picture;
    picture.width = static_cast<std::uint32_t>(cols);
    picture.height = static_cast<std::uint32_t>(rows);
    std::uint8_t* out = picture.rgb.data();
    std::uint8_t* const out_end = out + picture.rgb.size();
#ifdef QVN_HAVE_AVX2_KERNELS
    const bool vectors = cpu_has_avx2();
#endif
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint8_t* in = bits + ((y + r) * sw + x) * 4;
        std::int64_t c = 0;
#ifdef QVN_HAVE_AVX2_KERNELS
        if (vectors) c = bgrx_to_rgb_avx2(in, cols, out, out_end);
        in += c * 4;
        out += c * 3;
#endif
        for (; c < cols; ++c) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out += 3;
            in += 4;
        }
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

bool encode_png(const RgbPicture& picture, SecureBuffer& png) {
    discard(png);
    if (picture.width == 0 || picture.height == 0 ||
        picture.rgb.size() < static_cast<std::size_t>(picture.width) * picture.height * 3) {
        return false;
    }
    png_structp writer = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail,
                                                   png_ignore_warning, nullptr, png_wiping_malloc,
                                                   png_wiping_free);
    if (writer == nullptr) return false;
    png_infop info = png_create_info_struct(writer);
    const bool written = info != nullptr && write_png(writer, info, picture, &png);
    png_destroy_write_struct(&writer, info != nullptr ? &info : nullptr);
    if (!written) discard(png);
    return written;
}

namespace {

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
        return grabbed.bgrx.size() / 4 >= static_cast<std::uint64_t>(grabbed.width) * grabbed.height;
    };

    // First the window's own contents, cut to the frame; a blank result is dropped.
    RgbPicture picture;
    bool have_picture = false;
    if (std::optional<GrabbedPixels> grabbed = desktop.grab_window(window);
        grabbed && holds_pixels(*grabbed)) {
        picture = crop_to_rgb(grabbed->bgrx.data(), grabbed->width, grabbed->height,
                              frame.left - bounds.left, frame.top - bounds.top, w, h);
        discard(grabbed->bgrx);
        have_picture = !is_blank_picture(picture.rgb.bytes(), picture.width, picture.height);
        if (!have_picture) discard(picture.rgb);
    }
    // Then whatever the screen shows in the frame's area.
    if (!have_picture) {
        std::optional<GrabbedPixels> screen = desktop.grab_screen_area(frame);
        if (!screen || !holds_pixels(*screen)) return AnswerError::UnreadableWindow;
        picture = crop_to_rgb(screen->bgrx.data(), screen->width, screen->height, 0, 0, w, h);
        discard(screen->bgrx);
    }

    const PictureSize size = scaled_size(picture.width, picture.height, limits.max_long_side);
    if (size.width != picture.width || size.height != picture.height) {
        RgbPicture scaled = resize_lanczos3(picture, size.width, size.height);
        discard(picture.rgb);
        picture = std::move(scaled);
    }

    Capture capture;
    if (!encode_png(picture, capture.png)) return AnswerError::UnreadableWindow;
    capture.width = picture.width;
    capture.height = picture.height;
    discard(picture.rgb);
    return capture;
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
