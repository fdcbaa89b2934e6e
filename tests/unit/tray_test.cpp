/*
 * Tests the tray icon module against a fake desktop: how the menu is built, what each menu item
 * does, the order of precedence for the idle tooltip, and the status pictures with their timed
 * animation and timed return to idle. Each test builds a DesktopApp whose fake tray records every
 * menu, image and tooltip it is given, and whose fake shell queues jobs posted to the main thread.
 * create_tray_icon gives no value on success and the error text otherwise. Virtual time moves with
 * advance, and posted jobs run only when run_jobs or run_posted is called, so every timer can be
 * checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app.h"
#include "support/desktop_app.h"
#include "support/sealed_fixture.h"
#include "tray.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using Kind = TrayMenuItem::Kind;
using testing::DesktopApp;

// Builds one menu item that is enabled, unchecked and childless unless told otherwise, so expected
// menus spell out only what differs from that.
TrayMenuItem entry(Kind kind, std::string id, std::string text, bool enabled = true, bool checked = false,
                   std::vector<TrayMenuItem> children = {}) {
    return TrayMenuItem{kind, std::move(id), std::move(text), enabled, checked, std::move(children)};
}

// The four answer-mode check items in menu order, each with an id of "mode:" plus the bare mode
// name. Only the item whose bare name equals ticked is checked, so a name that matches none leaves
// all four unchecked.
std::vector<TrayMenuItem> mode_items(const std::string& ticked) {
    std::vector<TrayMenuItem> out;
    for (auto [id, text] : {std::pair{"letter-only", "Letter Only"}, std::pair{"choice", "Choice"},
                            std::pair{"short", "Short Explanation"}, std::pair{"detailed", "Detailed"}}) {
        // ticked is a std::string and id a C string, so == compares their text, not their
        // addresses.
        out.push_back(entry(Kind::Check, std::string("mode:") + id, text, true, ticked == id));
    }
    return out;
}

// The whole expected top-level menu. Separators and submenus carry empty ids, History is built
// disabled, and ais fills the AI submenu unchanged.
TrayMenu expected_menu(const std::string& mode, std::vector<TrayMenuItem> ais) {
    return {
        entry(Kind::Item, "settings", "⚙️  Settings"),
        entry(Kind::Separator, "", ""),
        entry(Kind::Submenu, "", "🔄  Answer Mode", true, false, mode_items(mode)),
        entry(Kind::Submenu, "", "🤖  Answering AI", true, false, std::move(ais)),
        entry(Kind::Separator, "", ""),
        entry(Kind::Item, "history", "📜  History", false),
        entry(Kind::Separator, "", ""),
        entry(Kind::Item, "quit", "❌  Quit"),
    };
}

// Reads the roaming folder's settings.json in full. The roaming folder must be set, and a file
// that does not exist reads as empty text.
std::string settings_file(const DesktopApp& d) {
    std::ifstream in(*d.app->dirs.roaming / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh app with no connected AI: the AI submenu holds only a disabled "models:none" item, and
// letter-only is the ticked mode by default.
TEST(TrayMenu, WithoutAnyAiTheAiSubmenuHoldsOnlyTheDisabledPlaceholder) {
    DesktopApp d;
    ASSERT_FALSE(create_tray_icon(d.app));
    EXPECT_EQ(d.tray->menu(), expected_menu("letter-only", {entry(Kind::Item, "models:none", "No models connected",
                                                                  false)}));
    // Both sides are decoded to RGBA before they are compared, so the check is on pixels and not
    // on PNG bytes.
    EXPECT_EQ(d.tray->image(), DesktopApp::picture(tray_picture_png(TrayPicture::Idle)));
    EXPECT_FALSE(d.tray->tooltip()) << "no tooltip before the first status";
}

// build_tray_menu works from app state alone, with no icon needed. The AIs keep the order given to
// replace_connected_ais, their ids are "model:" plus the AI id, and only the selected one is
// ticked.
TEST(TrayMenu, TicksTheAnswerModeAndTheSelectedConnectedAi) {
    DesktopApp d;
    d.app->state.replace_connected_ais({{"claude", "Claude"}, {"chatgpt", "ChatGPT"}});
    d.app->state.select_ready_model("chatgpt");
    d.app->state.store_answer_mode(AnswerMode::Short);
    EXPECT_EQ(build_tray_menu(d.app),
              expected_menu("short", {entry(Kind::Check, "model:claude", "Claude", true, false),
                                      entry(Kind::Check, "model:chatgpt", "ChatGPT", true, true)}));
}

TEST(TrayMenu, ItemsDoWhatTheirIdSays) {
    struct Case {
        const char* id;
        AnswerMode mode_after;
        const char* selected_after;
        bool saved_and_rebuilt;
    };
    // Only an exact lowercase mode id, or any "model:" id, saves the settings and sets a new menu
    // exactly once. "mode:Detailed" shows that case matters. A model id saves even when it is
    // already selected or is not connected; in the second case the selection stays as it was.
    const Case cases[] = {
        {"mode:detailed", AnswerMode::Detailed, "claude", true},
        {"mode:Detailed", AnswerMode::LetterOnly, "claude", false},
        {"mode:", AnswerMode::LetterOnly, "claude", false},
        {"model:chatgpt", AnswerMode::LetterOnly, "chatgpt", true},
        {"model:claude", AnswerMode::LetterOnly, "claude", true},  // already selected: still saved
        {"model:gemini", AnswerMode::LetterOnly, "claude", true},  // not connected: saved, nothing chosen
        {"history", AnswerMode::LetterOnly, "claude", false},
        {"models:none", AnswerMode::LetterOnly, "claude", false},
        {"bogus", AnswerMode::LetterOnly, "claude", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A new DesktopApp for each case keeps the settings file and the menu counter of one case
        // from leaking into the next.
        DesktopApp d;
        d.app->state.replace_connected_ais({{"claude", "Claude"}, {"chatgpt", "ChatGPT"}});
        ASSERT_FALSE(create_tray_icon(d.app));
        d.tray->choose(c.id);
        EXPECT_EQ(d.app->state.current_answer_mode(), c.mode_after);
        // With no choice made, the first connected AI is the one reported as selected, which is
        // why claude is the default in every row.
        EXPECT_EQ(d.app->state.selected_ai_label()->id, c.selected_after);
        // Cases that change nothing expect 0, so the menu set at creation is not counted here;
        // only rebuilds after a choice are.
        EXPECT_EQ(d.tray->menus_set(), c.saved_and_rebuilt ? 1 : 0);
        EXPECT_EQ(std::filesystem::exists(*d.app->dirs.roaming / "settings.json"), c.saved_and_rebuilt);
        // Whether or not a rebuild happened, the menu shown must equal a fresh build from the
        // current state.
        EXPECT_EQ(d.tray->menu(), build_tray_menu(d.app));
        // None of these ids is quit, so none may ask the shell to exit.
        EXPECT_TRUE(d.shell->exit_requests().empty());
    }
}

TEST(TrayMenu, SavedChoiceReachesTheFile) {
    DesktopApp d;
    ASSERT_FALSE(create_tray_icon(d.app));
    d.tray->choose("mode:choice");
    // The search includes the ": " spacing, so this test also pins the writer's pretty-printed
    // layout. The mode is stored under answerMode as its lowercase name.
    EXPECT_NE(settings_file(d).find("\"answerMode\": \"choice\""), std::string::npos);
}

TEST(TrayMenu, SettingsAndALeftClickShowTheSettingsWindowAndQuitExitsWithZero) {
    DesktopApp d;
    // The main window starts hidden so that both the left click and the settings item have to show
    // it. It is hidden again in between so the second check is not passed by the first.
    WindowConfig main;
    main.label = "main";
    main.visible = false;
    d.shell->create_window(main);
    ASSERT_FALSE(create_tray_icon(d.app));
    d.tray->click();
    EXPECT_TRUE(d.shell->window("main")->visible);
    d.shell->hide("main");
    d.tray->choose("settings");
    EXPECT_TRUE(d.shell->window("main")->visible);
    d.tray->choose("quit");
    // Quit asks the shell to exit exactly once, with code 0.
    EXPECT_EQ(d.shell->exit_requests(), (std::vector<std::optional<int>>{0}));
}

TEST(TrayTooltip, IdleTextFollowsItsOrderOfPrecedence) {
    struct Case {
        const char* name;
        bool answer_registered;
        bool accounts;
        std::optional<std::string> last_answer;
        const char* expected;
    };
    // Precedence from the top: a missing answer hotkey, then signing in when the sealed store
    // holds a backend entry, then the last answer, then Ready. Each row is set up so that every
    // lower rule would also apply, which proves the higher one wins.
    const Case cases[] = {
        {"hotkey missing wins over everything", false, true, "B", "QVN | Hotkey unavailable — open Settings"},
        {"signed out where accounts exist", true, true, "B", "QVN | Sign in to start answering"},
        {"the last answer", true, false, "B", "QVN | Last answer: B"},
        {"nothing yet", true, false, std::nullopt, "QVN | Ready"},
    };
    // The stores outlive each application that points at them.
    const testing::TestSealedStore with_backend({{"backend", "url=https://backend.test\nkey=k"}});
    // A sealed store with no backend entry, standing for a setup without accounts.
    const testing::TestSealedStore without_backend({{"site", "url=https://site.test"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopApp d;
        // Only the first hotkey flag varies between rows; the second is always registered.
        d.app->state.store_hotkeys_registered({c.answer_registered, true});
        d.app->sealed = c.accounts ? with_backend.store() : without_backend.store();
        d.app->state.store_tray_answer(c.last_answer);
        ASSERT_FALSE(create_tray_icon(d.app));
        // The idle status makes the tooltip come from the precedence rules; tray_status_text must
        // give the same text without going through the icon.
        set_tray_status(d.app, TrayStatus::idle());
        EXPECT_EQ(d.tray->tooltip(), c.expected);
        EXPECT_EQ(tray_status_text(d.app), c.expected);
    }
}

// refresh_tray always rebuilds the menu, but it keeps a busy tooltip. Once the status is idle
// again, a refresh works out the idle text afresh, so a hotkey that became unavailable shows up.
TEST(TrayTooltip, RefreshKeepsTheBusyTooltipButRebuildsTheMenu) {
    DesktopApp d;
    d.app->state.store_hotkeys_registered({true, true});
    ASSERT_FALSE(create_tray_icon(d.app));
    set_tray_status(d.app, TrayStatus::busy());
    d.app->state.replace_connected_ais({{"claude", "Claude"}});
    refresh_tray(d.app);
    EXPECT_EQ(d.tray->tooltip(), "QVN | Processing...");
    EXPECT_EQ(d.tray->menu(), build_tray_menu(d.app));

    set_tray_status(d.app, TrayStatus::idle());
    d.app->state.store_hotkeys_registered({false, true});
    refresh_tray(d.app);
    EXPECT_EQ(d.tray->tooltip(), "QVN | Hotkey unavailable — open Settings");
}

// The answer hotkey is registered before the icon is made, so idle tooltips here are not
// overridden by the hotkey warning. The static helpers decode the reference PNGs to compare them
// with the image shown.
class TrayStatusTest : public ::testing::Test {
protected:
    DesktopApp d;
    void SetUp() override {
        d.app->state.store_hotkeys_registered({true, true});
        ASSERT_FALSE(create_tray_icon(d.app));
    }
    // Dereferences the shown image, which relies on the icon having been given one when it was
    // created.
    RgbaImage shown() { return *d.tray->image(); }
    static RgbaImage frame(int i) { return DesktopApp::picture(busy_frame_png(i)); }
    static RgbaImage idle() { return DesktopApp::picture(tray_picture_png(TrayPicture::Idle)); }
    static RgbaImage done() { return DesktopApp::picture(tray_picture_png(TrayPicture::Done)); }
    static RgbaImage error() { return DesktopApp::picture(tray_picture_png(TrayPicture::Error)); }
};

// Each frame lands exactly 80 ms after the previous one, and 79 ms posts nothing. The loop runs 13
// steps over a ring of 12 frames, so step 13 shows frame 13 % 12 = 1, which proves the ring wraps
// around.
TEST_F(TrayStatusTest, BusyTurnsTheRingEvery80MillisecondsUntilTheNextStatus) {
    set_tray_status(d.app, TrayStatus::busy());
    EXPECT_EQ(shown(), frame(0));
    EXPECT_EQ(d.tray->tooltip(), "QVN | Processing...");
    EXPECT_FALSE(d.app->tray_controller.idle());
    for (int i = 1; i <= 13; ++i) {
        d.advance(79ms);
        EXPECT_EQ(d.shell->pending_posts(), 0u) << "no frame before 80 ms";
        d.advance(1ms);
        d.run_jobs();
        EXPECT_EQ(shown(), frame(i % 12)) << "frame " << i;
    }
    EXPECT_EQ(d.tray->tooltips().back(), "QVN | Processing...") << "frames leave the tooltip alone";

    set_tray_status(d.app, TrayStatus::done("B"));
    // After done, a frame timer may still wake. Running whatever it posted must leave the done
    // picture in place, which shows that the animation stopped.
    d.advance(80ms, 2);  // the animation and the return to idle both sleep
    d.shell->run_posted();
    EXPECT_EQ(shown(), done()) << "the animation stopped";
}

TEST_F(TrayStatusTest, DoneAndErrorReturnToIdleAfterOnePointSixSeconds) {
    // done shows its picture and a tooltip with the answer at once. Nothing is posted up to 1599
    // ms, and the return to idle comes at 1600 ms.
    set_tray_status(d.app, TrayStatus::done("B"));
    EXPECT_EQ(shown(), done());
    EXPECT_EQ(d.tray->tooltip(), "QVN | Last answer: B");
    d.advance(1599ms);
    EXPECT_EQ(d.shell->pending_posts(), 0u);
    d.advance(1ms);
    d.run_jobs();
    EXPECT_EQ(shown(), idle());
    // The idle tooltip follows the precedence rules, and the stored last answer ranks above Ready.
    EXPECT_EQ(d.tray->tooltip(), "QVN | Last answer: B") << "the idle tooltip keeps the answer";
    EXPECT_TRUE(d.app->tray_controller.idle());

    // An error uses its own picture and the text "QVN | Error", and it goes back to idle after the
    // same 1600 ms.
    set_tray_status(d.app, TrayStatus::error());
    EXPECT_EQ(shown(), error());
    EXPECT_EQ(d.tray->tooltip(), "QVN | Error");
    d.advance(1600ms);
    d.run_jobs();
    EXPECT_EQ(shown(), idle());
    EXPECT_EQ(d.tray->tooltip(), "QVN | Last answer: B");
}

// Without a stored answer, the idle text after an error falls back to the last rule, Ready.
TEST_F(TrayStatusTest, ErrorBeforeAnyAnswerReturnsToReady) {
    set_tray_status(d.app, TrayStatus::error());
    d.advance(1600ms);
    d.run_jobs();
    EXPECT_EQ(d.tray->tooltip(), "QVN | Ready");
}

// busy, then done, then busy again, all at once. The return to idle that done scheduled comes due
// within the 1600 ms, but it must leave the newer busy status alone, so the ring keeps turning and
// the picture is neither idle nor done.
TEST_F(TrayStatusTest, BusySoonAfterDoneKeepsAnimatingAndTheOldReturnToIdleDoesNothing) {
    set_tray_status(d.app, TrayStatus::busy());
    set_tray_status(d.app, TrayStatus::done("B"));
    set_tray_status(d.app, TrayStatus::busy());
    d.advance(1600ms, 3);
    d.shell->run_posted();
    EXPECT_EQ(d.tray->tooltip(), "QVN | Processing...");
    EXPECT_FALSE(d.app->tray_controller.idle());
    EXPECT_NE(shown(), idle());
    EXPECT_NE(shown(), done());
}

TEST_F(TrayStatusTest, LateReturnToIdleQueuedBeforeANewerStatusNeverCoversIt) {
    set_tray_status(d.app, TrayStatus::done("B"));
    d.advance(1600ms);
    // The timer has decided to go back to idle and handed the change to the main thread...
    ASSERT_TRUE(testing::wait_until([&] { return d.shell->pending_posts() == 1; }));
    // ...when a new answer begins on the main thread before that change runs.
    set_tray_status(d.app, TrayStatus::busy());
    // Runs the return to idle that was queued before the busy status was set; the checks below
    // show it changed nothing.
    d.shell->run_posted();
    EXPECT_EQ(shown(), frame(0));
    EXPECT_EQ(d.tray->tooltip(), "QVN | Processing...");
    EXPECT_FALSE(d.app->tray_controller.idle()) << "the late return must not mark the busy tray idle";
}

TEST_F(TrayStatusTest, LateBusyFrameQueuedBeforeANewerStatusNeverCoversIt) {
    set_tray_status(d.app, TrayStatus::busy());
    d.advance(80ms);
    // The 80 ms frame has been posted but has not yet run when done is set. Running it afterwards
    // must not paint a ring frame over the done picture.
    ASSERT_TRUE(testing::wait_until([&] { return d.shell->pending_posts() == 1; }));
    set_tray_status(d.app, TrayStatus::done("B"));
    d.shell->run_posted();
    EXPECT_EQ(shown(), done());
    EXPECT_EQ(d.tray->tooltip(), "QVN | Last answer: B");
}

TEST_F(TrayStatusTest, StatusesFromWorkerThreadsReachTheIconInOrder) {
    std::thread worker([&] {
        set_tray_status(d.app, TrayStatus::busy());
        set_tray_status(d.app, TrayStatus::done("C"));
    });
    // set_tray_status on a worker thread only posts its changes; nothing reaches the fake tray
    // until the main thread runs the posted jobs.
    worker.join();
    d.shell->run_posted();
    EXPECT_EQ(shown(), done());
    EXPECT_EQ(d.tray->tooltip(), "QVN | Last answer: C");
    // Only one tooltip is recorded in total: the busy change never reaches the tray because done
    // had already replaced it.
    EXPECT_EQ(d.tray->tooltips(), (std::vector<std::string>{"QVN | Last answer: C"}))
        << "the busy change was already out of date when the main thread reached it";
}

TEST_F(TrayStatusTest, NoIconMeansNothingChangesAndNothingFails) {
    // Removing the icon by its id leaves the app with nothing to update.
    d.tray->remove(kTrayIconId);
    set_tray_status(d.app, TrayStatus::done("B"));
    // With no icon, a status change, a rebuild and a refresh each return without error and record
    // nothing.
    rebuild_tray_menu(d.app);
    refresh_tray(d.app);
    EXPECT_EQ(d.tray->tooltips().size(), 0u);
    EXPECT_EQ(d.tray->menus_set(), 0);
}

TEST(TrayIcon, PictureThatDoesNotDecodeKeepsTheOldOneButTheTooltipIsSet) {
    DesktopApp d;
    ASSERT_FALSE(create_tray_icon(d.app));
    const std::vector<std::uint8_t> broken = {1, 2, 3};
    // The picture is called from a worker thread so that the change goes through the main-thread
    // queue.
    std::thread([&] { set_tray_icon(d.app, broken, "QVN | Answering offline…"); }).join();
    d.shell->run_posted();
    // Bytes that do not decode leave the previous idle picture in place, while the tooltip is
    // still applied.
    EXPECT_EQ(d.tray->image(), DesktopApp::picture(tray_picture_png(TrayPicture::Idle)));
    EXPECT_EQ(d.tray->tooltip(), "QVN | Answering offline…");
}

TEST(TrayIcon, CreationErrorIsReturned) {
    DesktopApp d;
    // The fake tray's creation error is handed back unchanged as the result.
    d.tray->create_error = "no icon";
    EXPECT_EQ(create_tray_icon(d.app), "no icon");
}

TEST(TrayIcon, FailedMenuRebuildKeepsTheOldMenu) {
    DesktopApp d;
    ASSERT_FALSE(create_tray_icon(d.app));
    const TrayMenu before = d.tray->menu();
    // Makes the next attempt to set a menu fail.
    d.tray->menu_error = "cannot";
    d.app->state.replace_connected_ais({{"claude", "Claude"}});
    // The rebuild fails after the AI list has changed, and the menu that was already there stays
    // in place.
    rebuild_tray_menu(d.app);
    EXPECT_EQ(d.tray->menu(), before);
}

} // namespace
} // namespace qvn
