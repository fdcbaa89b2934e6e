/*
 * Covers how a ToastRequest becomes a Notification and how notify delivers it. notify can be
 * called from any thread; it only posts work, and the fake notifier shows the notice when the test
 * thread calls run_posted on the fake shell. The click and button handlers of a shown notice then
 * act on windows and state that the fake shell records as events, holding the App only weakly.
 * nudge_once is checked separately against a fake clock and the stored map of pitched times.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app.h"
#include "notification.h"
#include "support/desktop_app.h"

namespace qvn {
namespace {

using testing::DesktopApp;

// Every request carries the body "Answer: B"; page is empty unless a case needs a settings
// section.
ToastRequest request(ToastAction action, std::optional<std::string> button, std::optional<std::string> detail,
                     std::string page = "") {
    ToastRequest r;
    r.action = action;
    r.page = std::move(page);
    r.body = "Answer: B";
    r.button = std::move(button);
    r.detail = std::move(detail);
    return r;
}

// Duration is Long when a third line is present, or when an action comes with a button; a button
// is shown only when the action is not None, so the button text given with None is dropped.
TEST(Toast, DurationAndButtonFollowTheActionTheButtonAndTheThirdLine) {
    struct Case {
        const char* name;
        ToastAction action;
        std::optional<std::string> button;
        std::optional<std::string> detail;
        NotificationDuration duration;
        std::optional<std::string> shown_button;
    };
    const auto Short = NotificationDuration::Short;
    const auto Long = NotificationDuration::Long;
    const Case cases[] = {
        {"plain", ToastAction::None, std::nullopt, std::nullopt, Short, std::nullopt},
        {"button without an action", ToastAction::None, "Show me", std::nullopt, Short, std::nullopt},
        {"action without a button", ToastAction::Page, std::nullopt, std::nullopt, Short, std::nullopt},
        {"action with a button", ToastAction::Wizard, "Sign In", std::nullopt, Long, "Sign In"},
        {"third line alone", ToastAction::None, std::nullopt, "A tip", Long, std::nullopt},
        {"third line and a button", ToastAction::Details, "Show me", "A tip", Long, "Show me"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the case name to every failure reported inside this loop pass.
        SCOPED_TRACE(c.name);
        const Notification n = toast_notification(request(c.action, c.button, c.detail));
        EXPECT_EQ(n.summary, "QVN");
        EXPECT_EQ(n.body, "Answer: B");
        EXPECT_EQ(n.detail, c.detail);
        EXPECT_EQ(n.duration, c.duration);
        EXPECT_EQ(n.button, c.shown_button);
    }
}

class Notify : public ::testing::Test {
protected:
    DesktopApp d;
    void add_window(const std::string& label, bool visible) {
        WindowConfig config;
        config.label = label;
        config.visible = visible;
        d.shell->create_window(config);
    }
};

// join happens before run_posted, so both notices are queued when the check for zero runs, and
// running the queue shows them in the order they were sent.
TEST_F(Notify, WorkersHandTheNoticeToTheMainThreadInOrder) {
    std::thread worker([&] {
        notify(d.app, ToastRequest::plain("one"));
        notify(d.app, ToastRequest::plain("two"));
    });
    worker.join();
    EXPECT_EQ(d.notifier->count(), 0u) << "nothing is shown off the main thread";
    d.shell->run_posted();
    EXPECT_EQ(d.notifier->bodies(), (std::vector<std::string>{"one", "two"}));
}

// With action None there is nothing for a handler to do, so the notice carries neither handler,
// even though button text was given.
TEST_F(Notify, NoticesWithoutAnActionHaveNoHandlers) {
    notify(d.app, request(ToastAction::None, "Show me", std::nullopt));
    d.shell->run_posted();
    const auto shown = d.notifier->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].has_button_handler);
    EXPECT_FALSE(shown[0].has_click_handler);
}

TEST_F(Notify, PageActionOpensTheSettingsSectionFromTheBodyOrTheButton) {
    add_window("main", false);
    notify(d.app, request(ToastAction::Page, std::nullopt, std::nullopt, "hotkeys"));
    notify(d.app, request(ToastAction::Page, "Open", std::nullopt, "account"));
    d.shell->run_posted();
    // The first notice has no button, so pressing it fails; clicking its body and pressing the
    // second notice's button both open the hidden main window and send their own section.
    EXPECT_FALSE(d.notifier->press_button(0)) << "no button, no button handler";
    ASSERT_TRUE(d.notifier->click(0));
    ASSERT_TRUE(d.notifier->press_button(1));
    EXPECT_TRUE(d.shell->window("main")->visible);
    std::vector<std::string> sections;
    for (const auto& e : d.shell->events()) {
        if (e.name == "qvn://navigate") sections.push_back(e.payload.get<std::string>());
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"hotkeys", "account"}));
}

// The handler reads the last answer when it fires, not when the notice is made: the click with no
// answer opens nothing, and the same notice's button works once an answer is stored.
TEST_F(Notify, DetailsActionOpensTheDetailsOfTheLastAnswer) {
    notify(d.app, request(ToastAction::Details, "Show me", std::nullopt));
    d.shell->run_posted();
    ASSERT_TRUE(d.notifier->click(0));
    EXPECT_FALSE(d.shell->window_exists("details")) << "no answer yet: nothing to show";

    d.app->state.store_last_answer("B");
    ASSERT_TRUE(d.notifier->press_button(0));
    EXPECT_TRUE(d.shell->window_exists("details"));
}

TEST_F(Notify, WizardActionSetsTheStartStepAndBringsTheWizardForward) {
    add_window("wizard", false);
    d.shell->set_minimized("wizard", true);
    notify(d.app, request(ToastAction::Wizard, "Sign In", std::nullopt, "account"));
    d.shell->run_posted();
    // The wizard starts hidden and minimised; the button press must show it, restore it and focus
    // it.
    ASSERT_TRUE(d.notifier->press_button(0));
    // The open wizard gets the step with the setup snapshot, which takes it.
    std::optional<nlohmann::json> snapshot;
    for (const auto& event : d.shell->events()) {
        if (event.name == "qvn://setup") snapshot = event.payload;
    }
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["startAt"], "account");
    // take_start_step being empty shows that the wizard already took the step through the
    // snapshot, rather than it being left waiting.
    EXPECT_EQ(d.app->setup.take_start_step(), std::nullopt);
    const auto wizard = d.shell->window("wizard");
    EXPECT_TRUE(wizard->visible);
    EXPECT_FALSE(wizard->minimized);
    EXPECT_TRUE(wizard->focused);
}

TEST(NotifyLifetime, ActionsAfterTheProgramEndedDoNothing) {
    std::shared_ptr<fakes::FakeNotifier> notifier;
    std::weak_ptr<App> weak;
    {
        DesktopApp d;
        notify(d.app, request(ToastAction::Page, "Open", std::nullopt, "hotkeys"));
        d.shell->run_posted();
        notifier = d.notifier;
        weak = d.app;
    }
    EXPECT_TRUE(weak.expired()) << "a shown notification does not keep the program alive";
    // click returns true because the handler still exists, but with the App expired it acts on
    // nothing and does not crash.
    EXPECT_TRUE(notifier->click(0));
}

// Neither an unavailable notification server nor a loop that has already exited raises an error;
// each notice is simply not shown.
TEST_F(Notify, NoServerOrNoLoopDropsTheNoticeQuietly) {
    d.notifier->unavailable = true;
    notify(d.app, ToastRequest::plain("lost"));
    d.shell->run_posted();
    EXPECT_EQ(d.notifier->count(), 0u);

    d.notifier->unavailable = false;
    d.shell->request_exit(0);
    notify(d.app, ToastRequest::plain("after the end"));
    d.shell->run_posted();
    EXPECT_EQ(d.notifier->count(), 0u);
}

// Fourteen days is 1'209'600 seconds; the notice may start when there is no entry, when the entry
// is 0, or when now minus the entry is at least that much. A future entry, or a clock before 1970
// while an entry exists, blocks it.
TEST(NudgeOnce, ShowsTheReferralNoticeAtMostOnceIn14Days) {
    constexpr std::int64_t kNow = 1'750'000'000;
    constexpr std::int64_t kDay = 86'400;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> pitched;  // "first_answer" entry
        std::int64_t clock;
        bool started;
    };
    const Case cases[] = {
        {"never shown", std::nullopt, kNow, true},
        {"entry 0", 0, kNow, true},
        {"13 days ago", kNow - 13 * kDay, kNow, false},
        {"a second short of 14 days", kNow - 1'209'599, kNow, false},
        {"exactly 14 days", kNow - 1'209'600, kNow, true},
        {"15 days ago", kNow - 15 * kDay, kNow, true},
        {"in the future", kNow + kDay, kNow, false},
        {"clock before 1970", kNow - 15 * kDay, -5, false},
        {"clock before 1970, never shown", std::nullopt, -5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopApp d;
        d.clock->set_unix(c.clock);
        // The unrelated entry checks that only the first_answer key is read, and that the map
        // comes back unchanged.
        PitchedMap pitched{{"other_kind", 1}};
        if (c.pitched) pitched["first_answer"] = *c.pitched;
        d.app->state.store_pitched_times(pitched);
        EXPECT_EQ(nudge_once(d.app, NudgeKind::FirstAnswer), c.started);
        EXPECT_EQ(d.app->state.pitched_times(), pitched) << "nudge_once records nothing itself";
    }
}

} // namespace
} // namespace qvn
