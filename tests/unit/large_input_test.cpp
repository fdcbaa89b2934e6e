// Readers of tool output against large and deeply nested inputs: their cost must grow with the
// length of the input, not with its square. The bound is processor time, not wall time, and loose
// on purpose (a linear reader takes milliseconds, a quadratic one many seconds), so a loaded
// machine or a sanitizer build does not trip it.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "json_util.h"
#include "provider/gemini.h"
#include "provider/model_lists.h"

namespace qvn {
namespace {

// Processor seconds this process has used since `start`.
double cpu_seconds_since(std::clock_t start) { return double(std::clock() - start) / CLOCKS_PER_SEC; }
constexpr double kLinearBound = 5.0;

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(LargeInput, DeeplyNestedJsonIsReadInLinearTime) {
    // 40 KB of arrays nested 20,000 deep inside a catalogue entry: read, the nesting ignored.
    const std::string catalogue = R"({"models":[{"slug":"m1","visibility":"list","extra":)" +
                                  repeated("[", 20'000) + repeated("]", 20'000) + "}]}";
    std::clock_t start = std::clock();
    auto entries = read_codex_catalog(catalogue);
    EXPECT_LT(cpu_seconds_since(start), kLinearBound);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].slug, "m1");

    // Objects nested 10,000 deep beside a result: the result still counts.
    const std::string line = R"({"event":"result","result":{"response":"B","status":"SUCCESS","x":)" +
                             repeated(R"({"k":)", 10'000) + "1" + repeated("}", 10'000) + "}}\n";
    start = std::clock();
    auto reading = read_agy_output(line);
    EXPECT_LT(cpu_seconds_since(start), kLinearBound);
    EXPECT_EQ(reading.answer, "B");

    // A watched key repeated at the bottom of a deep path is still seen there.
    std::size_t deepest = 0;
    const std::string nested = repeated(R"({"a":)", 5'000) + R"({"k":1,"k":2})" + repeated("}", 5'000);
    auto parsed = parse_json_watching_keys(nested, [&](const JsonPath& path, const std::string& key) {
        deepest = std::max(deepest, path.size());
        return key == "k";
    });
    EXPECT_FALSE(parsed.has_value());
    EXPECT_EQ(deepest, 5'000u);
}

TEST(LargeInput, ManyQuotedModelNamesAreReadInLinearTime) {
    // About 900 KB of help text whose model option quotes some 100,000 names, most of them new.
    std::string help = "Options:\n  --model <model>   Model. Provide an alias";
    for (int i = 0; i < 100'000; ++i) help += " 'm" + std::to_string(i) + "'";
    help += " 'm0' 'opus'\n  -h, --help   Display help\n";
    ASSERT_GT(help.size(), 800'000u);
    const std::clock_t start = std::clock();
    auto aliases = read_claude_model_aliases(help);
    EXPECT_LT(cpu_seconds_since(start), kLinearBound);
    ASSERT_EQ(aliases.size(), 100'001u);  // the repeated 'm0' is dropped, the first one kept
    EXPECT_EQ(aliases.front(), "m0");
    EXPECT_EQ(aliases[1], "m1");
    EXPECT_EQ(aliases.back(), "opus");
}

} // namespace
} // namespace qvn
