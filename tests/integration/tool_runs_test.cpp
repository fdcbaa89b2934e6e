// The Claude Code and Codex answer runs, and the sign-in probes, against the fake AI tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "provider.h"
#include "provider/claude.h"
#include "provider/codex.h"
#include "provider/commands.h"
#include "provider/temp_picture.h"
#include "support/fake_ai.h"
#include "support/processes.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A result line with is_error false counts as success, and its result text becomes the reply.
const std::string kSuccessLine = R"({"type":"result","subtype":"success","is_error":false,"result":"C) Saturn"})";

// Renders either side of the AnswerOutcome as one string, so a failed EXPECT_EQ prints both the
// expected and the actual outcome. An AnswerError appears as its integer value.
std::string outcome_text(const AnswerOutcome& outcome) {
    if (auto* reply = std::get_if<std::string>(&outcome)) return "reply: " + *reply;
    return "kind " + std::to_string(static_cast<int>(std::get<AnswerError>(outcome)));
}

// reply and kind build the expected strings in the same shape outcome_text produces.
std::string reply(const std::string& text) { return "reply: " + text; }
std::string kind(AnswerError error) { return "kind " + std::to_string(static_cast<int>(error)); }

class ToolRun : public ::testing::Test {
protected:
    void SetUp() override {
        // This runs before any tool starts, so the no_children_left check in TearDown can account
        // for processes the tools leave.
        testing::become_subreaper();
        // The tools inherit this process's environment: the fake finds its scenario and log.
        for (const auto& [name, value] : ai.env()) ::setenv(name.c_str(), value.c_str(), 1);
        t.app->limits.proc.collection = 1s;
    }
    void TearDown() override {
        // The fake's variables are removed so the next test does not inherit this test's scenario
        // or log.
        for (const auto& [name, value] : ai.env()) ::unsetenv(name.c_str());
        EXPECT_TRUE(testing::no_children_left()) << "a process was left behind";
    }

    // The fake is linked under the tool's name, and the spec's second member is left empty.
    LaunchSpec tool(const std::string& name) { return LaunchSpec{ai.link(name), {}}; }

    // Capture of a few bytes that stand for the PNG.
    Capture capture() {
        Capture c;
        std::string bytes = "\x89PNG\r\n\x1a\n-picture-bytes";
        c.png.append(bytes);
        // The size is 640 by 480 while the bytes are only a signature and filler; the tests check
        // that these exact bytes reach the tools.
        c.width = 640;
        c.height = 480;
        return c;
    }

    // argv[0] is the tool's path. Dropping it leaves only the arguments, which is what the
    // commands:: lists hold.
    std::vector<std::string> logged_args(const json& start) {
        auto argv = start["argv"].get<std::vector<std::string>>();
        return {argv.begin() + 1, argv.end()};
    }

    // Returns nothing when there is no cache folder or it does not exist yet. Tests use an empty
    // result to show a temporary picture was removed.
    std::vector<fs::path> cache_files() {
        std::vector<fs::path> files;
        if (auto dir = cache_dir(t.app); dir && fs::exists(*dir)) {
            for (const auto& e : fs::directory_iterator(*dir)) files.push_back(e.path());
        }
        return files;
    }

    testing::TestApp t;
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
    // The newline and the quotes in the prompt check that it survives JSON escaping on the way in.
    const std::string prompt = "Read the question in the picture.\n\nAnswer with \"the letter\" only.";
};

TEST_F(ToolRun, ClaudeGetsItsArgumentsAndOneJsonLine) {
    // The fake reads one line from standard input, then prints the success line.
    ai.set_scenario({{"tools", {{"claude", {{"steps", {{{"stdin", "line"}}, {{"stdout", kSuccessLine + "\n"}}}}}}}}});
    Capture c = capture();
    auto outcome = ask_claude(t.app, tool("claude"), c, prompt, std::nullopt);
    EXPECT_EQ(outcome_text(outcome), reply("C) Saturn"));

    auto start = ai.records("start").at(0);
    EXPECT_EQ(logged_args(start), commands::claude_answer(std::nullopt));
    // There are 17 arguments, and index 7 holds the model. With no model given it is "opus"; the
    // hang test shows "sonnet" there when "sonnet" is passed.
    EXPECT_EQ(logged_args(start).size(), 17u);
    EXPECT_EQ(logged_args(start)[7], "opus");
    EXPECT_EQ(start["cwd"], (*t.app->dirs.local / "work").string());
    // The expected line is built with the same helper from the same bytes, so the test compares
    // what was sent with what the helper makes.
    std::string line = claude_input_line(c.png.bytes(), "image/png", prompt);
    auto input = ai.records("stdin").at(0);
    EXPECT_EQ(input["text"], line);
    EXPECT_TRUE(line.ends_with("}\n"));
    // The line is one compact JSON object with the members of each object in byte order.
    json parsed = json::parse(line);
    // nlohmann::json keeps object keys sorted, and dump() with no indent is compact. Equality with
    // a re-dump therefore means the line had sorted keys and no spaces.
    EXPECT_EQ(parsed.dump() + "\n", line);
    // The text part is the second content item, after the picture.
    EXPECT_EQ(parsed["message"]["content"][1]["text"], prompt);
}

TEST_F(ToolRun, ClaudeOutcomes) {
    struct Case {
        const char* name;
        json steps;
        std::string outcome;
    } cases[] = {
        {"noise, then an answer that arrives after an error line",
         {{{"stdin", "line"}},
          {{"stdout", "not json\n{\"type\":\"system\"}\n{\"type\":\"result\",\"is_error\":true,\"result\":\"x\"}\n"}},
          {{"stdout", kSuccessLine}},
          {{"exit", 1}}},
         reply("C) Saturn")},
        {"failed result about a rate limit",
         {{{"stdout", R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: rate limit reached"})"}}},
         kind(AnswerError::RateLimited)},
        {"nothing printed, stderr asks to log in",
         {{{"stderr", "Invalid API key \xC2\xB7 Please run /login\n"}}, {{"exit", 1}}},
         kind(AnswerError::NotConnected)},
        {"update needed", {{{"stderr", "This model requires a newer version of Claude Code"}}}, kind(AnswerError::NeedsUpdate)},
        {"network", {{{"stdout", R"({"type":"result","is_error":true,"result":"getaddrinfo ENOTFOUND api"})"}}},
         kind(AnswerError::NoInternet)},
        {"memory", {{{"stderr", "JavaScript heap out of memory"}}}, kind(AnswerError::NotEnoughMemory)},
        {"unknown error", {{{"stderr", "segmentation fault"}}, {{"exit", 139}}}, kind(AnswerError::SomethingWentWrong)},
        {"silent exit", {{{"exit", 0}}}, kind(AnswerError::SomethingWentWrong)},
    };
    // Each case swaps the scenario on the same fixture. In the first case a success line after an
    // error line still wins, even though the tool exits with 1.
    for (const auto& c : cases) {
        ai.set_scenario({{"tools", {{"claude", {{"steps", c.steps}}}}}});
        EXPECT_EQ(outcome_text(ask_claude(t.app, tool("claude"), capture(), prompt, std::nullopt)), c.outcome)
            << c.name;
    }
}

TEST_F(ToolRun, ClaudeThatHangsTimesOutAndLeavesNothingBehind) {
    // Long enough for the tool to start its grandchild on a busy machine before it is stopped.
    t.app->limits.provider.claude_answer = 2s;
    ai.set_scenario({{"tools",
                      {{"claude",
                        {{"steps",
                          {{{"stdin", "line"}},
                           {{"stdout", "{\"type\":\"system\"}\n"}},
                           {{"spawn", {{"hold", json::array()}}}},
                           {{"hang", true}}}}}}}}});
    EXPECT_EQ(outcome_text(ask_claude(t.app, tool("claude"), capture(), prompt, "sonnet")),
              kind(AnswerError::TookTooLong));
    EXPECT_EQ(logged_args(ai.records("start").at(0))[7], "sonnet");
    // The grandchild's pid comes from the fake's spawned record. It must end too, not just the
    // tool.
    int grandchild = ai.records("spawned").at(0)["child"];
    EXPECT_TRUE(testing::process_ends(grandchild));
}

TEST_F(ToolRun, ClaudeAnswerStandsWhenAGrandchildLivesOn) {
    ai.set_scenario({{"tools",
                      {{"claude",
                        {{"steps", {{{"stdout", kSuccessLine}}, {{"spawn", {{"hold", json::array()}}}}}}}}}}});
    // The answer was printed before the grandchild was started and held, so the run returns the
    // reply and the grandchild still ends.
    EXPECT_EQ(outcome_text(ask_claude(t.app, tool("claude"), capture(), prompt, std::nullopt)), reply("C) Saturn"));
    EXPECT_TRUE(testing::process_ends(ai.records("spawned").at(0)["child"]));
}

TEST_F(ToolRun, MissingProgramIsNotInstalled) {
    LaunchSpec gone{t.dir / "no-such-tool", {}};
    // A program path that does not exist gives NotInstalled for both tools.
    EXPECT_EQ(outcome_text(ask_claude(t.app, gone, capture(), prompt, std::nullopt)), kind(AnswerError::NotInstalled));
    Capture c = capture();
    EXPECT_EQ(outcome_text(ask_codex(t.app, gone, c.png.bytes(), prompt, std::nullopt)),
              kind(AnswerError::NotInstalled));
    // The Codex run leaves no picture in the cache even though the program never started.
    EXPECT_TRUE(cache_files().empty());
}

TEST_F(ToolRun, CodexGetsThePictureFileAndThePrompt) {
    // The fake links the file passed after -i to witness, so its contents can be read after the
    // original name is gone.
    fs::path witness = t.dir / "witness";
    ai.set_scenario({{"tools",
                      {{"codex",
                        {{"steps",
                          {{{"arg_file", {{"after", "-i"}, {"link", witness.string()}}}},
                           {{"stdin", "all"}},
                           {{"stdout", "{\"type\":\"thread.started\"}\n"
                                       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"B\"}}\n"}}}}}}}}});
    Capture c = capture();
    auto outcome = ask_codex(t.app, tool("codex"), c.png.bytes(), prompt, "gpt-5.2");
    EXPECT_EQ(outcome_text(outcome), reply("B"));

    auto file = ai.records("arg_file").at(0);
    fs::path path = file["path"].get<std::string>();
    EXPECT_EQ(logged_args(ai.records("start").at(0)), commands::codex_answer(path.string(), "gpt-5.2"));
    EXPECT_EQ(path.parent_path(), *cache_dir(t.app));
    // The picture file's name is 12 lowercase hex characters inside the cache folder, and its mode
    // is 600 (owner read and write only).
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{12}")));
    EXPECT_TRUE(file["exists"]);
    EXPECT_TRUE(file["regular"]);
    EXPECT_EQ(file["mode"], "600");
    std::string png(c.png.view());
    EXPECT_EQ(file["size"], png.size());
    EXPECT_TRUE(file["linked"]);
    // The prompt goes in on standard input, matching the final "-" argument.
    EXPECT_EQ(ai.records("stdin").at(0)["text"], prompt);

    // Gone afterwards, and what it held was overwritten with zeros first.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(cache_files().empty());
    std::ifstream in(witness, std::ios::binary);
    std::string left((std::istreambuf_iterator<char>(in)), {});
    // Through the link, the file shows as many zero bytes as the PNG had, so its contents were
    // overwritten before it was removed.
    EXPECT_EQ(left, std::string(png.size(), '\0'));
}

TEST_F(ToolRun, CodexOutcomesAndThePictureGoesOnEveryPath) {
    struct Case {
        const char* name;
        json steps;
        std::string outcome;
    } cases[] = {
        {"later agent message wins",
         {{{"stdout", "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"A\"}}\n"
                      "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"R\"}}\n"
                      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"D\"}}\n"}}},
         reply("D")},
        {"usage limit", {{{"stdout", R"({"type":"turn.failed","error":{"message":"You've hit your usage limit."}})"}}},
         kind(AnswerError::RateLimited)},
        {"error line", {{{"stdout", R"({"type":"error","message":"stream disconnected: connection reset"})"}}},
         kind(AnswerError::NoInternet)},
        {"not logged in on stderr", {{{"stderr", "Error: not logged in"}}, {{"exit", 1}}},
         kind(AnswerError::NotConnected)},
        {"hangs", {{{"stdin", "all"}}, {{"hang", true}}}, kind(AnswerError::TookTooLong)},
        {"dies", {{{"signal", 9}}}, kind(AnswerError::SomethingWentWrong)},
    };
    for (const auto& c : cases) {
        // Only the hanging tool waits out its limit; the others get room on a busy machine.
        t.app->limits.provider.codex_answer = c.outcome == kind(AnswerError::TookTooLong) ? 300ms : 20s;
        ai.set_scenario({{"tools", {{"codex", {{"steps", c.steps}}}}}});
        Capture pic = capture();
        EXPECT_EQ(outcome_text(ask_codex(t.app, tool("codex"), pic.png.bytes(), prompt, std::nullopt)), c.outcome)
            << c.name;
        // The cache is empty after every outcome, including the timeout and the killed tool.
        EXPECT_TRUE(cache_files().empty()) << c.name;
    }
    // The last case ran with no model, so no -m appears, and "-" is still the last argument.
    auto args = logged_args(ai.records("start").back());
    EXPECT_EQ(std::count(args.begin(), args.end(), "-m"), 0);
    EXPECT_EQ(args.back(), "-");
}

TEST_F(ToolRun, CodexWithoutACacheFolderFailsBeforeStarting) {
    // With no local folder there is no cache folder for the picture, so the run fails before
    // starting the tool.
    t.app->dirs.local.reset();
    Capture c = capture();
    EXPECT_EQ(outcome_text(ask_codex(t.app, tool("codex"), c.png.bytes(), prompt, std::nullopt)),
              kind(AnswerError::SomethingWentWrong));
    EXPECT_TRUE(ai.records("start").empty());
}

TEST_F(ToolRun, SignInProbesAndVersion) {
    ai.set_scenario(
        {{"tools",
          {{"claude",
            {{"rules",
              {{{"when", {{"args", {"auth", "status"}}}}, {"steps", {{{"stdout", "Checking\n{\"loggedIn\": true}\n"}}}}},
               {{"when", {{"args", {"--version"}}}}, {"steps", {{{"stdout", "2.1.215 (Claude Code)\n"}}}}}}}}},
           {"codex",
            {{"rules",
              {{{"when", {{"args", {"login", "status"}}}}, {"steps", {{{"stderr", "Not logged in\n"}}, {{"exit", 0}}}}}}}}},
           {"agy",
            {{"rules",
              {{{"when", {{"args", {"models"}}}},
                {"steps", {{{"stdout", "gemini-2.5-pro\tGemini 2.5 Pro\nbad slug\tX\n"}}, {{"exit", 3}}}}}}}}}}}});
    EXPECT_TRUE(claude_auth_status(t.app, tool("claude")));
    EXPECT_EQ(provider_cli_version(t.app, tool("claude")), "2.1.215");
    EXPECT_FALSE(codex_login_status(t.app, tool("codex")));
    EXPECT_EQ(agy_models(t.app, tool("agy")), (std::vector<Variant>{{"gemini-2.5-pro", "Gemini 2.5 Pro", ""}}));

    // A missing program gives false, an empty list or nullopt, and nothing is thrown.
    LaunchSpec gone{t.dir / "missing", {}};
    EXPECT_FALSE(claude_auth_status(t.app, gone));
    EXPECT_FALSE(codex_login_status(t.app, gone));
    EXPECT_TRUE(agy_models(t.app, gone).empty());
    EXPECT_EQ(provider_cli_version(t.app, gone), std::nullopt);
}

TEST_F(ToolRun, ProbesStoppedAtTheirLimitAreJudgedOnWhatTheyPrinted) {
    // Long enough for the tools to print before they are stopped, on a busy machine too.
    t.app->limits.provider.probe = 2s;
    ai.set_scenario({{"tools",
                      {{"claude", {{"steps", {{{"stdout", "{\"loggedIn\":true}\n"}}, {{"hang", true}}}}}},
                       {"codex", {{"steps", {{{"stdout", "Logged in using ChatGPT\n"}}, {{"hang", true}}}}}}}}});
    EXPECT_TRUE(claude_auth_status(t.app, tool("claude")));
    // Claude is judged on the loggedIn line it printed before being stopped. Codex stays false
    // despite its "Logged in" text, because a stopped process has no exit code of its own.
    EXPECT_FALSE(codex_login_status(t.app, tool("codex")));  // no exit code of its own
}

} // namespace
} // namespace qvn
