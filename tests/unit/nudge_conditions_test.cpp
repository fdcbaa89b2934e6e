// The two once-per-run nudges (the referral notice and the rating prompt) on a virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "account.h"
#include "affiliate.h"
#include "app.h"
#include "feedback.h"
#include "notification.h"
#include "support/desktop_app.h"
#include "support/sealed_fixture.h"
#include "support/wait.h"
#include "window.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// kNow is the fixed virtual time for the whole file, and every stored time below is an offset from
// it.
constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::uint64_t kDay = 86'400;

Session signed_in_user() {
    Session s;
    s.user_id = "u-1";
    s.email = "ada@example.com";
    s.access_token = "access-1";
    s.refresh_token = "refresh-1";
    // The session ends an hour after kNow, so it is still valid at the bench's clock.
    s.expires_at = kNow + 3600;
    return s;
}

// A signed-in, set-up program with a backend and every condition of the nudges met; each case
// then spoils one. The nudge delay is 0 so the test moves the clock itself.
struct NudgeBench {
    // sealed is declared before d, so it is destroyed after d and the store handed to d.app
    // outlives the app.
    std::unique_ptr<testing::TestSealedStore> sealed;
    testing::DesktopApp d;

    explicit NudgeBench(bool with_backend = true) {
        sealed = std::make_unique<testing::TestSealedStore>(
            with_backend ? testing::EntryTexts{{"backend", "url=http://127.0.0.1:1\nkey=test-key"}}
                         : testing::EntryTexts{},
            testing::test_prompts());
        d.app->sealed = sealed->store();
        d.app->limits.nudge.delay = 0ms;
        d.clock->set_unix(kNow);
        set_session(d.app, signed_in_user());
        d.app->state.store_setup_done(true);
        // The referral notice needs a standing that has been read and is not joined, so the bench
        // stores NotJoined at kNow.
        d.app->affiliate.store(NotJoined{}, kNow);
    }
    void show_window(const char* label) {
        WindowConfig config;
        config.label = label;
        config.visible = true;
        d.shell->create_window(config);
    }
};

// shows says whether the nudge still appears once spoil has broken one condition on a fresh bench.
struct Spoiler {
    const char* name;
    std::function<void(NudgeBench&)> spoil;
    bool shows;
};

// What both nudges share.
std::vector<Spoiler> shared_spoilers() {
    return {
        {"every condition met", [](NudgeBench&) {}, true},
        {"signed out", [](NudgeBench& b) { set_session(b.d.app, std::nullopt); }, false},
        {"setup not done", [](NudgeBench& b) { b.d.app->state.store_setup_done(false); }, false},
        {"the other nudge came first", [](NudgeBench& b) { b.d.app->state.try_claim_nudge(); }, false},
        {"an answer runs", [](NudgeBench& b) { b.d.app->state.answer_busy = true; }, false},
        {"an answer 9 s ago",
         [](NudgeBench& b) {
             b.d.app->state.mark_answer_shown(*b.d.clock);
             b.d.clock->advance(9s);
         },
         false},
        {"an answer 9.9 s ago",
         [](NudgeBench& b) {
             b.d.app->state.mark_answer_shown(*b.d.clock);
             b.d.clock->advance(9900ms);
         },
         false},
        {"an answer 10 s ago",
         [](NudgeBench& b) {
             b.d.app->state.mark_answer_shown(*b.d.clock);
             b.d.clock->advance(10s);
         },
         true},
        {"settings window open", [](NudgeBench& b) { b.show_window(kMainWindow); }, false},
        {"wizard open", [](NudgeBench& b) { b.show_window(kWizardWindow); }, false},
        {"details open", [](NudgeBench& b) { b.show_window(kDetailsWindow); }, false},
        {"settings window open but minimised",
         [](NudgeBench& b) {
             b.show_window(kMainWindow);
             b.d.shell->set_minimized(kMainWindow, true);
         },
         true},
    };
}

// The prompt repeats only 30 days (2'592'000 s) after it was last shown and 60 days after a
// rating; a future time blocks either way, and joining the referral programme does not block.
TEST(RatingPrompt, ShowsOnlyWhenEveryConditionHolds) {
    auto cases = shared_spoilers();
    const std::int64_t t = kNow;
    cases.push_back({"prompt shown 29 days ago",
                     [t](NudgeBench& b) { b.d.app->state.set_last_feedback_prompt(t - 29 * kDay); }, false});
    cases.push_back({"prompt shown a second short of 30 days ago",
                     [t](NudgeBench& b) { b.d.app->state.set_last_feedback_prompt(t - 30 * kDay + 1); }, false});
    cases.push_back({"prompt shown 30 days ago",
                     [t](NudgeBench& b) { b.d.app->state.set_last_feedback_prompt(t - 30 * kDay); }, true});
    cases.push_back({"prompt time in the future",
                     [t](NudgeBench& b) { b.d.app->state.set_last_feedback_prompt(t + kDay); }, false});
    cases.push_back({"rated 59 days ago",
                     [t](NudgeBench& b) { b.d.app->state.store_last_feedback_rating(t - 59 * kDay); }, false});
    cases.push_back({"rated 60 days ago",
                     [t](NudgeBench& b) { b.d.app->state.store_last_feedback_rating(t - 60 * kDay); }, true});
    cases.push_back({"rating time in the future",
                     [t](NudgeBench& b) { b.d.app->state.store_last_feedback_rating(t + 1); }, false});
    cases.push_back({"the user joined the referral programme",
                     [](NudgeBench& b) { b.d.app->affiliate.store(Standing{.code = "C"}, kNow); }, true});
    cases.push_back({"prompt already there and in view", [](NudgeBench& b) { b.show_window(kPromptWindow); }, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NudgeBench b;
        c.spoil(b);
        const std::uint64_t prompt_before = b.d.app->state.last_feedback_prompt();
        const bool claimed_before = b.d.app->state.nudged_this_run.load();
        schedule_feedback_prompt(b.d.app);
        if (c.shows) {
            EXPECT_TRUE(b.d.app->state.nudged_this_run.load());
            // A shown prompt claims the run and records the current clock as its time.
            EXPECT_EQ(b.d.app->state.last_feedback_prompt(), static_cast<std::uint64_t>(b.d.clock->unix_seconds()));
            // The prompt window is created off the calling thread, so the test polls for it
            // instead of checking at once.
            EXPECT_TRUE(testing::wait_until([&] { return b.d.shell->window_exists(kPromptWindow); }));
            const auto w = b.d.shell->window(kPromptWindow);
            ASSERT_TRUE(w.has_value());
            EXPECT_FALSE(w->visible) << "the page shows it once painted";
        } else {
            // A prompt that does not show leaves both the claim and the stored prompt time exactly
            // as they were before the call.
            EXPECT_EQ(b.d.app->state.nudged_this_run.load(), claimed_before);
            EXPECT_EQ(b.d.app->state.last_feedback_prompt(), prompt_before);
        }
    }
}

// Without a backend entry in the sealed store, nothing is claimed and the prompt time stays 0.
TEST(RatingPrompt, NeedsABackend) {
    NudgeBench b(false);
    schedule_feedback_prompt(b.d.app);
    EXPECT_FALSE(b.d.app->state.nudged_this_run.load());
    EXPECT_EQ(b.d.app->state.last_feedback_prompt(), 0u);
}

// With a 45 s delay, the check runs once at 45 s on the virtual clock; waiting() reaching 0 means
// the check is no longer sleeping, and the short real sleep lets it finish before the window is
// hidden, so hiding it starts no second check.
TEST(RatingPrompt, ChecksOnce45SecondsAfterItsStart) {
    NudgeBench b;
    b.d.app->limits.nudge.delay = 45s;
    spawn_feedback_prompt(b.d.app);
    b.d.advance(44s);
    b.show_window(kMainWindow);  // open while the check waits
    b.d.advance(1s);
    ASSERT_TRUE(testing::wait_until([&] { return b.d.clock->waiting() == 0; }));
    // The window was open at the check: no prompt this run, even once it is hidden again.
    std::this_thread::sleep_for(20ms);
    b.d.shell->hide(kMainWindow);
    EXPECT_FALSE(b.d.app->state.nudged_this_run.load());
    EXPECT_FALSE(b.d.shell->window_exists(kPromptWindow));
}

TEST(ReferralNotice, ShowsOnlyWhenEveryConditionHolds) {
    // The notice also needs a standing that has been read and not joined, and no prompt window in
    // view; a recent rating, which blocks the rating prompt, does not block it.
    auto cases = shared_spoilers();
    cases.push_back({"standing not read yet", [](NudgeBench& b) { b.d.app->affiliate.clear(); }, false});
    cases.push_back({"the user joined", [](NudgeBench& b) { b.d.app->affiliate.store(Standing{.code = "C"}, kNow); }, false});
    cases.push_back({"prompt window in view", [](NudgeBench& b) { b.show_window(kPromptWindow); }, false});
    cases.push_back({"rated yesterday (the prompt's own rule)",
                     [](NudgeBench& b) { b.d.app->state.store_last_feedback_rating(kNow - kDay); }, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NudgeBench b;
        b.d.app->state.store_pitched_times({{"other", 5}});
        c.spoil(b);
        const bool claimed_before = b.d.app->state.nudged_this_run.load();
        pitch_referral(b.d.app, NudgeKind::FirstAnswer);
        // The notice is posted to the main loop, so it is shown only after run_posted.
        b.d.shell->run_posted();
        if (c.shows) {
            const auto now = static_cast<std::uint64_t>(b.d.clock->unix_seconds());
            // Showing the notice sets first_answer to the current time and leaves the other
            // entries as they were.
            EXPECT_EQ(b.d.app->state.pitched_times(), (PitchedMap{{"first_answer", now}, {"other", 5}}));
            EXPECT_TRUE(b.d.app->state.nudged_this_run.load());
            ASSERT_EQ(b.d.notifier->count(), 1u);
            const auto shown = b.d.notifier->shown()[0];
            EXPECT_EQ(shown.notification.body, referral_notice_text(NudgeKind::FirstAnswer));
            EXPECT_EQ(shown.notification.button, "Show me");
            // The button opens the earnings section.
            b.show_window(kMainWindow);
            b.d.shell->hide(kMainWindow);
            // The main window is made to exist but stay hidden, and the log is cleared, so only
            // events caused by the button press are inspected.
            b.d.shell->clear_log();
            EXPECT_TRUE(b.d.notifier->press_button(0));
            b.d.shell->run_posted();
            bool navigated = false;
            for (const auto& e : b.d.shell->events()) {
                if (e.name == "qvn://navigate" && e.payload == "earnings") navigated = true;
            }
            EXPECT_TRUE(navigated);
        } else {
            EXPECT_EQ(b.d.app->state.nudged_this_run.load(), claimed_before);
            EXPECT_EQ(b.d.app->state.pitched_times(), (PitchedMap{{"other", 5}}));
            EXPECT_EQ(b.d.notifier->count(), 0u);
        }
    }
}

// The referral notice claims the run first, so the rating prompt that follows neither records a
// time nor creates its window.
TEST(ReferralNotice, AndTheRatingPromptShowAtMostOneOfThemPerRun) {
    NudgeBench b;
    pitch_referral(b.d.app, NudgeKind::FirstAnswer);
    schedule_feedback_prompt(b.d.app);
    b.d.shell->run_posted();
    EXPECT_EQ(b.d.notifier->count(), 1u);
    EXPECT_EQ(b.d.app->state.last_feedback_prompt(), 0u);
    EXPECT_FALSE(b.d.shell->window_exists(kPromptWindow));
}

} // namespace
} // namespace qvn
