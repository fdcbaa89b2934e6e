#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.h"
#include "state.h"
#include "support/desktop_app.h"
#include "support/wait.h"
#include "commands/bodies.h"
#include "window.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// An app on the fake shell whose helper threads sleep on a clock of their own (returning at
// once), so the window rules' virtual clock moves only when a test advances it.
// Sleeps return at once and only move a clock of their own. The helper threads own the sleeper
// through the app handle, so its clock outlives a test that ends while one still runs.
class InstantSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::milliseconds d) override { clock.advance(d); }
    fakes::FakeClock clock;
};

struct WindowFixture : ::testing::Test {
    testing::DesktopApp t;
    std::shared_ptr<InstantSleeper> sleeper = std::make_shared<InstantSleeper>();
    fakes::FakeClock& sleep_clock = sleeper->clock;
    fakes::FakeShell& shell = *t.shell;

    WindowFixture() { t.app->sleeper = sleeper; }

    // Runs the main-thread steps posted so far (the repaint's steps are posted), then looks.
    bool logged(const std::string& line) {
        shell.run_posted();
        const auto log = shell.log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    long count(const std::string& line) {
        const auto log = shell.log();
        return std::count(log.begin(), log.end(), line);
    }
};

TEST_F(WindowFixture, ShowMainUnminimisesShowsFocusesThenRepaintsOnce) {
    show_main(t.app);  // no window: nothing
    EXPECT_TRUE(shell.log().empty());

    shell.create_window(main_window_config());
    shell.set_minimized("main", true);
    shell.clear_log();
    show_main(t.app);
    const auto log = shell.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
              (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
    // The repaint: one pixel taller after 220 ms, back after 48 ms more.
    ASSERT_TRUE(testing::wait_until([&] { return logged("size 900x660px main"); }));
    EXPECT_EQ(count("size 900x661px main"), 1);
    EXPECT_EQ(sleep_clock.elapsed(), 268ms);

    show_main(t.app);  // a later show repaints no more
    show_main(t.app);
    EXPECT_EQ(count("size 900x661px main"), 1);
}

TEST_F(WindowFixture, RepaintSkipsMinimisedAndUnknownWindowsAndComesBackAfterForget) {
    shell.create_window(wizard_window_config());
    shell.set_minimized("wizard", true);
    first_show_repaint(t.app, "wizard");
    first_show_repaint(t.app, "wizard");
    auto other = main_window_config();
    other.label = "other";
    shell.create_window(other);
    first_show_repaint(t.app, "other");  // not one of the four windows
    // A repaint that does run, started after the others.
    shell.create_window(details_window_config());
    first_show_repaint(t.app, "details");
    ASSERT_TRUE(testing::wait_until([&] { return logged("size 460x420px details"); }));
    for (const auto& line : shell.log()) {
        EXPECT_FALSE(line.starts_with("size") && !line.ends_with(" details")) << line;
    }

    // The skipped repaint has looked at the minimised wizard before it is restored.
    ASSERT_TRUE(testing::wait_until([&] {
        shell.run_posted();
        const auto q = shell.queries();
        return std::find(q.begin(), q.end(), "is_minimized wizard") != q.end();
    }));

    // Forgotten (the window was destroyed and made again): the next show repaints again.
    forget_first_show(t.app, "wizard");
    shell.set_minimized("wizard", false);
    first_show_repaint(t.app, "wizard");
    ASSERT_TRUE(testing::wait_until([&] { return logged("size 720x604px wizard"); }));
    EXPECT_EQ(count("size 720x605px wizard"), 1);
}

// The details page sizes its window (fit_details) while the first-show repaint holds its extra
// pixel: giving the pixel back must not undo the page's size. Under load the page's size came
// within those 48 ms and the window went back to the size it was created with.
TEST_F(WindowFixture, ASizeThePageAsksForDuringTheRepaintStays) {
    shell.create_window(details_window_config());
    first_show_repaint(t.app, "details");
    ASSERT_TRUE(testing::wait_until([&] { return shell.pending_posts() > 0; }));
    ASSERT_TRUE(shell.run_next_posted());  // the step that grows the window
    ASSERT_TRUE(count("size 460x421px details") == 1);
    // The repaint now waits to give the pixel back; the page's size comes first.
    ASSERT_TRUE(testing::wait_until([&] { return shell.pending_posts() > 0; }));
    EXPECT_TRUE(commands::fit_details(t.app, 600).has_value());
    shell.run_posted();
    EXPECT_EQ(count("size 460x420px details"), 0) << "the pixel was given back over the page's size";
    EXPECT_EQ(shell.inner_size("details")->height, 600u);

    // Without a size from the page the pixel is given back.
    forget_first_show(t.app, "details");
    first_show_repaint(t.app, "details");
    ASSERT_TRUE(testing::wait_until([&] { return logged("size 460x601px details") && logged("size 460x600px details"); }));
    EXPECT_EQ(shell.inner_size("details")->height, 600u);
}

TEST_F(WindowFixture, NavigateMainShowsAndSendsTheSectionOnlyWhenMainExists) {
    navigate_main(t.app, "hotkeys");
    EXPECT_TRUE(shell.events().empty());
    shell.create_window(main_window_config());
    on_toast_open_page(t.app, "account");
    EXPECT_TRUE(shell.window("main")->visible);
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "qvn://navigate");
    EXPECT_FALSE(shell.events()[0].target.has_value());
    EXPECT_EQ(shell.events()[0].payload, "account");
}

TEST_F(WindowFixture, AnyWindowVisibleSkipsHiddenMinimisedAndUnanswered) {
    EXPECT_FALSE(any_window_visible(t.app));
    shell.create_window(main_window_config());   // hidden
    shell.create_window(prompt_window_config());
    shell.show("prompt");
    shell.set_minimized("prompt", true);
    EXPECT_FALSE(any_window_visible(t.app));     // the only shown window is minimised
    shell.set_minimized("prompt", false);
    EXPECT_TRUE(any_window_visible(t.app));
    const std::string_view only_main[] = {"main"};
    EXPECT_FALSE(any_window_visible(t.app, only_main));
    shell.queries_succeed = false;
    EXPECT_FALSE(any_window_visible(t.app));
}

TEST_F(WindowFixture, FallBackShowActsOnlyOnAWindowStillHidden) {
    struct Case {
        DeferredShow variant;
        WindowConfig config;
        bool focused;
    };
    const Case cases[] = {
        {DeferredShow::Wizard, wizard_window_config(), true},
        {DeferredShow::Details, details_window_config(), true},
        {DeferredShow::Prompt, prompt_window_config(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.label);
        const auto label = c.config.label;
        shell.create_window(c.config, deferred_show(t.app, c.variant));
        const auto before = sleep_clock.elapsed();
        shell.fire_window_event(label, WindowEventKind::PageLoadStarted);
        // The fall-back shows the window, then focuses it (a separate step): wait for both.
        ASSERT_TRUE(testing::wait_until([&] {
            const auto w = shell.window(label);
            return w && w->visible && (!c.focused || w->focused);
        }));
        EXPECT_GE(sleep_clock.elapsed() - before, 1200ms);

        // Already visible: the next page load's fall-back does nothing.
        shell.clear_log();
        shell.fire_window_event(label, WindowEventKind::PageLoadFinished);
        ASSERT_TRUE(testing::wait_until([&] { return sleep_clock.elapsed() - before >= 2400ms; }));
        EXPECT_EQ(count("show " + label), 0);
        EXPECT_EQ(shell.window(label)->focused, c.focused);
    }
}

// ---- window events ---------------------------------------------------------------------------

struct WindowEvents : WindowFixture {
    WindowEvents() {
        ShellHandlers handlers;
        handlers.window_event = [this](const std::string& label, WindowEvent& e) {
            on_window_event(t.app, label, e);
        };
        shell.set_handlers(handlers);
    }

    // A details window revealed now (as its page does once laid out).
    void open_revealed_details() {
        t.app->state.store_last_answer("B");
        open_details(t.app);
        ASSERT_TRUE(shell.window_exists("details"));
        reveal_details(t.app);
    }
    bool details_open_after_focus_loss() {
        shell.fire_window_event("details", WindowEventKind::FocusLost);
        shell.run_posted();  // the close request is posted
        return shell.window_exists("details");
    }
};

TEST_F(WindowEvents, DetailsClosesOnFocusLossFrom300MsAfterItsFirstReveal) {
    open_revealed_details();
    t.clock->advance(299ms);
    EXPECT_TRUE(details_open_after_focus_loss());
    t.clock->advance(1ms);
    EXPECT_FALSE(details_open_after_focus_loss());

    // Made again for the next answer: the grace starts again with its own first reveal.
    open_revealed_details();
    t.clock->advance(100ms);
    EXPECT_TRUE(details_open_after_focus_loss());
}

TEST_F(WindowEvents, DetailsRevealedAgainKeepsItsFirstRevealTime) {
    open_revealed_details();
    t.clock->advance(250ms);
    open_details(t.app);  // a new answer while it is open
    EXPECT_EQ(shell.events().back().name, "qvn://detail");
    EXPECT_EQ(shell.events().back().target, std::optional<std::string>("details"));
    t.clock->advance(60ms);
    EXPECT_FALSE(details_open_after_focus_loss());
}

TEST_F(WindowEvents, DetailsFocusLossBeforeAnyRevealAndWithoutAnAnswerDoNothing) {
    open_details(t.app);  // no last answer: no window
    EXPECT_FALSE(shell.window_exists("details"));
    t.app->state.store_last_answer("C");
    open_details(t.app);  // created hidden; the page has not shown it yet
    t.clock->advance(5s);
    EXPECT_TRUE(details_open_after_focus_loss());
}

TEST_F(WindowEvents, ClosingMainHidesItAndRegistersTheHotkeysAgain) {
    shell.create_window(main_window_config());
    show_main(t.app);
    const int before = t.hotkeys->register_calls();
    const auto event = shell.fire_window_event("main", WindowEventKind::CloseRequested);
    EXPECT_TRUE(event.close_prevented);
    ASSERT_TRUE(shell.window_exists("main"));
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_EQ(t.hotkeys->register_calls(), before + 2);  // both bindings
    EXPECT_TRUE(t.app->state.hotkeys_registered().answer);
}

TEST_F(WindowEvents, FinishingTheSetupThroughThePageThenClosingTheWizardNotifiesOnce) {
    t.app->state.replace_connected_ais({{"codex", "ChatGPT"}, {"claude", "Claude"}});
    t.app->state.select_ready_model("claude");
    shell.create_window(wizard_window_config());
    // The page's finish: complete, announce.
    EXPECT_TRUE(complete_setup(t.app));
    announce_ready(t.app);
    // Then the user closes the wizard: the setup is already done, nothing is owed.
    shell.fire_window_event("wizard", WindowEventKind::CloseRequested);
    EXPECT_FALSE(shell.window_exists("wizard"));
    EXPECT_FALSE(complete_setup(t.app));
    shell.run_posted();
    EXPECT_EQ(t.notifier->bodies(),
              std::vector<std::string>{"Ready. Press Ctrl+Enter over any question."});
    // The first connected AI became the choice, and the settings were saved with it.
    EXPECT_EQ(t.app->state.selected_ai_label()->id, "codex");
    EXPECT_EQ(t.app->state.preferred_ai(), std::optional<std::string>("codex"));
    const auto saved = parse_settings(*read_file_bytes(*settings_path(t.app)));
    EXPECT_EQ(saved->setup_done, std::optional<bool>(true));
    EXPECT_EQ(saved->model, std::optional<std::string>("codex"));
}

TEST_F(WindowEvents, ClosingTheWizardFinishesTheSetupWithoutTouchingAMissingAi) {
    t.app->state.store_preferred_ai("gemini");
    shell.create_window(wizard_window_config());
    const int hotkey_calls = t.hotkeys->register_calls();
    shell.fire_window_event("wizard", WindowEventKind::CloseRequested);
    shell.run_posted();
    EXPECT_TRUE(t.app->state.is_setup_done());
    EXPECT_EQ(t.app->state.preferred_ai(), std::optional<std::string>("gemini"));
    EXPECT_EQ(t.notifier->bodies(),
              std::vector<std::string>{"Ready. Press Ctrl+Enter over any question."});
    // A hotkey picker left recording in the wizard does not leave the hotkeys dead.
    EXPECT_GT(t.hotkeys->register_calls(), hotkey_calls);
}

TEST_F(WindowEvents, AWindowThatLeftHotkeyCaptureOnRegistersAgainWhenItGoesAway) {
    shell.create_window(prompt_window_config());
    shell.create_window(details_window_config());
    note_hotkey_capture(t.app, "prompt", true);
    const int before = t.hotkeys->register_calls();
    shell.destroy("details");  // never captured: nothing
    EXPECT_EQ(t.hotkeys->register_calls(), before);
    shell.destroy("prompt");
    EXPECT_EQ(t.hotkeys->register_calls(), before + 2);
    // Capture turned off again by its page: closing registers nothing more.
    shell.create_window(prompt_window_config());
    note_hotkey_capture(t.app, "prompt", true);
    note_hotkey_capture(t.app, "prompt", false);
    shell.destroy("prompt");
    EXPECT_EQ(t.hotkeys->register_calls(), before + 2);
}

} // namespace
} // namespace qvn
