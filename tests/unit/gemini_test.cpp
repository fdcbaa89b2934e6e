// The Antigravity run's texts: the prompt with the picture's path, the input line, and the
// reading of its JSON-lines output.
#include <gtest/gtest.h>

#include "provider/commands.h"
#include "provider/gemini.h"

namespace qvn {
namespace {

// Only the first {image} is replaced. A prompt without the exact placeholder yields nothing rather
// than a prompt lacking the path. The question follows after a blank line.
TEST(GeminiPrompt, OnlyTheFirstPlaceholderBecomesThePath) {
    EXPECT_EQ(gemini_full_prompt("See {image} and {image}.", "/tmp/cache/ab12.png", "Answer it."),
              "See /tmp/cache/ab12.png and {image}.\n\nAnswer it.");
    EXPECT_EQ(gemini_full_prompt("See {imag}.", "/tmp/x.png", "Answer it."), std::nullopt);
    // Path bytes that are not UTF-8 reach the text as U+FFFD.
    EXPECT_EQ(gemini_full_prompt("{image}", std::filesystem::path("/tmp/\xff.png"), "Q"), "/tmp/\uFFFD.png\n\nQ");
}

// The line is compact, ends in a newline and escapes quotes and newlines. Keys are ordered by
// bytes, so content precedes role and text precedes type.
TEST(GeminiPrompt, InputLineIsCompactWithKeysInByteOrder) {
    EXPECT_EQ(agy_input_line("Look at \"/tmp/a.png\"\n\nA?"),
              "{\"event\":\"user\",\"message\":{\"content\":[{\"text\":\"Look at \\\"/tmp/a.png\\\"\\n\\nA?\","
              "\"type\":\"text\"}],\"role\":\"user\"}}\n");
}

// Both command tails share the same flags. A model adds --model and its name before --print=,
// which comes last in both.
TEST(GeminiCommandLine, TailWithAndWithoutAModel) {
    const commands::Args head = {"--input-format", "stream-json", "--output-format", "stream-json",
                                 "--sandbox", "--dangerously-skip-permissions", "--disable-slash-commands"};
    auto without = head;
    without.push_back("--print=");
    auto with = head;
    for (const char* arg : {"--model", "gemini-2.5-pro", "--print="}) with.push_back(arg);
    EXPECT_EQ(commands::agy_answer(std::nullopt), without);
    EXPECT_EQ(commands::agy_answer("gemini-2.5-pro"), with);
}

// Wraps a result object in the event line that read_agy_output looks for, ending in a newline.
std::string result_line(const std::string& body) { return R"({"event":"result","result":)" + body + "}\n"; }

// The table traces the reading rules. Status must be exactly SUCCESS and the response non-blank,
// and a later success replaces the answer exactly as sent, spaces kept. A result with denied
// actions and no usable answer clears any answer and stays refused even after a later success.
// Error texts are joined with no separator. A line whose read member is duplicated is skipped,
// while duplicated members the reader ignores do not matter. Other events, non-JSON text, CR LF
// and blank lines are ignored.
TEST(GeminiOutput, ResultLines) {
    const std::string ok_b = result_line(R"({"status":"SUCCESS","response":"B) Mars"})");
    const std::string ok_c = result_line(R"({"status":"SUCCESS","response":" C "})");
    struct Case {
        const char* name;
        std::string out;
        std::optional<std::string> answer;
        std::string error_text;
        bool refused;
    } cases[] = {
        {"one success", ok_b, "B) Mars", "", false},
        {"the second success wins, untrimmed", ok_b + ok_c, " C ", "", false},
        {"lower-case status", result_line(R"({"status":"success","response":"B"})"), std::nullopt, "", false},
        {"blank response", result_line(R"({"status":"SUCCESS","response":"  "})"), std::nullopt, "", false},
        {"refused after a success", ok_b + result_line(R"({"response":" ","denied_actions":[{"action":"read_file"}]})") + ok_c,
         std::nullopt, "", true},
        {"a refusal with an answer is no refusal",
         result_line(R"({"status":"SUCCESS","response":"B","denied_actions":[{"action":"x"}]})"), "B", "", false},
        {"errors are joined", result_line(R"({"error":"quota "})") + result_line(R"({"error":"exceeded"})"),
         std::nullopt, "quota exceeded", false},
        {"error before the refusal is kept", result_line(R"({"error":"E","denied_actions":[{"action":"x"}]})"),
         std::nullopt, "E", true},
        {"a line with a duplicate member is skipped",
         result_line(R"({"status":"SUCCESS","response":"A","response":"B"})") + ok_c, " C ", "", false},
        {"a duplicate unread member is fine",
         result_line(R"({"status":"SUCCESS","response":"B","usage":1,"usage":2})"), "B", "", false},
        {"other events and non-JSON lines change nothing",
         "starting\n{\"event\":\"message\",\"result\":{\"status\":\"SUCCESS\",\"response\":\"X\"}}\n" + ok_b +
             "{\"event\":\"result\"} trailing\n",
         "B) Mars", "", false},
        {"null result", R"({"event":"result","result":null})", std::nullopt, "", false},
        {"CR LF and blank lines", "\r\n" + result_line(R"({"status":"SUCCESS","response":"B"})") + "\r\n", "B", "", false},
        {"wrong member type", result_line(R"({"status":"SUCCESS","response":7})"), std::nullopt, "", false},
    };
    // Each reading is checked in all three parts, since a refusal or an error may come with or
    // without an answer.
    for (const auto& c : cases) {
        auto reading = read_agy_output(c.out);
        EXPECT_EQ(reading.answer, c.answer) << c.name;
        EXPECT_EQ(reading.error_text, c.error_text) << c.name;
        EXPECT_EQ(reading.refused, c.refused) << c.name;
    }
}

} // namespace
} // namespace qvn
