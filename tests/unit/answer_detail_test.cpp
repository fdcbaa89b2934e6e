/*
 * Tests `parse_answer_detail`, which splits answer text into a headline, explanation paragraphs,
 * and rejected options that follow a marker line. It also tests the helpers `strip_heading_marks`
 * and `RejectedOptions`. The commands `answer_detail`, `copy_answer` and `fit_details` run through
 * `dispatch_command` on a `TestApp`, whose fake shell records the clipboard, the windows and a log
 * of requests. Each command test then checks both the reply and what the shell recorded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/answer_detail.h"
#include "commands/bodies.h"
#include "commands/bridge.h"
#include "support/test_app.h"
#include "window.h"

namespace qvn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One table row: a name that becomes the test label, the input text, and the complete expected
// record.
struct DetailCase {
    const char* name;
    std::string text;
    AnswerDetail want;
};

// Per the rows below, a rejected line first loses any run of leading list marks (*, -, en dash, em
// dash, bullet). It is then split once into label and note, trying an em dash first, then an en
// dash, then " - ", then ": ". "E:six" has no space after its colon, so it stays a label with an
// empty note.
class AnswerDetailParse : public ::testing::TestWithParam<DetailCase> {};

// Compares whole `AnswerDetail` values, so headline, explanation and rejected list must all match.
TEST_P(AnswerDetailParse, ReadsHeadlineExplanationAndRejectedOptions) {
    EXPECT_EQ(parse_answer_detail(GetParam().text), GetParam().want);
}

// From the rows: the first non-blank line is the headline, with an "Answer:" or "The correct
// answer is:" prefix removed in any case. The lines after it are trimmed and joined with spaces
// into paragraphs, one per run of blank lines. The first line reading "Why the others are wrong"
// starts the rejected list; heading or bold marks, trailing colons and any letter case are
// allowed. A space before the colon, or other wording, stays ordinary text. Later marker lines
// become options.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerDetailParse,
    ::testing::Values(
        DetailCase{"worked_example",
                   "C) Saturn\nSaturn has 146 confirmed moons,\nmore than any other planet.\n\n"
                   "Why the others are wrong:\n- A) Jupiter \u2014 it has fewer confirmed moons.\n"
                   "\u2022 B) Mars: only two small moons.",
                   {"C) Saturn",
                    {"Saturn has 146 confirmed moons, more than any other planet."},
                    {{"A) Jupiter", "it has fewer confirmed moons."}, {"B) Mars", "only two small moons."}}}},
        DetailCase{"answer_phrase_in_any_case",
                   "THE CORRECT ANSWER IS: B) Paris\nIt is the capital.",
                   {"B) Paris", {"It is the capital."}, {}}},
        DetailCase{"bold_marker",
                   "A\n**Why the others are wrong:**\nB - no",
                   {"A", {}, {{"B", "no"}}}},
        DetailCase{"heading_marker_without_colon",
                   "A\n### Why the others are wrong\nB: no",
                   {"A", {}, {{"B", "no"}}}},
        DetailCase{"upper_case_marker_with_two_colons",
                   "A\nWHY THE OTHERS ARE WRONG::\nB",
                   {"A", {}, {{"B", ""}}}},
        DetailCase{"space_before_the_colon_is_no_marker",
                   "A\nWhy the others are wrong :\nB - no",
                   {"A", {"Why the others are wrong : B - no"}, {}}},
        DetailCase{"other_wording_is_no_marker",
                   "A\nexplained\n\nWhy the other options are wrong:\n- B \u2014 no",
                   {"A", {"explained", "Why the other options are wrong: - B \u2014 no"}, {}}},
        DetailCase{"only_the_first_marker_counts",
                   "A\nWhy the others are wrong:\nB - no\nWhy the others are wrong:",
                   {"A", {}, {{"B", "no"}, {"Why the others are wrong:", ""}}}},
        DetailCase{"em_dash_tried_before_hyphen",
                   "A\nWhy the others are wrong:\nB) Mars - small \u2014 no rings",
                   {"A", {}, {{"B) Mars - small", "no rings"}}}},
        DetailCase{"en_dash_hyphen_and_colon_separators",
                   "A\nWhy the others are wrong:\nB \u2013 one\nC - two: three\nD: four - five\nE:six",
                   {"A", {}, {{"B", "one"}, {"C", "two: three"}, {"D: four", "five"}, {"E:six", ""}}}},
        DetailCase{"list_marks_in_any_mix_and_blank_or_mark_only_lines",
                   "A\nWhy the others are wrong:\n\n*-\u2013\u2014\u2022 B) x \u2014 y\n  - \n\u2022\u2022\n-C\nD) Venus\n",
                   {"A", {}, {{"B) x", "y"}, {"C", ""}, {"D) Venus", ""}}}},
        DetailCase{"crlf_line_endings",
                   "A\r\nfirst\r\n\r\nsecond\r\nWhy the others are wrong:\r\nB - no\r\n",
                   {"A", {"first", "second"}, {{"B", "no"}}}},
        DetailCase{"marker_on_the_first_line",
                   "Why the others are wrong:\nB - no\nC",
                   {"", {}, {{"B", "no"}, {"C", ""}}}},
        DetailCase{"runs_of_blank_lines_separate_once",
                   "  \n\n A \n one\n\n\n two \n   \n three\n#kept *as written*",
                   {"A", {"one", "two", "three #kept *as written*"}, {}}},
        DetailCase{"only_white_space", " \n\u3000\t\r\n ", {"", {}, {}}},
        DetailCase{"empty", "", {"", {}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Leading and trailing '#', '*' and white space are removed, and so is a final colon. The space
// left before that colon in "x :" stays, which is why "Why the others are wrong :" is no marker.
TEST(AnswerDetailParse, HeadingMarksAreStrippedForTheMarkerOnly) {
    EXPECT_EQ(strip_heading_marks(kRejectedMarker), "Why the others are wrong");
    EXPECT_EQ(strip_heading_marks("  ## **Why:** ##  "), "Why");
    EXPECT_EQ(strip_heading_marks("x :"), "x ");
    EXPECT_EQ(strip_heading_marks("#*# "), "");
}

// Blank lines and lines holding only marks ("--") are skipped, not turned into empty options. Once
// the lines run out, every further call returns `nullopt`.
TEST(AnswerDetailParse, RejectedOptionsWalkOneLineAtATime) {
    RejectedOptions options({"", "- B - no", "--", "C"});
    EXPECT_EQ(options.next_rejected_option(), (RejectedOption{"B", "no"}));
    EXPECT_EQ(options.next_rejected_option(), (RejectedOption{"C", ""}));
    EXPECT_EQ(options.next_rejected_option(), std::nullopt);
    EXPECT_EQ(options.next_rejected_option(), std::nullopt);
}

// The 20000 blank-separated lines give 20000 paragraphs. The options are the 20000 dash lines plus
// the final '#' line; the all-'*' line holds only marks, so it adds nothing. That makes 20001.
// Time is not measured here; the counts only show the whole input was read.
TEST(AnswerDetailParse, LargeInputsStayLinear) {
    // Many lines, long lines and long runs of list marks and blanks: each part is read once.
    std::string text = "Headline\n";
    for (int i = 0; i < 20000; ++i) text += "word word word\n\n";
    text += "Why the others are wrong:\n";
    for (int i = 0; i < 20000; ++i) text += std::string(50, '-') + " B" + std::string(100, ' ') + "x\n";
    text += std::string(1 << 20, '*') + "\n" + std::string(1 << 20, '#');
    const auto detail = parse_answer_detail(text);
    EXPECT_EQ(detail.explanation.size(), 20000u);
    EXPECT_EQ(detail.rejected.size(), 20001u);
}

// Every call is sent as if from the "details" window.
CommandCall call_of(std::string name, json args = json::object()) {
    return CommandCall{std::move(name), std::move(args), "details"};
}

// Flattens a reply to text: its JSON dump, "<error> " plus the message, or "<not handled>" when no
// command matched.
std::string answer_text(const AppHandle& app, const std::string& name, json args = json::object()) {
    auto reply = dispatch_command(app, call_of(name, std::move(args)));
    if (!reply) return "<not handled>";
    if (auto* e = std::get_if<CommandError>(&*reply)) return "<error> " + e->message;
    return std::get<ordered_json>(*reply).dump();
}

// With nothing stored, `answer_detail` answers null, and `copy_answer` answers false and leaves
// the clipboard empty. When the clipboard write fails, `copy_answer` answers false and the
// clipboard keeps the earlier text, even though a new answer was stored.
TEST(AnswerDetailCommands, AnswerDetailAndCopyAnswerReadTheStoredText) {
    testing::TestApp t;
    EXPECT_EQ(answer_text(t.app, "answer_detail"), "null");
    EXPECT_EQ(answer_text(t.app, "copy_answer"), "false");
    EXPECT_EQ(t.shell->clipboard(), std::nullopt);

    const std::string stored =
        "Answer: C) Saturn\nIt has the most moons.\n\nWhy the others are wrong:\n- A) Jupiter \u2014 fewer.\n";
    t.app->state.store_last_answer(stored);
    EXPECT_EQ(answer_text(t.app, "answer_detail"),
              R"({"headline":"C) Saturn","explanation":["It has the most moons."],)"
              R"("rejected":[{"label":"A) Jupiter","note":"fewer."}]})");
    // The text as stored, marker and all, not the parsed record.
    EXPECT_EQ(answer_text(t.app, "copy_answer"), "true");
    EXPECT_EQ(t.shell->clipboard(), stored);

    t.shell->clipboard_succeeds = false;
    t.app->state.store_last_answer("B");
    EXPECT_EQ(answer_text(t.app, "copy_answer"), "false");
    EXPECT_EQ(t.shell->clipboard(), stored);
}

// The height is clamped to the range 220 to 620, and the width is always 460. The size request
// carries a whole number: 219.9 gives 220 and 400.5 gives 400. A height that is not finite sends
// no size request, but the window is still shown and focused.
TEST(AnswerDetailCommands, FitDetailsClampsTheHeightAndRevealsTheWindow) {
    struct Case {
        double height;
        const char* size;  // the size request, or none for a height that is not finite
    } cases[] = {
        {100, "size 460x220 details"},   {219.9, "size 460x220 details"},  {220, "size 460x220 details"},
        {400.5, "size 460x400 details"}, {620, "size 460x620 details"},   {620.1, "size 460x620 details"},
        {1000, "size 460x620 details"},  {-5, "size 460x220 details"},
        {std::numeric_limits<double>::infinity(), nullptr},
        {-std::numeric_limits<double>::infinity(), nullptr},
        {std::numeric_limits<double>::quiet_NaN(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        testing::TestApp t;
        ASSERT_TRUE(t.shell->create_window(details_window_config()));
        // Clears the log of the window creation, so only the requests made by `fit_details` are
        // compared.
        t.shell->clear_log();
        // The bridge reads JSON numbers; a height that is not finite only reaches the body directly.
        auto reply = std::isfinite(c.height)
                         ? dispatch_command(t.app, call_of("fit_details", {{"height", c.height}}))
                         : commands::fit_details(t.app, c.height);
        ASSERT_TRUE(reply);
        EXPECT_EQ(std::get<ordered_json>(*reply), nullptr);
        std::vector<std::string> want;
        if (c.size) want.push_back(c.size);
        want.push_back("show details");
        want.push_back("focus details");
        const auto log = t.shell->log();
        // Only the first `want.size()` log entries are compared, so entries after the focus
        // request do not fail the test.
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + std::min(log.size(), want.size())), want);
        EXPECT_TRUE(t.shell->window("details")->visible);
    }
    // The clamp itself keeps the fraction; the whole number appears only in the size request.
    EXPECT_DOUBLE_EQ(clamp_details_height(400.5), 400.5);
}

// With no details window, `fit_details` answers null and neither creates nor shows a window.
TEST(AnswerDetailCommands, FitDetailsWithoutTheWindowOpensNothing) {
    testing::TestApp t;
    EXPECT_EQ(answer_text(t.app, "fit_details", {{"height", 300}}), "null");
    EXPECT_TRUE(t.shell->log().empty());
    EXPECT_FALSE(t.shell->window_exists("details"));
}

} // namespace
} // namespace qvn
