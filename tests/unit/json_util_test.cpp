// The strict JSON readers: which texts they refuse, what they build from the others, and where a
// watched key stands when it repeats. Their cost on large inputs is in large_input_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_util.h"

namespace qvn {
namespace {

using nlohmann::json;

// Keys starting with "w" are watched, wherever they stand.
bool starts_with_w(const JsonPath&, const std::string& key) { return key.starts_with('w'); }

// Any key beginning with "w" is watched at every path; an empty optional means the text was
// refused.
std::optional<json> watching(std::string_view text) { return parse_json_watching_keys(text, starts_with_w); }

// Each text goes through both readers. Strict refuses any key repeated within one object. The
// watching reader refuses a repeat only when the key is watched. Both refuse malformed or invalid
// UTF-8 text, a second value, comments, trailing commas, out-of-range numbers and empty input.
TEST(StrictJson, RefusesRepeatedKeysAndAnythingButOneValue) {
    enum Outcome { Refused, Read };
    struct Case {
        const char* name;
        std::string text;
        Outcome strict;    // parse_json_strict
        Outcome watching;  // parse_json_watching_keys, "w..." watched
    };
    const Case cases[] = {
        {"an object", R"({"a":1,"b":[true,null,"x",-2,2.5,18446744073709551615]})", Read, Read},
        {"a value alone", R"("text")", Read, Read},
        {"white space around", " \t\r\n{\"a\":1}\n\t ", Read, Read},
        {"the same key in sibling objects", R"([{"a":1,"w":1},{"a":2,"w":2}])", Read, Read},
        {"the same key in an object and its member", R"({"w":{"w":{"w":1}},"a":{"a":1}})", Read, Read},

        {"repeat at the top", R"({"a":1,"b":2,"a":3})", Refused, Read},
        {"watched repeat at the top", R"({"w":1,"b":2,"w":3})", Refused, Refused},
        {"repeat nested deep", R"({"x":{"y":[[{"z":{"a":1,"a":2}}]]}})", Refused, Read},
        {"watched repeat nested deep", R"({"x":{"y":[[{"z":{"w":1,"w":2}}]]}})", Refused, Refused},
        {"repeat in a later object of an array", R"([{"a":1},{"b":1},{"b":1,"a":2,"b":2},{}])", Refused, Read},
        {"watched repeat in an earlier object of an array", R"([{"w":1,"w":1},{"a":1},{}])", Refused, Refused},
        {"repeat after a member's object closed", R"({"a":{"b":1,"c":{}},"d":0,"a":2})", Refused, Read},
        {"watched repeat after a member's array closed", R"({"w":[{"b":1}],"d":0,"w":2})", Refused, Refused},
        {"repeated empty key", R"({"":1,"":2})", Refused, Read},
        {"repeat spelt with an escape", R"({"ab":1,"a\u0062":2})", Refused, Read},
        {"watched repeat spelt with an escape", R"({"wa":1,"\u0077a":2})", Refused, Refused},

        {"invalid UTF-8 in a text", "{\"a\":\"\xff\"}", Refused, Refused},
        {"invalid UTF-8 in a key", "{\"\xc3\":1}", Refused, Refused},
        {"an encoded surrogate in a text", "[\"\xed\xa0\x80\"]", Refused, Refused},
        {"a lone escaped surrogate", R"(["\ud800"])", Refused, Refused},
        {"trailing text", R"({"a":1} x)", Refused, Refused},
        {"two values", R"({}{})", Refused, Refused},
        {"two numbers", "1 2", Refused, Refused},
        {"a trailing comment", R"({"a":1} // note)", Refused, Refused},
        {"a leading comment", R"(/* note */ {"a":1})", Refused, Refused},
        {"a trailing comma", R"({"a":1,})", Refused, Refused},
        {"a number out of range", "[1e400]", Refused, Refused},
        {"an unclosed object", R"({"a":{"b":1})", Refused, Refused},
        {"nothing", "", Refused, Refused},
        {"white space only", " \n ", Refused, Refused},
    };
    // SCOPED_TRACE names the failing case, since all cases share one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto strict = parse_json_strict(c.text);
        const auto watched = watching(c.text);
        // Only whether a value came back is compared here; its contents are checked against the
        // stock parser below.
        EXPECT_EQ(strict.has_value(), c.strict == Read);
        EXPECT_EQ(watched.has_value(), c.watching == Read);
        // What is read is what the stock reader builds, the last of repeated keys kept.
        if (strict) {
            EXPECT_EQ(*strict, json::parse(c.text));
        }
        if (watched) {
            EXPECT_EQ(*watched, json::parse(c.text));
        }
    }
}

// The later value of an unwatched repeat replaces the earlier one whole, even with another type:
// the array under "a" gives way to the object. Repeats inside "x" collapse to "last" the same way.
TEST(StrictJson, AnUnwatchedKeyRepeatedKeepsItsLastValue) {
    const auto read = watching(R"({"a":[1,{"b":2}],"w":1,"a":{"c":[3]},"x":{"a":1,"a":"last"}})");
    ASSERT_TRUE(read.has_value());
    // nlohmann::json's default object type is a sorted map, so member order does not affect this
    // comparison.
    EXPECT_EQ(*read, json::parse(R"({"a":{"c":[3]},"w":1,"x":{"a":"last"}})"));
}

// The path lists the keys leading to the object holding the key, with "[]" for each array level
// rather than an index. For example, the "k" in {"m":[{"k":1,"k":2}]} is asked about with
// {"m","[]"}.
TEST(StrictJson, AWatchedKeyIsAskedAboutWithThePathOfItsObject) {
    struct Case {
        const char* text;
        JsonPath path;  // where the repeated "k" stands
    };
    const Case cases[] = {
        {R"({"k":1,"k":2})", {}},
        {R"({"a":{"k":1,"k":2}})", {"a"}},
        {R"({"m":[{"k":1},{"k":1,"k":2}]})", {"m", "[]"}},
        {R"([[{"x":{"k":1,"k":2}}]])", {"[]", "[]", "x"}},
        {R"({"a":{"b":[1]},"c":[{"d":{}}],"e":{"k":1,"k":2}})", {"e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<JsonPath> asked;
        // The callback is asked about every key, watched or not; only "k" is recorded and watched.
        const auto read = parse_json_watching_keys(c.text, [&](const JsonPath& path, const std::string& key) {
            if (key == "k") asked.push_back(path);
            return key == "k";
        });
        EXPECT_FALSE(read.has_value());
        ASSERT_FALSE(asked.empty());
        // Only the last recorded path is compared, which is that of the object holding the
        // repeated "k".
        EXPECT_EQ(asked.back(), c.path);
    }
    // Asked with the same path every time in one object: a key watched only there is refused
    // there alone.
    const auto only_under_m = [](const JsonPath& path, const std::string& key) {
        // The path must match exactly, so {"m"} (an object under "m") and {"n","[]"} do not match.
        return key == "k" && path == JsonPath{"m", "[]"};
    };
    EXPECT_FALSE(parse_json_watching_keys(R"({"m":[{"k":1,"k":2}]})", only_under_m).has_value());
    // Here "k" repeats at the top, under the array "n" and in the object "m", but never at
    // {"m","[]"}, so nothing watched repeats and the text is read.
    EXPECT_TRUE(parse_json_watching_keys(R"({"k":1,"k":2,"n":[{"k":1,"k":2}],"m":{"k":1,"k":2}})", only_under_m)
                    .has_value());
}

// The nesting is 100,000 levels deep. The unclosed arrays are refused by both readers, the closed
// ones are read, and among the nested objects only the one with a repeated "k" at the bottom is
// refused.
TEST(StrictJson, DeepNestingIsReadOrRefusedWithoutRecursion) {
    constexpr std::size_t kDepth = 100'000;
    const std::string open_arrays(kDepth, '[');
    const std::string closed_arrays = open_arrays + std::string(kDepth, ']');
    std::string objects;
    // Each prefix opens an object whose only key "a" leads one level deeper, so the innermost
    // object sits under 100,000 "a" keys.
    for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
    const std::string repeat_at_bottom = objects + R"({"k":1,"k":2})" + std::string(kDepth, '}');
    const std::string plain_bottom = objects + R"({"k":1})" + std::string(kDepth, '}');

    EXPECT_FALSE(parse_json_strict(open_arrays).has_value());
    EXPECT_FALSE(watching(open_arrays).has_value());
    EXPECT_TRUE(parse_json_strict(closed_arrays).has_value());
    EXPECT_TRUE(watching(closed_arrays).has_value());
    EXPECT_TRUE(parse_json_strict(plain_bottom).has_value());
    EXPECT_FALSE(parse_json_strict(repeat_at_bottom).has_value());

    std::size_t depth_asked = 0;
    // The path size is recorded whenever "k" is asked about. It should equal kDepth, one entry per
    // enclosing "a", with no array levels.
    const auto read = parse_json_watching_keys(repeat_at_bottom, [&](const JsonPath& path, const std::string& key) {
        if (key == "k") depth_asked = path.size();
        return key == "k";
    });
    EXPECT_FALSE(read.has_value());
    EXPECT_EQ(depth_asked, kDepth);
}

} // namespace
} // namespace qvn
