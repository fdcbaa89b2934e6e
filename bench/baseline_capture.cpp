// The capture path as it stood before the rows were made and deflated in strips on several
// threads: the frame copied out to RGB, the Lanczos-3 scaling over the whole picture, one libpng
// stream; kept here as the benchmarks' baseline (capture_bench, answer_bench).
#include "baseline.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <malloc.h>
#include <openssl/crypto.h>
#include <png.h>

namespace qvn::bench::baseline {
namespace {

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

bool side_in_range(std::int64_t side) { return side >= 1 && side <= 32767; }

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

    // First the window's own contents, cut to the frame; a blank result is dropped.
    RgbPicture picture;
    bool have_picture = false;
    if (std::optional<GrabbedPixels> grabbed = desktop.grab_window(window);
        grabbed && holds_pixels(*grabbed)) {
        picture = crop_to_rgb(grabbed->pixels().data(), grabbed->width, grabbed->height,
                              frame.left - bounds.left, frame.top - bounds.top, w, h);
        grabbed->drop();
        have_picture = !is_blank_picture(picture.rgb.bytes(), picture.width, picture.height);
        if (!have_picture) discard(picture.rgb);
    }
    // Then whatever the screen shows in the frame's area.
    if (!have_picture) {
        std::optional<GrabbedPixels> screen = desktop.grab_screen_area(frame);
        if (!screen || !holds_pixels(*screen)) return AnswerError::UnreadableWindow;
        picture = crop_to_rgb(screen->pixels().data(), screen->width, screen->height, 0, 0, w, h);
        screen->drop();
    }

    const PictureSize size = scaled_size(picture.width, picture.height, limits.max_long_side);
    if (size.width != picture.width || size.height != picture.height) {
        RgbPicture scaled = resize_lanczos3(picture, size.width, size.height);
        discard(picture.rgb);
        picture = std::move(scaled);
    }

    Capture capture;
    if (!baseline::encode_png(picture, capture.png)) return AnswerError::UnreadableWindow;
    capture.width = picture.width;
    capture.height = picture.height;
    discard(picture.rgb);
    return capture;
}

} // namespace

std::variant<Capture, AnswerError> capture_foreground_window(WindowCapture& desktop, const Limits::Capture& limits) {
    try {
        return capture_window(desktop, limits);
    } catch (const std::bad_alloc&) {
        return AnswerError::UnreadableWindow;
    }
}

} // namespace qvn::bench::baseline
