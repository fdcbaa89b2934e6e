// From the answer hotkey to the start of the AI tool's process, with a 1920 × 1080 window in front:
// the press handler, the worker thread, the capture (grab, scaling to 1600 × 900, PNG), the
// prompt, the provider lookup, the tool's input line and the start of the process. The tool is
// the fake Claude Code tool, which records the monotonic time of its start; each iteration's time
// is that reading less the moment of the press (target: under 50 ms).
//
// With an X display ($DISPLAY) the window is a real X window drawn by this program and grabbed by
// the X11 capture; without one the same-sized frame comes from a fake desktop (label "fake").
// The counter "png_kb" is about the size of the picture handed to the tool (its input line less
// the prompt, as Base64). Nearly all of the time is the
// capture (the grab of 8 MB of pixels, the scaling to 1600 × 900 and the PNG); from the finished
// capture to the started process takes a few milliseconds.
//
// BM_HotkeyToToolStart_Baseline runs the same press with the capture as it stood before (a new X
// connection and fresh memory per grab, GetImage over the socket, the single-threaded path of
// baseline_capture.cpp), then the prompt and the Claude run as the answer worker does them.
// Target for today's: median ≤ 20 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app.h"
#include "baseline.h"
#include "provider/claude.h"
#include "sealed.h"
#include "fakes/fake_window_capture.h"
#include "global_hotkeys.h"
#include "platform/linux/x11_window_capture.h"
#include "provider.h"
#include "support/test_app.h"

namespace qvn::bench {
// x11_quiz_window.cpp: a window drawn with `dark_at`, at the top left, with the input focus;
// none without an X display.
struct QuizWindow;
QuizWindow* open_quiz_window(int width, int height, bool (*dark_at)(int x, int y));
void close_quiz_window(QuizWindow* window);
} // namespace qvn::bench

namespace qvn {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Quiz-like content: a white page with bands of dark glyph strokes and four answer boxes.
bool dark_at(int x, int y) {
    if (y < 90) return (x / 40 + y / 30) % 7 == 0;                  // chrome
    bool text_line = (y - 200) % 48 < 22 && y >= 200 && y < 600;     // question lines
    bool glyph = (x * 7 + y * 3) % 23 < 4 && x > 160 && x < 1500;
    bool box = y >= 650 && y < 1000 && ((y - 650) % 90 < 3 || (x > 160 && x < 164));
    return (text_line && glyph) || box;
}

std::shared_ptr<fakes::FakeWindowCapture> fake_desktop() {
    auto desktop = std::make_shared<fakes::FakeWindowCapture>();
    desktop->set_window({0, 0, kWidth, kHeight});
    GrabbedPixels px = fakes::solid_pixels(kWidth, kHeight, 255, 255, 255);
    std::uint8_t* p = px.bgrx.data();
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x, p += 4) {
            if (dark_at(x, y)) p[0] = p[1] = p[2] = 0;
        }
    }
    desktop->window_pixels = std::move(px);
    return desktop;
}

// The answer with the baseline capture: capture, prompt, the Claude run, the busy flag cleared.
void baseline_answer(const AppHandle& app, WindowCapture& desktop) {
    auto captured = bench::baseline::capture_foreground_window(desktop, app->limits.capture);
    if (auto* capture = std::get_if<Capture>(&captured)) {
        auto common = open_sealed_entry(app->sealed, SealedTableId::prompts, "common");
        auto mode = open_sealed_entry(app->sealed, SealedTableId::prompts, "letter-only");
        auto entry = find_provider(app, ProviderId::claude);
        if (common && mode && entry && entry->launch) {
            std::string prompt(common->view());
            prompt += "\n\n";
            prompt += mode->view();
            ask_claude(app, *entry->launch, *capture, prompt, std::nullopt);
        }
    }
    app->state.answer_busy.store(false);
}

// The probe tool's records: "<start ns> <input bytes>", one line per start.
std::vector<std::pair<long long, std::size_t>> probe_records(const std::filesystem::path& log) {
    std::vector<std::pair<long long, std::size_t>> records;
    std::ifstream in(log);
    long long started = 0;
    std::size_t bytes = 0;
    while (in >> started >> bytes) records.emplace_back(started, bytes);
    return records;
}

template <bool kBaseline>
void hotkey_to_tool_start(benchmark::State& state) {
    testing::TestApp t;
    AppHandle app = t.app;
    const std::filesystem::path tool = t.dir / "claude";
    const std::filesystem::path probe_log = t.dir / "probe.log";
    std::filesystem::create_symlink(QVN_TOOL_PROBE, tool);
    ::setenv("QVN_PROBE_LOG", probe_log.c_str(), 1);

    // The real prompts, no accounts.
    SealedStore builtin = builtin_sealed_store();
    app->sealed = SealedStore{nullptr, builtin.prompts};
    app->state.store_setup_done(true);
    app->registry.replace_entries({{LaunchSpec{tool, {}}, true, ProviderId::claude}});
    store_scan_result(app);

    bench::QuizWindow* window = bench::open_quiz_window(kWidth, kHeight, dark_at);
    if (window) {
        app->capture = kBaseline ? std::shared_ptr<WindowCapture>(std::make_shared<bench::baseline::X11WindowCapture>("", 0))
                                 : std::make_shared<x11::X11WindowCapture>("", 0);
        state.SetLabel("x11");
    } else {
        app->capture = fake_desktop();
        state.SetLabel("fake");
    }
    if (kBaseline) {
        auto desktop = app->capture;
        app->answer_worker = [desktop](const AppHandle& a) { baseline_answer(a, *desktop); };
    }

    const HotkeyChord press = hotkey_chord(app->state.hotkey_bindings().answer);
    std::size_t runs = 0, failures = 0, png_bytes = 0;
    std::vector<double> times;
    for (auto _ : state) {

        const auto pressed = std::chrono::steady_clock::now();
        on_hotkey(app, press, KeyState::Pressed);
        while (app->state.answer_busy.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto starts = probe_records(probe_log);
        if (starts.size() != ++runs) {
            ++failures;
            runs = starts.size();
            state.SetIterationTime(0);
            continue;
        }
        const std::chrono::nanoseconds started(starts.back().first);
        const double seconds = std::chrono::duration<double>(started - pressed.time_since_epoch()).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000.0);
        // The input line holds the picture in Base64.
        png_bytes = starts.back().second * 3 / 4;
    }
    state.counters["failures"] = static_cast<double>(failures);
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[times.size() / 2];
    }
    state.counters["png_kb"] = static_cast<double>(png_bytes) / 1024.0;

    bench::close_quiz_window(window);
    ::unsetenv("QVN_PROBE_LOG");
}
void BM_HotkeyToToolStart_Baseline(benchmark::State& state) { hotkey_to_tool_start<true>(state); }
BENCHMARK(BM_HotkeyToToolStart_Baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
void BM_HotkeyToToolStart(benchmark::State& state) { hotkey_to_tool_start<false>(state); }
BENCHMARK(BM_HotkeyToToolStart)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
} // namespace qvn
