// Readers of tool output and other JSON against large and deeply nested inputs: their cost must
// grow with the length of the input, not with its square. The bounds are processor time, not wall
// time, and loose on purpose (a linear reader takes milliseconds, a quadratic one many seconds),
// so a loaded machine or a sanitizer build does not trip them.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "affiliate.h"
#include "json_util.h"
#include "provider/gemini.h"
#include "provider/model_lists.h"
#include "state.h"
#include "support/temp_dir.h"
#include "update/manifest.h"
#include "update/stage.h"

namespace qvn {
namespace {

// Processor seconds this process has used since `start`.
double cpu_seconds_since(std::clock_t start) { return double(std::clock() - start) / CLOCKS_PER_SEC; }
constexpr double kLinearBound = 5.0;

// Processor seconds `work` takes.
double cpu_seconds_of(const std::function<void()>& work) {
    const std::clock_t start = std::clock();
    work();
    return cpu_seconds_since(start);
}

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

// Wide JSON: many small objects side by side in one array. The bound is set beside the stock
// parser's time for the same text (a quarter of a second plus ten times it), which keeps it loose
// in a sanitizer build, while a reader that rescans the siblings each time an object closes takes
// a hundred times the stock parser's time for ten megabytes.

constexpr std::string_view kSmallObject = R"({"id":123456,"name":"item","on":true})";

// `count` copies of `object`, comma-separated.
std::string objects(std::string_view object, std::size_t count) {
    std::string out;
    out.reserve(count * (object.size() + 1));
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += object;
    }
    return out;
}

bool is_array_of(const std::optional<nlohmann::json>& value, std::size_t count) {
    return value && value->is_array() && value->size() == count;
}

// Processor seconds the stock parser takes to read `text`.
double stock_seconds(const std::string& text) {
    return cpu_seconds_of([&] { EXPECT_FALSE(nlohmann::json::parse(text).is_discarded()); });
}

// Whether `read` gives its expected result within the bound for a text the stock parser reads in
// `stock` seconds.
::testing::AssertionResult read_in_linear_time(double stock, const std::function<bool()>& read) {
    bool read_as_expected = false;
    const double taken = cpu_seconds_of([&] { read_as_expected = read(); });
    const double bound = 0.25 + 10 * stock;
    if (!read_as_expected) return ::testing::AssertionFailure() << "not read as expected";
    if (taken >= bound) {
        return ::testing::AssertionFailure() << "took " << taken << " s of processor time; the bound was " << bound
                                             << " s (the stock parser took " << stock << " s)";
    }
    return ::testing::AssertionSuccess();
}

TEST(LargeInput, AnArrayOfEmptyObjectsIsReadInLinearTime) {
    const std::string empties = "[" + objects("{}", 80'000) + "]";
    ASSERT_GE(empties.size(), 240'000u);
    const auto every_key = [](const JsonPath&, const std::string&) { return true; };
    const double stock = stock_seconds(empties);
    EXPECT_TRUE(read_in_linear_time(stock, [&] { return is_array_of(parse_json_strict(empties), 80'000); }));
    EXPECT_TRUE(read_in_linear_time(
        stock, [&] { return is_array_of(parse_json_watching_keys(empties, every_key), 80'000); }));
}

TEST(LargeInput, TenMegabytesOfSmallObjectsAreReadInLinearTimeByEveryJsonReader) {
    testing::TempDir stage;
    std::ofstream(stage / "installer") << "#!/bin/sh\n";

    struct Reader {
        const char* name;
        std::string head, tail;  // around the objects
        std::string_view object;
        std::function<bool(const std::string& text, std::size_t count)> read;
    };
    const Reader readers[] = {
        // Backend replies are read by the first.
        {"strict", "[", "]", kSmallObject,
         [](const std::string& text, std::size_t count) { return is_array_of(parse_json_strict(text), count); }},
        {"watching keys", "[", "]", kSmallObject,
         [](const std::string& text, std::size_t count) {
             return is_array_of(parse_json_watching_keys(text, [](const JsonPath& path, const std::string& key) {
                                 return path == JsonPath{"[]"} && key == "id";
                             }),
                             count);
         }},
        {"settings", R"({"autoUpdate":false,"extra":[)", "]}", kSmallObject,
         [](const std::string& text, std::size_t) {
             const auto settings = parse_settings(text);
             return settings && settings->auto_update == false;
         }},
        {"update manifest", R"({"version":"5.1","extra":[)", "]}", kSmallObject,
         [](const std::string& text, std::size_t) {
             const auto manifest = read_manifest(text);
             return manifest && manifest->version == "5.1";
         }},
        {"pending record", R"({"version":"5.1","file":"installer","extra":[)", "]}", kSmallObject,
         [&](const std::string& text, std::size_t) {
             std::ofstream(stage / "pending.json", std::ios::binary | std::ios::trunc) << text;
             const auto pending = read_pending(stage.path());
             return pending && pending->version == "5.1";
         }},
        {"model catalogue", R"({"models":[)", "]}", R"({"slug":"m","visibility":"list","priority":1})",
         [](const std::string& text, std::size_t count) {
             const auto entries = read_codex_catalog(text);
             return entries && entries->size() == count;
         }},
        {"referral standing", R"({"code":"A","extra":[)", "]}", kSmallObject,
         [](const std::string& text, std::size_t) {
             const auto reply = read_standing_reply_text(text);
             const auto* standing = reply ? std::get_if<Standing>(&*reply) : nullptr;
             return standing && standing->code == "A";
         }},
        {"result line", R"({"event":"result","result":{"status":"SUCCESS","response":"B","extra":[)", "]}}\n",
         kSmallObject, [](const std::string& text, std::size_t) { return read_agy_output(text).answer == "B"; }},
    };
    constexpr std::size_t kBytes = std::size_t{10} << 20;
    // Once for all of them: the texts differ only around the objects.
    const double stock = stock_seconds("[" + objects(kSmallObject, kBytes / (kSmallObject.size() + 1)) + "]");
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        const std::size_t count = kBytes / (reader.object.size() + 1);
        const std::string text = reader.head + objects(reader.object, count) + reader.tail;
        EXPECT_TRUE(read_in_linear_time(stock, [&] { return reader.read(text, count); })) << text.size() << " bytes";
    }
}

} // namespace
} // namespace qvn
