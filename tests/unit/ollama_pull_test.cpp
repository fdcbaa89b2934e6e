// Model downloads without a server: the size text, the phase of a status, the stream's lines,
// the target label and the 200 ms throttle on a virtual clock.
#include <gtest/gtest.h>

#include "ollama.h"
#include "setup/ollama_pull.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// size_text formats done and total on their own scales and joins them with " of ". A zero total
// gives empty text even when done is not zero. A done above total is printed unchanged. 1'048'575
// bytes is 1023.999 KB, which rounds to 1024 KB, yet it stays in KB because it is below 1'048'576.
// The largest uint64 still formats, as 17179869184.0 GB.
TEST(SizeText, Examples) {
    struct Case {
        std::uint64_t done, total;
        const char* text;
    };
    const Case cases[] = {
        {0, 4'194'304, "0 MB of 4 MB"},
        {512, 2'048, "1 KB of 2 KB"},
        {2'560, 3'584, "2 KB of 4 KB"}, // 2.5 -> 2 and 3.5 -> 4: ties go to even
        {1'048'575, 5'242'880, "1024 KB of 5 MB"},
        {1'073'741'823, 1'610'612'736, "1024 MB of 1.5 GB"},
        {5, 0, ""},
        {1, 1, "1 KB of 1 KB"},
        {5'000'000'000, 4'000'000'000, "4.7 GB of 3.7 GB"},
        {~std::uint64_t{0}, ~std::uint64_t{0}, "17179869184.0 GB of 17179869184.0 GB"},
    };
    // The byte counts are streamed into the failure message so a failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(size_text(c.done, c.total), c.text) << c.done << " " << c.total;
}

// pull_phase matches prefixes without regard to case, so "PULLING MANIFEST" starts the pull.
// "pulling manifest" wins over the shorter "pulling" prefix, and "successful and more" still
// counts as "success". "done", "pull" and the empty status fall through to "Working…".
TEST(PullPhase, StatusPrefixes) {
    const std::pair<const char*, const char*> cases[] = {
        {"PULLING MANIFEST", "Starting…"},
        {"pulling manifest", "Starting…"},
        {"pulling 6a0746a1ec1a", "Downloading…"},
        {"verifying sha256 digest", "Checking…"},
        {"writing manifest", "Finishing…"},
        {"removing any unused layers", "Finishing…"},
        {"success", "Done"},
        {"successful and more", "Done"},
        {"done", "Working…"},
        {"pull", "Working…"},
        {"", "Working…"},
        {"pulling", "Downloading…"},
        {"something else", "Working…"},
    };
    for (const auto& [status, phase] : cases) EXPECT_EQ(pull_phase(status), phase) << status;
}

// read_pull_event takes status, completed, total and whether an error member is present. The
// digest member is ignored.
TEST(PullEvent, WhatReadsAndWhatIsSkipped) {
    auto ev = read_pull_event(R"({"status":"pulling x","completed":5,"total":10,"digest":"sha256:1"})");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->status, "pulling x");
    EXPECT_EQ(ev->completed, 5u);
    EXPECT_EQ(ev->total, 10u);
    EXPECT_FALSE(ev->error);

    // A null error counts as absent, while an empty error string still marks the line as an error.
    ev = read_pull_event(R"({"error":null})");
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->error);
    EXPECT_EQ(ev->status, "");
    ev = read_pull_event(R"({"error":""})");
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->error);
    // The largest uint64 is accepted as a total; one more, on the list below, rejects the whole
    // line.
    ev = read_pull_event(R"({"total":18446744073709551615})");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->total, ~std::uint64_t{0});

    // These lines give no event: blank lines, non-objects, negative or fractional counts, a null
    // or quoted total, and a status or error that is not a string.
    for (const char* line : {"", "   ", "pulling manifest", "[]", "42", R"({"completed":-1})",
                             R"({"completed":1.5})", R"({"total":null})", R"({"total":"10"})",
                             R"({"status":7})", R"({"error":3})", R"({"total":18446744073709551616})"}) {
        EXPECT_FALSE(read_pull_event(line)) << line;
    }
}

// The unknown member x holds arrays nested 200,000 deep. An event still comes back with an empty
// status, so skipped members do not stop the reading, however deep they go.
TEST(PullEvent, DeepNestingStaysCheap) {
    std::string line = R"({"x":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    auto ev = read_pull_event(line);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->status, "");
}

// Only exact catalogue names get their fixed label. A name that differs in case, or that carries a
// tag, falls back to model_label's derived label.
TEST(PullTarget, CatalogueNamesByteForByte) {
    EXPECT_EQ(pull_target("moondream"), "Moondream");
    EXPECT_EQ(pull_target("llama3.2-vision"), "Llama 3.2 Vision");
    EXPECT_EQ(pull_target("Llama3.2-vision"), model_label("Llama3.2-vision"));
    EXPECT_EQ(pull_target("llama3.2-vision:11b"), "Llama3.2 Vision (11b)");
}

TEST(PullProgress, ShownAtMostEvery200msOnTheVirtualClock) {
    testing::TestApp t;
    Ollama& ollama = t.app->ollama;
    PullProgress progress(t.app, "Moondream");
    auto shown = [&] {
        int n = 0;
        for (const auto& e : t.shell->events()) n += e.name == "qvn://ollama";
        return n;
    };

    // The first readable line shows at once, however soon it comes.
    EXPECT_TRUE(progress.line("not json"));
    // A line that cannot be read still lets the pull go on, since line returns true, but it
    // displays nothing.
    EXPECT_EQ(shown(), 0);
    EXPECT_TRUE(progress.line(R"({"status":"pulling manifest"})"));
    EXPECT_EQ(shown(), 1);
    EXPECT_EQ(ollama.job(), (ProgressJob{"download", "Moondream", "Starting…", "", std::nullopt}));

    // 199 ms after the last displayed update, the line is held back.
    t.clock->advance(199ms);
    EXPECT_TRUE(progress.line(R"({"status":"pulling 6a07","completed":524288,"total":1048576})"));
    EXPECT_EQ(shown(), 1);
    // At exactly 200 ms the next line shows, so the wait is inclusive. 786432 of 1048576 is 75
    // percent, displayed as "768 KB of 1 MB".
    t.clock->advance(1ms);
    EXPECT_TRUE(progress.line(R"({"status":"pulling 6a07","completed":786432,"total":1048576})"));
    EXPECT_EQ(shown(), 2);
    EXPECT_EQ(ollama.job(), (ProgressJob{"download", "Moondream", "Downloading…", "768 KB of 1 MB", 75}));

    // completed beyond total: 100 percent, both sizes as they are.
    t.clock->advance(250ms);
    // 3 MB completed of 2 MB total would be 150 percent; it is clamped to 100.
    EXPECT_TRUE(progress.line(R"({"status":"pulling 6a07","completed":3145728,"total":2097152})"));
    EXPECT_EQ(ollama.job()->percent, 100);
    EXPECT_EQ(ollama.job()->size, "3 MB of 2 MB");

    // A status without a total: empty size, no percent.
    t.clock->advance(250ms);
    EXPECT_TRUE(progress.line(R"({"status":"verifying sha256 digest"})"));
    EXPECT_EQ(ollama.job(), (ProgressJob{"download", "Moondream", "Checking…", "", std::nullopt}));

    // "success" within 200 ms of the last shown line is not shown.
    t.clock->advance(100ms);
    // This line comes 100 ms after the Checking update was shown, so the phase stays "Checking…".
    EXPECT_TRUE(progress.line(R"({"status":"success"})"));
    EXPECT_EQ(ollama.job()->phase, "Checking…");

    // An error line fails the pull, even inside the 200 ms.
    EXPECT_FALSE(progress.line(R"({"error":"pull model manifest: file does not exist"})"));
}

} // namespace
} // namespace qvn
