/*
 * Pins the feedback feature's exact outputs: the JSON handed to the view, the two request bodies,
 * the one-shot draft rating, and where and how the prompt window is placed, opened and closed.
 * Placement cases run against a TestApp whose fake shell reports a chosen work area and window
 * size, so each expected position is plain arithmetic.
 */
#include <gtest/gtest.h>

#include "app.h"
#include "feedback.h"
#include "support/test_app.h"
#include "window.h"

namespace qvn {
namespace {

using testing::TestApp;

// The view object keeps its own key order rather than sorted order, and the category list is
// appended unchanged whatever the flags. A default FeedbackView gives null for both trouble and
// draftRating.
TEST(FeedbackViewJson, IsWrittenByteForByteInItsKeyOrder) {
    constexpr const char* kCategories =
        R"("categories":[{"id":"compliment","label":"Compliment"},{"id":"bug","label":"Issue/Bug"},)"
        R"({"id":"feature_request","label":"Idea/Feature Request"},{"id":"other","label":"Others"}]})";
    EXPECT_EQ(feedback_view_json(FeedbackView{}).dump(),
              std::string(R"({"available":false,"signedIn":false,"sending":false,"sent":false,"trouble":null,)"
                          R"("draftRating":null,)") + kCategories);
    FeedbackView v{.available = true, .signed_in = true, .sending = true, .sent = true,
                   .trouble = "That could not be sent. Try again in a moment.", .draft_rating = 4};
    EXPECT_EQ(feedback_view_json(v).dump(),
              std::string(R"({"available":true,"signedIn":true,"sending":true,"sent":true,)"
                          R"("trouble":"That could not be sent. Try again in a moment.","draftRating":4,)") +
                  kCategories);
}

// Both bodies carry the same values, the fallback one under p_-prefixed keys. Keys come out
// sorted, so appVersion leads and source ends. A missing category or message becomes null, while
// an empty message stays an empty string.
TEST(FeedbackBodies, CarryTheSameValuesInByteOrder) {
    EXPECT_EQ(feedback_request_body(5, std::nullopt, std::nullopt, kFeedbackFromPrompt).dump(),
              R"({"appVersion":"4.1.6","category":null,"message":null,"os":"linux","rating":5,"source":"prompt"})");
    EXPECT_EQ(feedback_request_body(2, "bug", "It \"froze\"", kFeedbackFromSettings).dump(),
              R"({"appVersion":"4.1.6","category":"bug","message":"It \"froze\"","os":"linux","rating":2,)"
              R"("source":"settings"})");
    EXPECT_EQ(feedback_fallback_body(3, "other", "", kFeedbackFromSettings).dump(),
              R"({"p_app_version":"4.1.6","p_category":"other","p_message":"","p_os":"linux","p_rating":3,)"
              R"("p_source":"settings"})");
}

// take_draft_rating returns the stored rating and clears it, so a second take gives nothing, while
// draft_rating only reads. set_notice replaces the whole notice, so an empty one wipes an earlier
// trouble text.
TEST(FeedbackState, DraftIsTakenOnceAndNoticeIsReplacedWhole) {
    Feedback f;
    EXPECT_EQ(f.take_draft_rating(), std::nullopt);
    f.set_draft_rating(4);
    EXPECT_EQ(f.draft_rating(), 4);
    EXPECT_EQ(f.take_draft_rating(), 4);
    EXPECT_EQ(f.take_draft_rating(), std::nullopt);
    f.set_notice({"trouble", false});
    f.set_notice({});
    EXPECT_EQ(f.notice().trouble, std::nullopt);
    EXPECT_FALSE(f.notice().sent);
}

TEST(PromptPlacement, LowerRightOfTheWorkArea18LogicalPixelsIn) {
    struct Case {
        const char* name;
        WorkArea area;
        std::optional<PhysicalSize> outer;  // none: the size cannot be read
        PhysicalPosition expected;
    };
    // With no readable size, the logical 372 by 148 is scaled, e.g. at 1.25 to 465 by 185, giving
    // x = 2400 - 465 - 22 = 1913. When the sum would fall below the area, as 300 - 372 - 18 = -90,
    // the window ends at 0, 0. The exact fit 390 - 372 - 18 = 0 gives 0 as well.
    const Case cases[] = {
        {"scale 1", {0, 0, 1920, 1040, 1.0}, PhysicalSize{372, 148}, {1920 - 372 - 18, 1040 - 148 - 18}},
        {"offset monitor", {1920, 24, 1280, 1000, 1.0}, PhysicalSize{372, 148}, {1920 + 1280 - 372 - 18, 24 + 1000 - 148 - 18}},
        {"scale 2", {0, 0, 3840, 2100, 2.0}, PhysicalSize{744, 296}, {3840 - 744 - 36, 2100 - 296 - 36}},
        {"scale 1.25, size unknown", {0, 0, 2400, 1300, 1.25}, std::nullopt, {2400 - 465 - 22, 1300 - 185 - 22}},
        {"scale 1.5, size unknown", {0, 0, 2880, 1600, 1.5}, std::nullopt, {2880 - 558 - 27, 1600 - 222 - 27}},
        {"area too small", {0, 0, 300, 100, 1.0}, PhysicalSize{372, 148}, {0, 0}},
        {"exactly nothing left", {0, 0, 390, 166, 1.0}, PhysicalSize{372, 148}, {0, 0}},
    };
    // Each case gets a fresh TestApp so area and size settings do not leak between rows. The
    // window must exist before its inner size can be set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        t.shell->work_area = c.area;
        t.shell->outer_size_known = c.outer.has_value();
        ASSERT_TRUE(t.shell->create_window(prompt_window_config()));
        if (c.outer) t.shell->set_inner_size(kPromptWindow, *c.outer);
        place_prompt_window(t.app);
        const auto w = t.shell->window(kPromptWindow);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->position.x, c.expected.x);
        EXPECT_EQ(w->position.y, c.expected.y);
    }
}

// Neither a missing prompt window nor a missing work area may produce a move. The rfind with start
// 0 tests whether a log line begins with "move".
TEST(PromptPlacement, NoMonitorOrNoWindowMovesNothing) {
    TestApp t;
    place_prompt_window(t.app);  // no window
    t.shell->work_area.reset();
    ASSERT_TRUE(t.shell->create_window(prompt_window_config()));
    place_prompt_window(t.app);
    for (const auto& line : t.shell->log()) EXPECT_NE(line.rfind("move", 0), 0u) << line;
}

// Opening creates the window hidden, not focused on show, on top, off the taskbar and frameless.
// It is already placed for the default 1920 by 1040 work area, and a page-load handler serves as
// the fall-back way to show it. A second open must not touch the shell, and closing twice is
// harmless.
TEST(PromptWindow, IsCreatedHiddenUnfocusedOnceAndPlaced) {
    TestApp t;
    open_prompt_window(t.app);
    auto w = t.shell->window(kPromptWindow);
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(w->config.focus_on_show);
    EXPECT_FALSE(w->config.centred);
    EXPECT_TRUE(w->config.always_on_top);
    EXPECT_TRUE(w->config.skip_taskbar);
    EXPECT_FALSE(w->config.decorations);
    EXPECT_FALSE(w->config.resizable);
    EXPECT_EQ(w->config.page, "prompt.html");
    EXPECT_EQ(w->config.title, "QVN \u2014 How is it going?");
    EXPECT_EQ(w->position.x, 1920 - 372 - 18);
    EXPECT_EQ(w->position.y, 1040 - 148 - 18);
    EXPECT_TRUE(w->on_page_load) << "the fall-back show";

    t.shell->clear_log();
    open_prompt_window(t.app);
    EXPECT_TRUE(t.shell->log().empty()) << "an existing prompt is left alone";

    close_prompt_window(t.app);
    EXPECT_FALSE(t.shell->window_exists(kPromptWindow));
    close_prompt_window(t.app);  // nothing to close
}

} // namespace
} // namespace qvn
