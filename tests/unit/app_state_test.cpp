// AppState: the selection rules, the counters and flags that several threads share.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Order matters: a scan selects the first entry, and switching steps through this list and wraps.
const std::vector<ConnectedAi> kThree = {{"claude", "Claude"}, {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"}};

TEST(AppStateTest, StartsWithTheDefaults) {
    AppState s;
    EXPECT_EQ(s.current_answer_mode(), AnswerMode::LetterOnly);
    EXPECT_EQ(s.hotkey_bindings(), default_bindings());
    EXPECT_EQ(s.hotkeys_registered(), (HotkeyFlags{false, false}));
    EXPECT_TRUE(s.auto_update_on());
    EXPECT_TRUE(s.ollama_fallback_on());
    EXPECT_TRUE(s.start_at_login_on());
    EXPECT_FALSE(s.is_setup_done());
    EXPECT_FALSE(s.slow_ai_mentioned());
    EXPECT_EQ(s.answers_delivered(), 0u);
    EXPECT_FALSE(s.preferred_ai());
    EXPECT_FALSE(s.selected_ai_label());
    EXPECT_FALSE(s.last_answer_text());
    EXPECT_FALSE(s.tray_answer());
    EXPECT_TRUE(s.variants().empty());
    EXPECT_FALSE(s.answer_busy.load());
    EXPECT_FALSE(s.nudged_this_run.load());
}

// select_ready_model matches the id exactly. On a match it sets both the selection and the
// preferred AI. Otherwise it returns nothing and changes neither.
TEST(AppStateTest, SelectReadyModelPicksOnlyConnectedAis) {
    AppState s;
    s.replace_connected_ais(kThree);
    EXPECT_EQ(s.selected_ai_label(), kThree[0]); // the scan selects the first
    EXPECT_EQ(s.select_ready_model("gemini"), kThree[2]);
    EXPECT_EQ(s.selected_ai_label(), kThree[2]);
    EXPECT_EQ(s.preferred_ai(), "gemini");
    // Unknown or differently cased ids change nothing.
    EXPECT_FALSE(s.select_ready_model("ollama"));
    EXPECT_FALSE(s.select_ready_model("Claude"));
    EXPECT_EQ(s.selected_ai_label(), kThree[2]);
    EXPECT_EQ(s.preferred_ai(), "gemini");
}

// A scan keeps the selected AI while it is still connected, even if it moves to another position
// in the list.
TEST(AppStateTest, ScanKeepsTheSelectionWhileItStaysConnected) {
    AppState s;
    s.replace_connected_ais(kThree);
    s.select_ready_model("chatgpt");
    s.replace_connected_ais({kThree[2], kThree[1]});
    EXPECT_EQ(s.selected_ai_label(), kThree[1]);
    // Gone: the first of the new list; the preferred AI stays as the user chose it.
    s.replace_connected_ais({kThree[2]});
    EXPECT_EQ(s.selected_ai_label(), kThree[2]);
    EXPECT_EQ(s.preferred_ai(), "chatgpt");
    // An empty scan leaves nothing selected.
    s.replace_connected_ais({});
    EXPECT_FALSE(s.selected_ai_label());
}

// With no AIs, switching returns nothing. From the last entry it wraps to the first and records
// that as the preferred AI.
TEST(AppStateTest, SwitchingWrapsAndStartsAtTheFirst) {
    AppState s;
    EXPECT_FALSE(s.select_next_ai());
    s.replace_connected_ais(kThree);
    s.select_ready_model("gemini");
    EXPECT_EQ(s.select_next_ai(), kThree[0]);
    EXPECT_EQ(s.preferred_ai(), "claude");
    EXPECT_EQ(s.select_next_ai(), kThree[1]);
    // With nothing selected the first entry is chosen.
    AppState fresh;
    fresh.store_preferred_ai("gemini");
    fresh.replace_connected_ais({});
    fresh.replace_connected_ais(kThree); // selects the first
    fresh.replace_connected_ais({kThree[1], kThree[2]});
    EXPECT_EQ(fresh.select_next_ai(), kThree[2]);
}

// Elapsed time is measured only against the clock passed in. Nothing is reported until an answer
// has been shown.
TEST(AppStateTest, TimeSinceLastAnswerFollowsTheInjectedClock) {
    testing::TestApp t;
    auto& s = t.app->state;
    EXPECT_FALSE(s.time_since_last_answer(*t.clock));
    s.mark_answer_shown(*t.clock);
    EXPECT_EQ(s.time_since_last_answer(*t.clock), 0ns);
    t.clock->advance(10'500ms);
    EXPECT_EQ(s.time_since_last_answer(*t.clock), 10'500ms);
    // A clock reading before the stored instant counts as no time at all.
    t.clock->advance(1s);
    s.mark_answer_shown(*t.clock);
    // A separate FakeClock that has not been advanced reads earlier than the stored instant. The
    // result is clamped to zero rather than going negative.
    fakes::FakeClock earlier;
    EXPECT_EQ(s.time_since_last_answer(earlier), 0ns);
}

// Eight threads race on the same state. 8 × 1000 increments on top of 5 give 8005. Beginning an
// answer and claiming the nudge each succeed for exactly one thread.
TEST(AppStateTest, CountersAndOnceFlagsHoldUnderRacingThreads) {
    AppState s;
    s.store_answers_delivered(5);
    std::atomic<int> answers_started{0};
    std::atomic<int> nudges{0};
    std::atomic<int> hints{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 1000; ++n) s.count_answer_delivered();
            if (s.try_begin_answer()) ++answers_started;
            if (s.try_claim_nudge()) ++nudges;
            // mark_slow_ai_mentioned returns false to exactly one caller, the first to set the
            // flag, so the hint is shown once.
            if (!s.mark_slow_ai_mentioned()) ++hints;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(s.answers_delivered(), 8005u);
    EXPECT_EQ(answers_started.load(), 1);
    EXPECT_EQ(nudges.load(), 1);
    EXPECT_EQ(hints.load(), 1);
    // The busy flag is given back by the worker; the nudge flag never is.
    s.end_answer();
    EXPECT_TRUE(s.try_begin_answer());
    EXPECT_FALSE(s.try_claim_nudge());
}

TEST(AppStateTest, AnswerCountStopsAtTheLargestValue) {
    AppState s;
    // Counting from one below the maximum reaches the maximum and then stays there instead of
    // wrapping to zero.
    s.store_answers_delivered(UINT64_MAX - 1);
    EXPECT_EQ(s.count_answer_delivered(), UINT64_MAX);
    EXPECT_EQ(s.count_answer_delivered(), UINT64_MAX);
}

} // namespace
} // namespace qvn
