/*
 * Checks how the two global hotkeys, answer and switch-model, are registered, changed and acted
 * on, using a DesktopApp whose fake grabber can pretend chosen chords are held by other apps.
 * register_hotkeys records a success flag per binding in the app state. apply_hotkey validates a
 * new combo, stores and saves it, re-registers, and rolls back when the grabber refuses. Presses
 * reach on_hotkey through the installed handler, which starts the answer worker, nudges an
 * unfinished setup wizard, or cycles the connected AIs.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "app.h"
#include "global_hotkeys.h"
#include "support/desktop_app.h"

namespace qvn {
namespace {

using testing::DesktopApp;

// key_index must know the key name, since its result is dereferenced unchecked.
Combo combo(bool ctrl, bool alt, bool shift, bool meta, std::string_view key) {
    return Combo{ctrl, alt, shift, meta, *key_index(key)};
}

// The defaults are Ctrl+Enter for answer and Ctrl+M for switch-model, as the cases below rely on;
// Alt+Q is a free spare.
const Combo kCtrlEnter = combo(true, false, false, false, "Enter");
const Combo kCtrlM = combo(true, false, false, false, "KeyM");
const Combo kAltQ = combo(false, true, false, false, "KeyQ");

// Reads the saved settings as raw text; a missing file yields an empty string.
std::string settings_file(const DesktopApp& d) {
    std::ifstream in(*d.app->dirs.roaming / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Flags are ordered answer then switch-model. With Ctrl+Enter held elsewhere, only Ctrl+M takes
// hold, giving false, true, and the grabber holds that single chord.
TEST(RegisterHotkeys, RegistersBothBindingsAndRecordsWhichTookHold) {
    DesktopApp d;
    d.hotkeys->held_elsewhere = {hotkey_chord(kCtrlEnter)};
    EXPECT_EQ(register_hotkeys(d.app), (HotkeyFlags{false, true}));
    EXPECT_EQ(d.app->state.hotkeys_registered(), (HotkeyFlags{false, true}));
    EXPECT_EQ(d.hotkeys->registered(), (std::vector<HotkeyChord>{{true, false, false, false, "KeyM"}}));

    // Registering again first drops what this program holds.
    d.hotkeys->held_elsewhere.clear();
    // Both now register, and the grabber holds exactly two chords, not three, since the earlier
    // Ctrl+M was released first.
    EXPECT_EQ(register_hotkeys(d.app), (HotkeyFlags{true, true}));
    EXPECT_EQ(d.hotkeys->registered().size(), 2u);
}

// With no grabber, both flags are false rather than an error.
TEST(RegisterHotkeys, WithoutAGrabberNothingRegisters) {
    DesktopApp d;
    d.app->hotkeys = nullptr;
    EXPECT_EQ(register_hotkeys(d.app), (HotkeyFlags{false, false}));
}

// One row of the table of apply_hotkey cases.
struct ApplyCase {
    // Case name, also used as the parameterised test's suffix.
    const char* name;
    std::string_view id;
    Combo combo;
    std::vector<Combo> held_at_start;    // by another app when the bindings were first registered
    std::vector<Combo> held_at_apply;    // by another app during the call
    std::optional<std::string> message;  // none: success
    // Bindings expected in state after the call; these are the defaults whenever the change is
    // refused or rolled back.
    Bindings bindings_after;
    // Whether settings.json exists afterwards, which in these cases happens only when a new
    // combination is kept.
    bool saved;
    bool registered_again;  // the grabber was asked again
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ApplyHotkey : public ::testing::TestWithParam<ApplyCase> {};

// Each case registers the defaults with held_at_start refused, then swaps in held_at_apply so the
// call sees a different set of busy chords.
TEST_P(ApplyHotkey, ChecksStoresRegistersAndRollsBack) {
    const ApplyCase& c = GetParam();
    DesktopApp d;
    // The tray must exist, since a successful re-register is expected to update its tooltip.
    ASSERT_FALSE(create_tray_icon(d.app));
    const auto hold = [&](const std::vector<Combo>& combos) {
        d.hotkeys->held_elsewhere.clear();
        for (const auto& k : combos) d.hotkeys->held_elsewhere.push_back(hotkey_chord(k));
    };
    hold(c.held_at_start);
    register_hotkeys(d.app);
    hold(c.held_at_apply);
    // Counting calls here separates the apply's own registering from the setup's.
    const int calls_before = d.hotkeys->register_calls();

    EXPECT_EQ(apply_hotkey(d.app, c.id, c.combo), c.message);
    EXPECT_EQ(d.app->state.hotkey_bindings(), c.bindings_after);
    EXPECT_EQ(std::filesystem::exists(*d.app->dirs.roaming / "settings.json"), c.saved);
    EXPECT_EQ(d.hotkeys->register_calls() > calls_before, c.registered_again);
    // Whatever happened, the flags describe the bindings now held.
    const auto flags = d.app->state.hotkeys_registered();
    // Flags are only compared when the grabber was asked again; otherwise they still reflect the
    // setup registration.
    if (c.registered_again) {
        const auto held = d.hotkeys->registered();
        const auto holds = [&](const Combo& k) {
            return std::find(held.begin(), held.end(), hotkey_chord(k)) != held.end();
        };
        EXPECT_EQ(flags.answer, holds(c.bindings_after.answer));
        EXPECT_EQ(flags.switch_model, holds(c.bindings_after.switch_model));
    }
    // A successful apply that re-registered must leave the tray showing Ready.
    if (!c.message && c.registered_again) {
        EXPECT_EQ(d.tray->tooltip(), "QVN | Ready") << "the tray shows the new state";
    }
}

const Bindings kDefaults = default_bindings();

// Checks run in order: a key besides modifiers, a modifier other than Shift, a known id, then no
// clash with the other binding. An unchanged combo that is already registered does nothing, while
// one that failed before is retried without saving. A new combo is saved only if the grabber
// accepts it; otherwise the defaults come back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyHotkey,
    ::testing::Values(
        ApplyCase{"only_modifiers", "answer", combo(true, false, false, false, "ControlLeft"), {}, {},
                  "Add a normal key, not just modifiers.", kDefaults, false, false},
        ApplyCase{"shift_alone", "answer", combo(false, false, true, false, "KeyA"), {}, {},
                  "Hold Ctrl, Alt or Win as well.", kDefaults, false, false},
        ApplyCase{"unknown_id", "history", kAltQ, {}, {}, "Unknown hotkey.", kDefaults, false, false},
        ApplyCase{"other_binding", "answer", kCtrlM, {}, {}, "QVN's other hotkey already uses that combination.",
                  kDefaults, false, false},
        ApplyCase{"other_binding_switch", "switch-model", kCtrlEnter, {}, {},
                  "QVN's other hotkey already uses that combination.", kDefaults, false, false},
        ApplyCase{"same_and_registered", "answer", kCtrlEnter, {}, {}, std::nullopt, kDefaults, false, false},
        // The same combination that did not register: tried again (it is free by now).
        ApplyCase{"same_not_registered_now_free", "answer", kCtrlEnter, {kCtrlEnter}, {}, std::nullopt, kDefaults,
                  false, true},
        ApplyCase{"same_not_registered_still_held", "answer", kCtrlEnter, {kCtrlEnter}, {kCtrlEnter},
                  "Another app is already using that combination.", kDefaults, false, true},
        ApplyCase{"new_and_free", "switch-model", kAltQ, {}, {}, std::nullopt, Bindings{kCtrlEnter, kAltQ}, true,
                  true},
        ApplyCase{"new_but_held", "answer", kAltQ, {}, {kAltQ}, "Another app is already using that combination.",
                  kDefaults, false, true}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.name); });

// After Alt+Q is saved for answer, a refused Ctrl+Alt+F5 rolls back to Alt+Q rather than the
// defaults. Alt+Q is re-registered, so both flags are true and a press on it is handled again.
TEST(ApplyHotkeyResult, NewCombinationIsSavedAndTheOldBindingIsBackAfterARollBack) {
    DesktopApp d;
    register_hotkeys(d.app);
    ASSERT_FALSE(apply_hotkey(d.app, "answer", kAltQ));
    EXPECT_NE(settings_file(d).find("\"code\": \"KeyQ\""), std::string::npos);

    d.hotkeys->held_elsewhere = {hotkey_chord(combo(true, true, false, false, "F5"))};
    EXPECT_EQ(apply_hotkey(d.app, "answer", combo(true, true, false, false, "F5")),
              "Another app is already using that combination.");
    EXPECT_EQ(d.app->state.hotkey_bindings().answer, kAltQ);
    EXPECT_EQ(d.app->state.hotkeys_registered(), (HotkeyFlags{true, true}));
    EXPECT_TRUE(d.hotkeys->press(hotkey_chord(kAltQ))) << "the old binding works again";
}

// The answer worker of these tests: counts starts and runs until released.
struct HeldWorker {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool released = false;

    void install(const AppHandle& app) {
        // Each start is counted and announced, then the worker blocks until released. The lock's
        // scope ends before end_answer, so busy state is cleared without holding mu.
        app->answer_worker = [this](const AppHandle& a) {
            {
                std::unique_lock lock(mu);
                ++started;
                cv.notify_all();
                cv.wait(lock, [&] { return released; });
            }
            a->state.end_answer();
        };
    }
    // Once released, every later start passes straight through, which the out-of-view test relies
    // on.
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    int count() {
        std::lock_guard lock(mu);
        return started;
    }
};

// Every test starts with the worker installed before the handler, a tray, and both default hotkeys
// registered. TearDown releases the worker and waits until no answer is busy, so no worker thread
// outlives the app.
class OnHotkey : public ::testing::Test {
protected:
    DesktopApp d;
    HeldWorker worker;
    void SetUp() override {
        worker.install(d.app);
        install_hotkey_handler(d.app);
        ASSERT_FALSE(create_tray_icon(d.app));
        ASSERT_EQ(register_hotkeys(d.app), (HotkeyFlags{true, true}));
    }
    void TearDown() override {
        worker.release();
        testing::wait_until([&] { return !d.app->state.answer_busy.load(); });
    }
    void press_answer() { ASSERT_TRUE(d.hotkeys->press(hotkey_chord(kCtrlEnter))); }
    void press_switch() { ASSERT_TRUE(d.hotkeys->press(hotkey_chord(kCtrlM))); }
    // Notices are posted to the shell, so posted tasks run before the bodies are read.
    std::vector<std::string> notices() {
        d.shell->run_posted();
        return d.notifier->bodies();
    }
    // Creates a window labelled wizard with the chosen visibility and minimised state.
    void open_wizard_window(bool visible, bool minimized) {
        WindowConfig config;
        config.label = "wizard";
        config.visible = visible;
        d.shell->create_window(config);
        d.shell->set_minimized("wizard", minimized);
    }
};

// The second press arrives while the first answer is busy and is dropped: one start, one tooltip
// change, no notice.
TEST_F(OnHotkey, TwoQuickAnswerPressesStartOneAnswer) {
    d.app->state.store_setup_done(true);
    press_answer();
    press_answer();
    ASSERT_TRUE(testing::wait_until([&] { return worker.count() == 1; }));
    EXPECT_TRUE(d.app->state.answer_busy.load());
    EXPECT_EQ(d.tray->tooltip(), "QVN | Processing...");
    EXPECT_EQ(d.tray->tooltips().size(), 1u) << "the second press changed nothing";
    EXPECT_TRUE(notices().empty()) << "and said nothing";

    worker.release();
    ASSERT_TRUE(testing::wait_until([&] { return !d.app->state.answer_busy.load(); }));
    // After end_answer clears busy, a new press starts a second answer.
    press_answer();
    EXPECT_TRUE(testing::wait_until([&] { return worker.count() == 2; }))
        << "once the answer ended, the next press starts another";
}

// Key releases and chords that are not bound start nothing and change neither the tray nor the
// notices.
TEST_F(OnHotkey, KeyUpAndOtherCombinationsDoNothing) {
    d.app->state.store_setup_done(true);
    on_hotkey(d.app, hotkey_chord(kCtrlEnter), KeyState::Released);
    on_hotkey(d.app, hotkey_chord(kAltQ), KeyState::Pressed);
    EXPECT_FALSE(d.app->state.answer_busy.load());
    EXPECT_TRUE(d.tray->tooltips().empty());
    EXPECT_TRUE(notices().empty());
}

// setup_done is left false, so with the wizard visible and not minimised, each press shows the
// notice and sends a nudge event with a null payload to the wizard, and no answer starts.
TEST_F(OnHotkey, BeforeSetupTheWizardInViewIsNudgedAtEveryPress) {
    open_wizard_window(true, false);
    press_answer();
    press_answer();
    EXPECT_FALSE(d.app->state.answer_busy.load());
    EXPECT_EQ(worker.count(), 0);
    EXPECT_EQ(notices(), (std::vector<std::string>{"Let's complete the setup first!", "Let's complete the setup first!"}));
    const auto events = d.shell->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "wizard");
    EXPECT_EQ(events[0].name, "qvn://nudge");
    EXPECT_TRUE(events[0].payload.is_null());
}

// A failed minimised query counts as in view, so the press still nudges.
TEST_F(OnHotkey, BeforeSetupAWizardWhoseMinimisedStateCannotBeReadCountsAsInView) {
    open_wizard_window(true, false);
    d.shell->minimized_query_fails = true;
    press_answer();
    EXPECT_FALSE(d.app->state.answer_busy.load());
    EXPECT_EQ(notices(), (std::vector<std::string>{"Let's complete the setup first!"}));
}

// With the wizard minimised, hidden, closed, or every shell query failing, the press starts an
// answer and sends no nudge. The worker is released up front so each answer ends at once.
TEST_F(OnHotkey, BeforeSetupAWizardOutOfViewDoesNotStopTheAnswer) {
    struct Case {
        const char* name;
        bool exists, visible, minimized, queries_work;
    };
    worker.release();  // each answer ends at once
    int answers = 0;
    for (const Case c : {Case{"minimised", true, true, true, true}, Case{"hidden", true, false, false, true},
                         Case{"closed", false, false, false, true}, Case{"queries fail", true, true, false, false}}) {
        SCOPED_TRACE(c.name);
        if (c.exists) open_wizard_window(c.visible, c.minimized);
        d.shell->queries_succeed = c.queries_work;
        press_answer();
        EXPECT_TRUE(testing::wait_until([&] { return worker.count() == answers + 1; }));
        ++answers;
        EXPECT_TRUE(d.shell->events().empty());
        ASSERT_TRUE(testing::wait_until([&] { return !d.app->state.answer_busy.load(); }));
        // The wizard is destroyed and queries reset so the next case starts clean.
        d.shell->destroy("wizard");
        d.shell->clear_log();
        d.shell->queries_succeed = true;
    }
    EXPECT_TRUE(notices().empty());
}

// From the last of three AIs, the switch wraps to the first. Each switch becomes the preferred AI,
// is announced in a notice, rebuilds the tray menu and saves the model.
TEST_F(OnHotkey, SwitchCyclesTheConnectedAisAndSaysWhich) {
    d.app->state.replace_connected_ais({{"claude", "Claude"}, {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"}});
    d.app->state.select_ready_model("gemini");
    press_switch();
    EXPECT_EQ(d.app->state.selected_ai_label()->id, "claude") << "wraps from the last to the first";
    EXPECT_EQ(d.app->state.preferred_ai(), "claude");
    press_switch();
    EXPECT_EQ(d.app->state.selected_ai_label()->id, "chatgpt");
    EXPECT_EQ(notices(), (std::vector<std::string>{"Switched to Claude", "Switched to ChatGPT"}));
    EXPECT_EQ(d.tray->menu(), build_tray_menu(d.app));
    EXPECT_NE(settings_file(d).find("\"model\": \"chatgpt\""), std::string::npos);
    EXPECT_FALSE(d.app->state.answer_busy.load()) << "switching starts no answer";
}

// With no connected AI, the switch shows the error picture and a notice with no click action, and
// writes no settings.
TEST_F(OnHotkey, SwitchWithoutAnyAiShowsTheErrorAndSaysSo) {
    press_switch();
    EXPECT_EQ(*d.tray->image(), DesktopApp::picture(tray_picture_png(TrayPicture::Error)));
    EXPECT_EQ(notices(), (std::vector<std::string>{"No AI connected yet. Open Settings to set one up."}));
    EXPECT_FALSE(std::filesystem::exists(*d.app->dirs.roaming / "settings.json"));
    const auto shown = d.notifier->shown();
    EXPECT_FALSE(shown[0].has_click_handler) << "a notice without an action";
}

} // namespace
} // namespace qvn
