// The capture path on a 3840 × 2160 frame (blank test, Lanczos-3 down to 1600 × 900, PNG),
// beside Pillow's Image.resize(LANCZOS) + PNG save of the same frame in Debian's python3 and
// beside the baseline (the path as it stood before: a crop copy, the scaling over the whole
// picture, one libpng stream; baseline_capture.cpp). Run with --benchmark_filter=Capture to see
// the ratio "vs_pillow" (time / Pillow's time) of both; target: today's ≤ 0.12. "same_pixels"
// is 1 when today's picture decodes to the very pixels of the baseline's. With
// QVN_BENCH_SAVE=FILE our first picture is saved there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include "baseline.h"
#include "capture.h"

namespace qvn {
namespace {

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;
// Pillow compresses as hard as we do.
constexpr int kPngLevel = kPngCompressionLevel;

// A quiz page as a browser shows it on a 4K screen at 200 %: window chrome with tabs and an
// address bar, a white page with a question in large text, four answer boxes, a picture beside
// the question (smooth shading with fine texture) and a side column of small text.
// Blue, green, red, ignored per pixel.
struct Box {
    std::uint32_t x0, y0, x1, y1;
    bool contains(std::uint32_t x, std::uint32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Dark strokes of text-like glyphs in a block of lines (glyph cells `cell` wide, lines `pitch`
// apart, ragged line ends).
bool text_at(const Box& block, std::uint32_t x, std::uint32_t y, std::uint32_t cell, std::uint32_t pitch) {
    if (!block.contains(x, y)) return false;
    const std::uint32_t line = (y - block.y0) / pitch, in_line = (y - block.y0) % pitch;
    const std::uint32_t col = (x - block.x0) / cell, in_cell = (x - block.x0) % cell;
    const std::uint32_t glyph = (line * 2654435761u) ^ (col * 40503u) ^ 0x9e37u;
    const std::uint32_t line_len = (block.x1 - block.x0) / cell - (line * 7919u) % 12;
    if (col >= line_len || (glyph >> 5) % 7 == 0) return false;  // line end, spaces
    const std::uint32_t stroke = std::max<std::uint32_t>(cell / 7, 2);
    const std::uint32_t top = pitch / 5, bottom = pitch - pitch / 4;
    if (in_line < top || in_line >= bottom || in_cell >= cell - cell / 4) return false;
    const std::uint32_t gx = in_cell, gy = in_line - top, gw = cell - cell / 4, gh = bottom - top;
    switch (glyph % 5) {
    case 0: return gx < stroke || gy < stroke;                                   // Γ
    case 1: return gx < stroke || gx >= gw - stroke || (gy >= gh / 2 && gy < gh / 2 + stroke);  // H
    case 2: return gy < stroke || gy >= gh - stroke || gx < stroke;              // C
    case 3: return (gx * gh / gw + stroke > gy && gx * gh / gw < gy + stroke);   // diagonal
    default: return gx >= gw / 2 - stroke / 2 && gx < gw / 2 + stroke;           // l
    }
}

const GrabbedPixels& frame_4k() {
    static const GrabbedPixels frame = [] {
        GrabbedPixels px;
        px.width = kWidth;
        px.height = kHeight;
        px.bgrx = SecureBuffer(static_cast<std::size_t>(kWidth) * kHeight * 4);
        const Box chrome{0, 0, kWidth, 170}, address{300, 95, 3000, 155};
        const Box question{200, 330, 2300, 700}, picture{2500, 300, 3500, 960};
        const Box side{2500, 1020, 3600, 2000};
        std::uint32_t seed = 12345;
        std::uint8_t* p = px.bgrx.data();
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x, p += 4) {
                std::uint8_t r = 255, g = 255, b = 255;
                if (chrome.contains(x, y)) {
                    r = g = b = 222;
                    if (y < 80 && x > 20 && x < 900) r = g = b = x < 460 ? 245 : 232;  // tabs
                    if (address.contains(x, y)) r = g = b = 250;
                    if (text_at({340, 102, 1500, 150}, x, y, 18, 48) || text_at({60, 20, 440, 72}, x, y, 16, 52)) {
                        r = g = b = 60;
                    }
                } else if (picture.contains(x, y)) {
                    seed = seed * 1664525u + 1013904223u;
                    const int grain = static_cast<int>(seed >> 29) - 4;  // ±4
                    const double fx = (x - picture.x0) / 1000.0, fy = (y - picture.y0) / 660.0;
                    const double wave = 20.0 * std::sin(fx * 17.0 + fy * 9.0);
                    r = static_cast<std::uint8_t>(std::clamp(90 + 120 * fx + wave + grain, 0.0, 255.0));
                    g = static_cast<std::uint8_t>(std::clamp(160 - 60 * fy + wave / 2 + grain, 0.0, 255.0));
                    b = static_cast<std::uint8_t>(std::clamp(200 - 100 * fx * fy + grain, 0.0, 255.0));
                } else {
                    for (std::uint32_t option = 0; option < 4; ++option) {
                        const std::uint32_t top = 820 + option * 230;
                        const Box box{200, top, 2300, top + 180};
                        if (!box.contains(x, y)) continue;
                        const bool edge = x < box.x0 + 4 || x >= box.x1 - 4 || y < box.y0 + 4 || y >= box.y1 - 4;
                        r = g = b = edge ? 200 : (option == 1 ? 236 : 248);
                        if (option == 1 && !edge) r = 225, g = 236, b = 252;
                        if (text_at({260, top + 50, 1700, top + 130}, x, y, 26, 80)) r = g = b = 30;
                    }
                    if (text_at(question, x, y, 30, 92)) r = g = b = 25;
                    if (text_at(side, x, y, 16, 50)) r = g = b = 70;
                    if (Box{200, 1800, 700, 1900}.contains(x, y)) r = 26, g = 115, b = 232;  // button
                    if (text_at({260, 1820, 640, 1880}, x, y, 22, 60)) r = g = b = 255;
                }
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = 0;
            }
        }
        return px;
    }();
    return frame;
}

// A desktop whose window in front is the 4K frame. The pixels are handed over afresh before each
// run (outside the timing), standing in for the X server's reply.
class FrameDesktop final : public WindowCapture {
public:
    ForegroundLookup foreground_window() override {
        ForegroundLookup lookup;
        lookup.status = ForegroundLookup::Status::Found;
        lookup.window.id = 1;
        lookup.window.bounds = ScreenRect{0, 0, kWidth, kHeight};
        return lookup;
    }
    std::optional<GrabbedPixels> grab_window(const ForegroundWindow&) override {
        return std::exchange(next_grab, std::nullopt);
    }
    std::optional<GrabbedPixels> grab_screen_area(const ScreenRect&) override { return std::nullopt; }

    void refill() {
        const GrabbedPixels& frame = frame_4k();
        GrabbedPixels px;
        px.width = frame.width;
        px.height = frame.height;
        px.bgrx = frame.bgrx.clone();
        next_grab = std::move(px);
    }
    std::optional<GrabbedPixels> next_grab;
};

double g_pillow_seconds = 0.0;

void BM_Capture4k_Pillow(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string frame_path = dir / ("qvn-bench-frame-" + std::to_string(::getpid()) + ".rgb");
    {
        const RgbPicture rgb = crop_to_rgb(frame_4k().bgrx.data(), kWidth, kHeight, 0, 0, kWidth, kHeight);
        std::ofstream out(frame_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(rgb.rgb.data()), static_cast<std::streamsize>(rgb.rgb.size()));
    }
    const std::string script = std::string(QVN_BENCH_DIR) + "/pillow_resize.py";
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        const std::string level = std::to_string(kPngLevel);
        ::execl("/usr/bin/python3", "python3", script.c_str(), frame_path.c_str(), "3840", "2160",
                "1600", "900", level.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    FILE* to = ::fdopen(to_child[1], "w");
    FILE* from = ::fdopen(from_child[0], "r");
    char line[256];
    if (std::fgets(line, sizeof line, from) == nullptr || std::strncmp(line, "ready", 5) != 0) {
        state.SkipWithError("python3 with Pillow is not available");
    } else {
        double total = 0.0;
        long png_bytes = 0;
        for (auto _ : state) {
            std::fputs("go\n", to);
            std::fflush(to);
            double seconds = 0.0;
            if (std::fgets(line, sizeof line, from) == nullptr ||
                std::sscanf(line, "%lf %ld", &seconds, &png_bytes) != 2) {
                state.SkipWithError("Pillow run failed");
                break;
            }
            state.SetIterationTime(seconds);
            total += seconds;
        }
        if (state.iterations() > 0) g_pillow_seconds = total / static_cast<double>(state.iterations());
        state.counters["png_bytes"] = static_cast<double>(png_bytes);
    }
    std::fclose(to);
    std::fclose(from);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove(frame_path);
}
BENCHMARK(BM_Capture4k_Pillow)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::vector<std::uint8_t> decoded_pixels(const SecureBuffer& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    return rgb;
}

std::vector<std::uint8_t> g_baseline_pixels;

template <bool kBaseline>
void capture_4k(benchmark::State& state) {
    FrameDesktop desktop;
    const Limits::Capture limits;
    double total = 0.0;
    std::size_t png_bytes = 0;
    std::vector<std::uint8_t> pixels;
    for (auto _ : state) {
        state.PauseTiming();
        desktop.refill();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto result = kBaseline ? bench::baseline::capture_foreground_window(desktop, limits)
                                : capture_foreground_window(desktop, limits);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto* capture = std::get_if<Capture>(&result);
        if (capture == nullptr || capture->width != 1600 || capture->height != 900) {
            state.SkipWithError("capture failed");
            break;
        }
        png_bytes = capture->png.size();
        if (pixels.empty()) {
            state.PauseTiming();
            pixels = decoded_pixels(capture->png);
            const char* save = std::getenv("QVN_BENCH_SAVE");
            if (save != nullptr && !kBaseline) {
                std::ofstream(save, std::ios::binary).write(capture->png.view().data(),
                                                            static_cast<std::streamsize>(capture->png.size()));
            }
            state.ResumeTiming();
        }
    }
    state.counters["png_bytes"] = static_cast<double>(png_bytes);
    if (g_pillow_seconds > 0.0 && state.iterations() > 0) {
        state.counters["vs_pillow"] = total / static_cast<double>(state.iterations()) / g_pillow_seconds;
    }
    if (kBaseline) {
        g_baseline_pixels = pixels;
    } else if (!g_baseline_pixels.empty()) {
        state.counters["same_pixels"] = pixels == g_baseline_pixels ? 1 : 0;
    }
}

void BM_Capture4k_Baseline(benchmark::State& state) { capture_4k<true>(state); }
BENCHMARK(BM_Capture4k_Baseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Capture4k_Ours(benchmark::State& state) { capture_4k<false>(state); }
BENCHMARK(BM_Capture4k_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The parts, to see where the time goes: the scaling alone (row by row on one thread, into a
// whole picture), and the PNG of the scaled picture, baseline and today's.
void BM_Capture4k_ScaleOneThread(benchmark::State& state) {
    for (auto _ : state) {
        RgbPicture scaled = crop_and_scale(frame_4k().bgrx.data(), kWidth, kHeight, 0, 0, kWidth, kHeight, 1600, 900);
        benchmark::DoNotOptimize(scaled.rgb.data());
    }
}
BENCHMARK(BM_Capture4k_ScaleOneThread)->Unit(benchmark::kMillisecond);

template <bool kBaseline>
void png_4k(benchmark::State& state) {
    const RgbPicture scaled = crop_and_scale(frame_4k().bgrx.data(), kWidth, kHeight, 0, 0, kWidth, kHeight, 1600, 900);
    std::size_t bytes = 0;
    for (auto _ : state) {
        SecureBuffer png;
        if (!(kBaseline ? bench::baseline::encode_png(scaled, png) : encode_png(scaled, png))) {
            state.SkipWithError("encoding failed");
        }
        bytes = png.size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
void BM_Capture4k_PngBaseline(benchmark::State& state) { png_4k<true>(state); }
BENCHMARK(BM_Capture4k_PngBaseline)->Unit(benchmark::kMillisecond);
void BM_Capture4k_Png(benchmark::State& state) { png_4k<false>(state); }
BENCHMARK(BM_Capture4k_Png)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvn
