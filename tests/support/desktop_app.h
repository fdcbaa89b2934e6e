#pragma once
// A TestApp with the desktop fakes (tray, hotkeys, notifications) and a sleeper that waits for
// the test to move the virtual clock, so the tray's timers run under test control. The test
// thread plays the main thread: calls made on it change the tray at once, worker threads post
// their changes and the test runs them with `run_posted`.
#include <chrono>
#include <memory>
#include <thread>

#include "fakes/fake_hotkeys.h"
#include "fakes/fake_notifier.h"
#include "fakes/fake_tray.h"
#include "icons.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "tray.h"

namespace qvn::testing {

struct DesktopApp : TestApp {
    std::shared_ptr<fakes::FakeTray> tray = std::make_shared<fakes::FakeTray>();
    std::shared_ptr<fakes::FakeHotkeys> hotkeys = std::make_shared<fakes::FakeHotkeys>();
    std::shared_ptr<fakes::FakeNotifier> notifier = std::make_shared<fakes::FakeNotifier>();

    DesktopApp() {
        app->sleeper = std::make_shared<fakes::FakeSleeper>(*clock, false);
        app->tray = tray;
        app->hotkeys = hotkeys;
        app->notifier = notifier;
    }

    ~DesktopApp() {
        // Let every tray timer see a newer status and end.
        set_tray_status(app, TrayStatus::idle());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (clock->waiting() > 0 && std::chrono::steady_clock::now() < end) {
            clock->advance(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Jobs still queued hold the application (and the shell holds them): run them, also
        // those of a timer that was just posting when it was woken.
        for (int i = 0; i < 5; ++i) {
            shell->run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Moves the virtual clock once every sleeping timer thread (at least `sleepers`) waits.
    void advance(std::chrono::milliseconds by, int sleepers = 1) {
        wait_until([&] { return clock->waiting() >= sleepers; });
        clock->advance(by);
    }

    // Runs posted main-thread jobs until `count` more have run (timer threads post after they
    // wake), then the rest.
    void run_jobs(int count = 1) {
        int ran = 0;
        wait_until([&] {
            ran += shell->run_posted();
            return ran >= count;
        });
    }

    static RgbaImage picture(std::span<const std::uint8_t> png) { return *decode_png_rgba(png); }
};

} // namespace qvn::testing
