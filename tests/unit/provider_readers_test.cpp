// The readers of what the AI tools print: sign-in probes, model lists, versions, answer runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider.h"
#include "provider/claude.h"
#include "provider/codex.h"
#include "provider/commands.h"

namespace qvn {
namespace {

// The reader parses one JSON value from the first '{', allowing text before it and white space
// after. loggedIn must be the boolean true. Trailing words or a second object fail. In "[{...}]"
// the object parses from the first brace, but the trailing "]" fails the case.
TEST(ClaudeAuthStatus, ReadsOneObjectFromTheFirstBrace) {
    struct Case {
        const char* out;
        bool signed_in;
    } cases[] = {
        {R"({"loggedIn":true,"authMethod":"claude.ai"})", true},
        {"Checking...\n{\"loggedIn\": true}\n", true},
        {"  \n{\"loggedIn\":true}  \n\n", true},
        {R"({"loggedIn":false})", false},
        {R"({"loggedIn":"true"})", false},
        {R"({"other":1})", false},
        {"{\"loggedIn\":true}\ntrailing words", false},
        {"{\"loggedIn\":true}{}", false},
        {"not json at all", false},
        {"", false},
        {"{broken", false},
        {"[{\"loggedIn\":true}]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_claude_auth_status(c.out), c.signed_in) << c.out;
    }
}

// The exit code must be 0, and nullopt, meaning the tool was stopped, is not enough. "logged in"
// may appear in either stream, in any case, but "not logged in" turns the answer to no.
TEST(CodexLoginStatus, NeedsExitZeroAndSaysLoggedInButNotNotLoggedIn) {
    struct Case {
        const char* out;
        const char* err;
        std::optional<int> exit_code;
        bool signed_in;
    } cases[] = {
        {"Logged in using ChatGPT\n", "", 0, true},
        {"", "LOGGED IN using an API key", 0, true},
        {"Logged in using ChatGPT\n", "", 1, false},
        {"Logged in using ChatGPT\n", "", std::nullopt, false},  // stopped at its time limit
        {"Not logged in\n", "", 0, false},
        {"", "not logged in", 0, false},
        {"Signed out", "", 0, false},
        {"", "", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_codex_login_status(c.out, c.err, c.exit_code), c.signed_in) << c.out << "|" << c.err;
    }
}

// Each line splits at a tab, and both sides are trimmed. The slug must be non-empty with no blank
// or slash, and the label must not be blank. CRLF endings are accepted, and a repeated slug is
// kept as a second entry.
TEST(AgyModels, KeepsTabSeparatedLinesWithPlainSlugs) {
    std::string out =
        "gemini-2.5-pro\tGemini 2.5 Pro\r\n"
        "  gemini_flash.2 \t  Flash  \n"
        "bad slug\tBlank inside\n"
        "bad/slug\tSlash inside\n"
        "no tab here\n"
        "\tNo slug\n"
        "empty-label\t   \n"
        "gemini-2.5-pro\tGemini 2.5 Pro";
    std::vector<Variant> want = {
        {"gemini-2.5-pro", "Gemini 2.5 Pro", ""},
        {"gemini_flash.2", "Flash", ""},
        {"gemini-2.5-pro", "Gemini 2.5 Pro", ""},
    };
    EXPECT_EQ(read_agy_models(out), want);
    EXPECT_TRUE(read_agy_models("model one\nmodel two\n").empty());
    EXPECT_TRUE(read_agy_models("").empty());
}

// The version is the first white-space-separated word that, after leading 'v's are dropped, holds
// only digits and dots and at least one digit. "vv0.149.0" gives "0.149.0", and "1.2-beta" is
// passed over because of its hyphen.
TEST(ToolVersion, FirstWordOfDigitsAndDotsWithADigit) {
    struct Case {
        const char* out;
        std::optional<std::string> version;
    } cases[] = {
        {"codex-cli 0.149.0\n", "0.149.0"},
        {"codex-cli vv0.149.0", "0.149.0"},
        {"2.1.215 (Claude Code)", "2.1.215"},
        {"v22", "22"},
        {"version . 1.2", "1.2"},      // a word of dots alone is no version
        {"tool v 3.0", "3.0"},         // a bare "v" is no version
        {"tool 1.2-beta 1.3", "1.3"},
        {"no version here", std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
        {"tool\u00a01.4.2\u2003(build)", "1.4.2"},  // no-break and em spaces are white space
        {"tool\u30001.5", "1.5"},                      // so is the ideographic space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_tool_version(c.out), c.version) << c.out;
    }
}

// Only lines of type "result" count. A result is the answer unless is_error is true or a subtype
// other than "success" is given, with null members treated as absent. A later answer replaces an
// earlier one. Failed results append their text to error_text with no separator.
TEST(ClaudeOutput, GoodResultsAnswerFailedOnesCollectErrors) {
    struct Case {
        const char* name;
        std::string out;
        std::optional<std::string> answer;
        std::string error_text;
    } cases[] = {
        {"success", R"({"type":"result","subtype":"success","is_error":false,"result":"B"})", "B", ""},
        {"no subtype, no is_error", R"({"type":"result","result":"C"})", "C", ""},
        {"is_error true", R"({"type":"result","subtype":"success","is_error":true,"result":"rate limit hit"})",
         std::nullopt, "rate limit hit"},
        {"other subtype", R"({"type":"result","subtype":"error_max_turns","result":"x"})", std::nullopt, "x"},
        {"later good result replaces earlier",
         "{\"type\":\"result\",\"result\":\"A\"}\r\n{\"type\":\"result\",\"result\":\"D\"}\n", "D", ""},
        {"errors joined without separator",
         "{\"type\":\"result\",\"is_error\":true,\"result\":\"one\"}\n"
         "{\"type\":\"result\",\"is_error\":true,\"result\":\"two\"}",
         std::nullopt, "onetwo"},
        {"null members count as absent", R"({"type":"result","subtype":null,"is_error":null,"result":"E"})", "E",
         ""},
        {"skipped lines",
         "garbage\n{\"type\":\"assistant\",\"result\":\"no\"}\n{\"result\":\"no type\"}\n"
         "{\"type\":\"result\",\"is_error\":\"yes\",\"result\":\"bad member\"}\n"
         "{\"type\":\"result\"}\n{\"type\":\"result\",\"result\":\"F\"} tail\n",
         std::nullopt, ""},
        {"answer kept beside errors",
         "{\"type\":\"result\",\"is_error\":true,\"result\":\"oops\"}\n{\"type\":\"result\",\"result\":\"G\"}", "G",
         "oops"},
    };
    for (const auto& c : cases) {
        auto reading = read_claude_output(c.out);
        EXPECT_EQ(reading.answer, c.answer) << c.name;
        EXPECT_EQ(reading.error_text, c.error_text) << c.name;
    }
}

// An item.completed whose item type is agent_message sets the answer; a missing text gives an
// empty answer rather than none, and the later message wins. Both turn.failed messages and error
// events append to error_text. An error event with no message adds nothing, so "stream " and
// "disconnected" join directly.
TEST(CodexOutput, AgentMessagesAnswerFailuresCollectErrors) {
    struct Case {
        const char* name;
        std::string out;
        std::optional<std::string> answer;
        std::string error_text;
    } cases[] = {
        {"two agent messages, the later wins",
         "{\"type\":\"thread.started\"}\n"
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"A\"}}\n"
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"thinking\"}}\n"
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"B\"}}\n",
         "B", ""},
        {"agent message without text", R"({"type":"item.completed","item":{"type":"agent_message"}})", "", ""},
        {"turn failed", R"({"type":"turn.failed","error":{"message":"You've hit your usage limit."}})",
         std::nullopt, "You've hit your usage limit."},
        {"error lines", "{\"type\":\"error\",\"message\":\"stream \"}\n{\"type\":\"error\"}\n{\"type\":\"error\","
                        "\"message\":\"disconnected\"}",
         std::nullopt, "stream disconnected"},
        {"item without type is no event", R"({"type":"item.completed","item":{"text":"A"}})", std::nullopt, ""},
        {"null item counts as absent", R"({"type":"item.completed","item":null})", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto reading = read_codex_output(c.out);
        EXPECT_EQ(reading.answer, c.answer) << c.name;
        EXPECT_EQ(reading.error_text, c.error_text) << c.name;
    }
}

// The expected line is built with nlohmann::json, whose dump writes object keys in sorted order.
// The line must match that exactly, with the image part before the text and a closing newline.
TEST(ClaudeInputLine, IsCompactSortedJsonWithBase64Picture) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0xff, 0x00, 0x10};
    std::string prompt = "Answer \"this\"\n\tné\x01 \\ end";
    std::string line = claude_input_line(png, "image/png", prompt);

    nlohmann::json want = {
        {"type", "user"},
        {"message",
         {{"role", "user"},
          {"content",
           {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBOR/8AEA=="}}}},
            {{"type", "text"}, {"text", prompt}}}}}}};
    EXPECT_EQ(line, want.dump() + "\n");
}

// The broken bytes become replacement characters, and the whole line stays valid JSON.
TEST(ClaudeInputLine, ReplacesIllFormedUtf8) {
    std::string line = claude_input_line({}, "image/png", "a\xff" "b\xed\xa0\x80");
    EXPECT_NE(line.find(R"("text":"a)" "\xEF\xBF\xBD" "b"), std::string::npos) << line;
    EXPECT_TRUE(nlohmann::json::accept(line));
}

// In claude's arguments, index 7 is the model, "opus" by default, and each empty string is a
// separate argument. For codex the model flags go just before the final "-".
TEST(ToolCommands, AnswerRunArgumentsInOrder) {
    using commands::Args;
    Args claude = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--model",
                   "opus", "--tools", "", "--strict-mcp-config", "--disable-slash-commands", "--setting-sources",
                   "", "--no-session-persistence", "--system-prompt", ""};
    EXPECT_EQ(commands::claude_answer(std::nullopt), claude);
    claude[7] = "sonnet";
    EXPECT_EQ(commands::claude_answer("sonnet"), claude);

    Args codex = {"exec", "--json", "-c", "model_reasoning_effort=\"none\"", "--ephemeral", "--skip-git-repo-check",
                  "-s", "read-only", "-i", "/cache/0123abcd0001", "-"};
    // "model_reasoning_effort=" is 23 characters, and the quoted "none" adds 6, making 29. The
    // quotes are therefore part of the argument itself.
    EXPECT_EQ(codex[3].size(), 29u);
    EXPECT_EQ(commands::codex_answer("/cache/0123abcd0001", std::nullopt), codex);
    codex.insert(codex.end() - 1, {"-m", "gpt-5.2"});
    EXPECT_EQ(commands::codex_answer("/cache/0123abcd0001", "gpt-5.2"), codex);

    EXPECT_EQ(commands::agy_answer(std::nullopt).back(), "--print=");
    Args agy = commands::agy_answer("gemini-2.5-pro");
    // The agy list is compared only on its last four entries: the model sits just before the
    // "--print=" argument.
    Args agy_tail(agy.end() - 4, agy.end());
    EXPECT_EQ(agy_tail, (Args{"--disable-slash-commands", "--model", "gemini-2.5-pro", "--print="}));
}

// A slug that starts with '-', is empty, or holds a control character is refused. claude falls
// back to "opus", while codex and agy leave out the model flag entirely.
TEST(ToolCommands, UnsafeModelSlugsAreNotPassed) {
    for (const char* slug : {"-x", "--dangerously-skip-permissions", "", "op\nus", "a\x7f", "tab\tbed"}) {
        EXPECT_EQ(commands::claude_answer(std::string_view(slug))[7], "opus") << slug;
        auto codex = commands::codex_answer("/p", std::string_view(slug));
        EXPECT_EQ(std::count(codex.begin(), codex.end(), "-m"), 0) << slug;
        auto agy = commands::agy_answer(std::string_view(slug));
        EXPECT_EQ(std::count(agy.begin(), agy.end(), "--model"), 0) << slug;
    }
    // Colons, dots and hyphens inside a slug are allowed through unchanged.
    EXPECT_EQ(commands::safe_model_slug("llama3.2-vision:11b"), "llama3.2-vision:11b");
}

} // namespace
} // namespace qvn
