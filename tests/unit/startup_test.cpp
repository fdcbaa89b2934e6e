/*
 * Exercises setup_app, the desktop start-up hook: the order of its steps, the single-instance lock
 * and hand-over, the cache clean-up, first-run bookkeeping, the corner radius and how the process
 * ends. The Startup fixture fills a StartupSteps whose members only log their name into `calls`;
 * `spawn` logs "thread <name>" without running the body. Tests therefore compare that log with
 * expected sequences. The fixture flags pending_update, stored_session and tray_error choose what
 * the logged steps return, and the later tests cover what a running instance shows when another
 * start hands over.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_context.h"
#include "instance.h"
#include "global_hotkeys.h"
#include "lib.h"
#include "platform/files.h"
#include "state.h"
#include "support/desktop_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seconds in a day, used to place first-run times relative to the 14-day threshold.
constexpr std::uint64_t kDay = 86'400;

// A missing file reads as "<missing>", so it compares unequal to any content written by these
// tests.
std::string read_file(const fs::path& path) { return read_file_bytes(path).value_or("<missing>"); }

// Parent folders are made first. The temporary stream is flushed and closed at the end of the
// statement, before any check reads the file.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The setup hook on the desktop fakes, with every step of another module replaced by a recorder
// (the tray icon is the real one, on the fake tray). Threads are recorded, not started.
struct Startup : ::testing::Test {
    testing::DesktopApp d;
    // A reference into `d`, so it lives exactly as long as the fixture.
    const AppHandle& app = d.app;
    std::vector<std::string> calls;
    bool pending_update = false;
    bool stored_session = false;
    std::optional<std::string> tray_error;
    StartupSteps steps;

    // `record` builds a step that only logs. Steps with a result log first and then return the
    // fixture's flag, so a test sets the flag before calling setup_app.
    Startup() {
        steps.spawn = [this](const char* name, std::function<void()>) {
            calls.push_back(std::string("thread ") + name);
            return true;
        };
        auto record = [this](const char* name) {
            return [this, name](const AppHandle&) { calls.push_back(name); };
        };
        steps.apply_pending_update = [this](const AppHandle&) {
            calls.push_back("apply_pending_update");
            return pending_update;
        };
        steps.create_tray_icon = [this](const AppHandle& a) -> std::optional<std::string> {
            calls.push_back("create_tray_icon");
            // Only when no error is forced does the real create_tray_icon run on the fake tray,
            // which is how a test sees the icon exist.
            if (tray_error) return tray_error;
            return create_tray_icon(a);
        };
        steps.promote_tray_later = record("promote_tray_later");
        steps.register_hotkeys = record("register_hotkeys");
        steps.set_tray_idle = record("set_tray_idle");
        steps.load_session = [this](const AppHandle&) {
            calls.push_back("load_session");
            return stored_session;
        };
        steps.refresh_account_at_start = record("refresh_account_at_start");
        steps.run_update_scheduler = record("run_update_scheduler");
        steps.rescan_providers = record("rescan_providers");
        steps.spawn_open_wizard = record("spawn_open_wizard");
        steps.apply_start_at_login = record("apply_start_at_login");
        steps.announce_startup = record("announce_startup");
        steps.spawn_feedback_prompt = record("spawn_feedback_prompt");
        // The program path alone, with no "--startup", makes a set-up start count as one started
        // by hand.
        app->arguments = {"/opt/qvn/qvn"};
    }

    // Dereferences the optional path, so the fixture's folders must yield a lock path.
    fs::path lock_path() const { return *instance_lock_path(*app); }

    void write_settings(bool setup_done, std::optional<std::uint64_t> first_run_at) {
        Settings s;
        s.setup_done = setup_done;
        s.first_run_at = first_run_at;
        fs::create_directories(*app->dirs.roaming);
        // The write's result is empty on success, which ASSERT_FALSE checks; a failure stops the
        // helper at once.
        ASSERT_FALSE(write_file_whole(*settings_path(app), settings_text(s)));
    }
    std::optional<Settings> saved_settings() const {
        const auto bytes = read_file_bytes(*settings_path(app));
        // Absent when the file is missing or does not parse.
        return bytes ? parse_settings(*bytes) : std::nullopt;
    }
    bool called(const std::string& name) const {
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }
    // Runs the exit request that the hook posted; the code the loop ended with.
    std::optional<int> exit_code() {
        d.shell->run_posted();
        return d.shell->exit_code();
    }
};

// The instance-request server thread starts before anything else, the tray before the hotkeys, and
// load_session before the account-refresh thread. The wizard is skipped because setup is done, and
// the rating check is skipped because an absent first-run time is recorded as now. The lock ends
// up written and parseable, and no exit is requested.
TEST_F(Startup, StepsRunInOrderForASetUpStartByHand) {
    write_settings(true, std::nullopt);
    stored_session = true;
    EXPECT_EQ(setup_app(app, steps), std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "thread serve_instance_requests", "apply_pending_update",
                         "create_tray_icon", "thread promote_tray_later", "register_hotkeys",
                         "set_tray_idle", "load_session", "thread refresh_account_at_start",
                         "thread run_update_scheduler", "rescan_providers",
                         "apply_start_at_login", "thread announce_startup"}));
    EXPECT_TRUE(d.tray->exists(kTrayIconId));
    EXPECT_TRUE(app->lock_written.load());
    EXPECT_TRUE(parse_instance_lock(read_file(lock_path())).has_value());
    EXPECT_EQ(d.shell->exit_requests().size(), 0u);
}

TEST_F(Startup, SecondStartHandsOverAndQuitsWithoutTrayOrLockChange) {
    // The running instance, on the same folders.
    auto first = std::make_shared<App>();
    first->dirs = app->dirs;
    first->random = std::make_shared<fakes::FakeRandom>();
    first->sleeper = std::make_shared<SystemSleeper>();
    // A real second App on the same folders takes the lock first and answers hand-overs on its own
    // thread.
    auto running = *become_running_instance(*first);
    std::atomic<int> handed_over{0};
    std::thread listener(serve_instance_requests, first, running.listener, running.token,
                         [&] { ++handed_over; });
    const auto lock_before = read_file(lock_path());

    EXPECT_EQ(setup_app(app, steps), std::nullopt);
    // Not even the request-server spawn is logged: the hook hands over and posts exit 0 before any
    // step. The tray, hotkeys and lock file stay untouched.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(exit_code(), 0);
    EXPECT_FALSE(d.tray->exists(kTrayIconId));
    EXPECT_EQ(d.hotkeys->register_calls(), 0);
    EXPECT_FALSE(app->lock_written.load());
    EXPECT_EQ(read_file(lock_path()), lock_before);
    EXPECT_TRUE(testing::wait_until([&] { return handed_over.load() == 1; }));

    // Shutting the listener down ends serve_instance_requests so the join returns.
    running.listener->shut_down();
    listener.join();
}

TEST_F(Startup, StaleLockFileIsTakenOverWithANewPortAndToken) {
    // A lock naming port 1 with a token nothing answers is treated as left over. It is rewritten
    // with a fresh port, a token from FakeRandom and owner-only 0600 permissions.
    write_file(lock_path(), "1\nfeedfeedfeedfeedfeedfeed\n");
    EXPECT_EQ(setup_app(app, steps), std::nullopt);
    const auto lock = parse_instance_lock(read_file(lock_path()));
    ASSERT_TRUE(lock);
    EXPECT_NE(lock->port, 1);
    EXPECT_EQ(lock->token, "0102030405060708090a0b0c");
    struct stat st {};
    ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(called("create_tray_icon"));
}

TEST_F(Startup, PendingUpdateEndsTheRunBeforeTheCacheStepAndRemovesTheLock) {
    // The picture survives because the cache step runs after the update check, and the run stops
    // there.
    const auto picture = *app->dirs.local_sub("cache") / "old.png";
    write_file(picture, "png");
    pending_update = true;
    EXPECT_EQ(setup_app(app, steps), std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{"thread serve_instance_requests",
                                               "apply_pending_update"}));
    EXPECT_FALSE(fs::exists(lock_path()));
    EXPECT_FALSE(app->lock_written.load());
    EXPECT_TRUE(fs::exists(picture));
    EXPECT_EQ(exit_code(), 0);
    EXPECT_FALSE(d.tray->exists(kTrayIconId));
}

// Only plain files at the top of the cache are removed, hidden ones included. Subfolders keep
// their content, symlinks to files or folders stay, and a link's target outside the cache is not
// touched.
TEST_F(Startup, CacheStepDeletesPlainFilesOnly) {
    const auto cache = *app->dirs.local_sub("cache");
    write_file(cache / "a.png", "a");
    write_file(cache / ".hidden", "h");
    write_file(cache / "sub/inner.png", "i");
    const auto outside = d.dir / "outside.png";
    write_file(outside, "o");
    fs::create_symlink(outside, cache / "link.png");
    fs::create_directory_symlink(cache / "sub", cache / "dirlink");

    EXPECT_EQ(setup_app(app, steps), std::nullopt);
    EXPECT_FALSE(fs::exists(cache / "a.png"));
    EXPECT_FALSE(fs::exists(cache / ".hidden"));
    EXPECT_EQ(read_file(cache / "sub/inner.png"), "i");
    EXPECT_TRUE(fs::is_symlink(cache / "link.png"));
    EXPECT_TRUE(fs::is_symlink(cache / "dirlink"));
    EXPECT_EQ(read_file(outside), "o");
}

TEST_F(Startup, TrayIconFailureStopsTheStart) {
    tray_error = "no tray";
    // The tray's error text is returned as is, and no later step such as hotkey registration runs.
    EXPECT_EQ(setup_app(app, steps), std::optional<std::string>("no tray"));
    EXPECT_FALSE(called("register_hotkeys"));
}

// The end of the loop is the end of the process, with the loop's code. Worker threads are
// detached and may be inside an HTTP request right then: an exit handler of a library they use
// (OpenSSL's clean-up) pulled the library from under one of them, and the stopped program died
// of a segmentation fault. So no exit handler runs, and the tray icon goes first. quit_app takes
// the same way out when the loop no longer takes its request.
TEST(ProcessEnd, TheLoopsCodeEndsTheProcessWithTheIconGoneAndNoExitHandlerRun) {
    // Makes each death-test child re-run the test binary instead of relying on a bare fork, which
    // suits a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int code;
        std::function<void(testing::DesktopApp&)> end;
    };
    // When the loop ends with 7 before it is ready, the process exits with 7. When quit_app is
    // called after an exit was already requested, it ends the process with 0, not the earlier 3.
    const Case cases[] = {
        {"the loop ends", 7,
         [](testing::DesktopApp& d) {
             d.shell->ends_before_ready = 7;
             run(d.app);
         }},
        {"quit after the loop ended", 0,
         [](testing::DesktopApp& d) {
             d.shell->request_exit(3);
             quit_app(d.app);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the child an exit handler would end with 99, and returning from `end` ends with 98
        // after printing "still running". The stderr pattern allows only "icon removed", so either
        // path fails the match.
        EXPECT_EXIT(
            {
                testing::DesktopApp d;
                d.tray->create(kTrayIconId, std::nullopt, {}, {});
                d.tray->on_remove = [] { std::fputs("icon removed\n", stderr); };
                std::atexit([] { std::_Exit(99); });
                c.end(d);
                std::fputs("still running\n", stderr);
                std::_Exit(98);
            },
            ::testing::ExitedWithCode(c.code), "^icon removed\n$");
    }
}

// The wizard opens whenever setup is not done. The start-up notice appears only for a set-up start
// where no argument, the program path included, is exactly "--startup". Variants differing in
// case, with "=1" or with a leading space do not count.
TEST(StartupNotice, WizardWhileNotSetUpAndTheNoticeOnlyForASetUpStartByHand) {
    struct Case {
        bool setup_done;
        std::vector<std::string> arguments;
        bool wizard;
        bool notice;
    };
    const Case cases[] = {
        {false, {"/opt/qvn/qvn"}, true, false},
        {false, {"/opt/qvn/qvn", "--startup"}, true, false},
        {true, {"/opt/qvn/qvn", "--startup"}, false, false},
        {true, {"--startup"}, false, false},  // the program path counts too
        {true, {"/opt/qvn/qvn"}, false, true},
        {true, {"/opt/qvn/qvn", "--Startup", "--startup=1", " --startup"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + (c.setup_done ? " set up" : ""));
        // An empty TestBody makes the fixture constructible inside a plain TEST, giving each case
        // fresh folders and fakes.
        struct Run : Startup {
            void TestBody() override {}
        } run;
        run.write_settings(c.setup_done, 1);
        run.app->arguments = c.arguments;
        EXPECT_EQ(setup_app(run.app, run.steps), std::nullopt);
        EXPECT_EQ(run.called("spawn_open_wizard"), c.wizard);
        EXPECT_EQ(run.called("thread announce_startup"), c.notice);
    }
}

// An absent or zero first-run time is replaced with the clock, and a clock before 1970 stores 0.
// The rating check runs once the stored time is at least 14 days old: 14 × 86 400 = 1 209 600 s,
// so a time 1 209 599 s old does not qualify. A time in the future is kept and never triggers it.
TEST(StartupFirstRun, RecordsTheFirstRunOrChecksForTheRatingPromptAfter14Days) {
    const std::int64_t now = 1'750'000'000;
    struct Case {
        std::int64_t clock;
        std::optional<std::uint64_t> first_run_at;  // none: absent from settings.json
        std::uint64_t saved_first_run_at;
        bool rating_check;
    };
    const Case cases[] = {
        {now, std::nullopt, now, false},
        {now, 0, now, false},
        {now, now - 14 * kDay + 1, now - 14 * kDay + 1, false},
        {now, now - 14 * kDay, now - 14 * kDay, true},
        {now, now - 400 * kDay, now - 400 * kDay, true},
        {now, now + 60, now + 60, false},      // in the future
        {-5, std::nullopt, 0, false},          // a clock before 1970 stores 0
        {-5, 100, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.clock) + " / " +
                     (c.first_run_at ? std::to_string(*c.first_run_at) : "absent"));
        struct Run : Startup {
            void TestBody() override {}
        } run;
        run.write_settings(true, c.first_run_at);
        run.d.clock->set_unix(c.clock);
        EXPECT_EQ(setup_app(run.app, run.steps), std::nullopt);
        EXPECT_EQ(run.app->state.first_run_at(), c.saved_first_run_at);
        const auto saved = run.saved_settings();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->first_run_at.value_or(0), c.saved_first_run_at);
        EXPECT_EQ(run.called("spawn_feedback_prompt"), c.rating_check);
    }
}

// With no settings file, one is written with the fake clock's time, 1 750 000 000, and setup_done
// false, and the wizard is opened.
TEST(StartupFirstRun, MissingSettingsFileIsWrittenWithTheFirstRunTime) {
    struct Run : Startup {
        void TestBody() override {}
    } run;
    EXPECT_EQ(setup_app(run.app, run.steps), std::nullopt);
    const auto saved = run.saved_settings();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->first_run_at, std::optional<std::uint64_t>(1'750'000'000));
    EXPECT_EQ(saved->setup_done, std::optional<bool>(false));
    EXPECT_TRUE(run.called("spawn_open_wizard"));
}

// The radius is 8 only when the main window exists and the screen is composited. It stays at its
// unset 0 until setup_app runs.
TEST(StartupCorners, RadiusIsEightOnlyWhenMainIsOnACompositedScreenWithAlpha) {
    struct Case {
        bool main_exists;
        bool composited;
        std::uint32_t radius;
    };
    for (const auto& c : {Case{true, true, 8}, Case{true, false, 0}, Case{false, true, 0}}) {
        struct Run : Startup {
            void TestBody() override {}
        } run;
        if (c.main_exists) run.d.shell->create_window(main_window_config());
        run.d.shell->composited = c.composited;
        EXPECT_EQ(corner_radius(*run.app), 0u);  // unset
        EXPECT_EQ(setup_app(run.app, run.steps), std::nullopt);
        EXPECT_EQ(corner_radius(*run.app), c.radius);
    }
}

// ---- what the running instance shows -------------------------------------------------------

// Runs the notice's main-thread jobs and clicks the one notice shown; the section it opened.
std::string click_only_notice(testing::DesktopApp& d) {
    d.run_jobs();
    EXPECT_EQ(d.notifier->count(), 1u);
    d.shell->clear_log();
    EXPECT_TRUE(d.notifier->click(0));
    const auto events = d.shell->events();
    return events.empty() ? "" : events.back().payload.get<std::string>();
}

// With the wizard open it is shown and focused while the main window stays hidden; otherwise the
// main window is shown. Either way the single notice leads to "overview".
TEST(RunningInstance, HandOverBringsTheWizardElseTheSettingsWindowForward) {
    for (const bool wizard_open : {true, false}) {
        SCOPED_TRACE(wizard_open ? "wizard open" : "no wizard");
        testing::DesktopApp d;
        d.shell->create_window(main_window_config());
        if (wizard_open) d.shell->create_window(wizard_window_config());
        bring_instance_forward(d.app);
        EXPECT_EQ(d.shell->window("main")->visible, !wizard_open);
        if (wizard_open) {
            EXPECT_TRUE(d.shell->window("wizard")->visible);
            EXPECT_TRUE(d.shell->window("wizard")->focused);
        }
        EXPECT_EQ(click_only_notice(d), "overview");
        EXPECT_EQ(d.notifier->bodies(), std::vector<std::string>{"Quorvane is already running."});
    }
}

TEST(RunningInstance, StartUpNoticeNamesTheAnswerKeysOrAsksForNewOnes) {
    for (const bool held_elsewhere : {false, true}) {
        SCOPED_TRACE(held_elsewhere ? "held by another app" : "registered");
        testing::DesktopApp d;
        d.shell->create_window(main_window_config());
        if (held_elsewhere) d.hotkeys->held_elsewhere.push_back({.ctrl = true, .code = "Enter"});
        register_hotkeys(d.app);
        // The notice runs on its own thread and is joined only after the fake clock has moved 700
        // ms. The notice then leads to "hotkeys", and its text asks for a new key when another app
        // holds the answer key.
        std::thread notice(announce_startup, d.app);
        d.advance(700ms);
        notice.join();
        EXPECT_TRUE(d.shell->window("main")->visible);
        EXPECT_EQ(click_only_notice(d), "hotkeys");
        EXPECT_EQ(d.notifier->bodies(),
                  std::vector<std::string>{
                      held_elsewhere ? "Quorvane is online, but another app is using its answer "
                                       "key. Open Settings to pick a new one."
                                     : "Quorvane is online. Press Ctrl + Enter to get answers."});
    }
}

} // namespace
} // namespace qvn
