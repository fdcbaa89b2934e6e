// The Antigravity answer run against fake_ai playing `agy`: the picture file named in the
// prompt, the command line, the input line, and how the run ends.
#include <gtest/gtest.h>

#include "app.h"
#include "platform/posix/scoped_env.h"
#include "provider/gemini.h"
#include "provider/temp_picture.h"
#include "support/fake_ai.h"
#include "support/processes.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};

// SetUp makes this process a subreaper, so orphaned children are reaped here and TearDown can
// check that none is left; the real clock and sleeper make time limits pass in wall time.
class GeminiRun : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        t.app->sealed = prompts.store();
        launch = LaunchSpec{ai.link("agy"), {}};
    }
    void TearDown() override { EXPECT_TRUE(testing::no_children_left()) << "a process was left behind"; }

    // Each call rewrites the scenario with the given steps for agy and then asks one fixed
    // question with the same picture.
    AnswerOutcome ask(const json& steps, std::optional<std::string_view> model = std::nullopt) {
        ai.set_scenario({{"tools", {{"agy", {{"steps", steps}}}}}});
        return ask_gemini(t.app, launch, kPng, "Which planet is red?", model);
    }
    // A missing cache directory counts as empty, since a run may never create it.
    bool cache_is_empty() const {
        const auto cache = *t.app->dirs.local / "cache";
        return !fs::exists(cache) || fs::is_empty(cache);
    }

    // Declared first, so it outlives the application that reads it.
    testing::TestSealedStore prompts{testing::EntryTexts{}, testing::test_prompts()};
    testing::TestApp t;
    // Built after t because its working directory lies under t.dir; the two environment variables
    // below point the child at this fake's scenario and log files.
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
    posix::ScopedEnv scenario{"QVN_FAKE_AI_SCENARIO", ai.scenario_path().string()};
    posix::ScopedEnv log{"QVN_FAKE_AI_LOG", ai.log_path().string()};
    LaunchSpec launch;
};

TEST_F(GeminiRun, ThePictureReachesTheToolAsAFileNamedInThePrompt) {
    const json answer = {{{"stdin", "all"}}, {{"agy_answer", {{"response", "B) Mars"}}}}};
    EXPECT_EQ(ask(answer, "gemini-2.5-pro"), AnswerOutcome(std::string("B) Mars")));

    // The fake records how the picture file looked while it ran: owner-only mode 0600, in the
    // cache directory, with a .png extension; after the run the cache must be empty again.
    const auto picture = ai.records("picture").at(0);
    EXPECT_TRUE(picture["png"]);
    EXPECT_EQ(picture["mode"], 0600);
    EXPECT_EQ(fs::path(picture["path"].get<std::string>()).parent_path(), *t.app->dirs.local / "cache");
    EXPECT_EQ(fs::path(picture["path"].get<std::string>()).extension(), ".png");
    EXPECT_TRUE(cache_is_empty()) << "the picture is removed after the run";

    const auto start = ai.records("start").at(0);
    const json tail = {"--input-format", "stream-json", "--output-format", "stream-json", "--sandbox",
                       "--dangerously-skip-permissions", "--disable-slash-commands", "--model", "gemini-2.5-pro",
                       "--print="};
    // argv[0] is the program path, so the comparison starts at the first argument.
    EXPECT_EQ(json(std::vector<json>(start["argv"].begin() + 1, start["argv"].end())), tail);
    EXPECT_EQ(start["cwd"], (*t.app->dirs.local / "work").string());
    const std::string input = ai.records("stdin").at(0)["text"];
    // The input line names the exact path the tool saw, followed by a blank line and the question.
    EXPECT_EQ(input, agy_input_line("The picture is the file " + picture["path"].get<std::string>() +
                                    ".\n\nWhich planet is red?"));

    // Without a model there is no model argument.
    ai.set_scenario({});
    EXPECT_EQ(ask(answer), AnswerOutcome(std::string("B) Mars")));
    const auto argv = ai.records("start").at(1)["argv"];
    // With no model, --model and its value are left out, so the flags end with
    // --disable-slash-commands and --print=.
    EXPECT_EQ(argv[argv.size() - 2], "--disable-slash-commands");
    EXPECT_EQ(argv.back(), "--print=");
}

TEST_F(GeminiRun, HowARunEnds) {
    // 700 ms bounds the hanging case, so TookTooLong arrives quickly in wall time.
    t.app->limits.provider.agy_answer = 700ms;
    // Wraps a body in one stdout line of the form {"event":"result","result":...}.
    auto result = [](const char* body) { return json{{"stdout", std::string(R"({"event":"result","result":)") + body + "}\n"}}; };
    struct Case {
        const char* name;
        json steps;
        AnswerOutcome outcome;
    } cases[] = {
        {"refused, then silence", {{{"stdin", "all"}}, result(R"({"response":"","denied_actions":[{"action":"read_file"}]})")},
         AnswerError::SomethingWentWrong},
        {"an error text", {{{"stdin", "all"}}, result(R"({"error":"You exceeded your current quota"})")},
         AnswerError::RateLimited},
        {"no result before the time limit", {{{"stdin", "all"}}, {{"stdout", "{\"event\":\"thinking\"}\n"}}, {{"hang", true}}},
         AnswerError::TookTooLong},
        {"no result, ended by itself", {{{"stdin", "all"}}, {{"stderr", "Error: 429 Too Many Requests\n"}}, {{"exit", 1}}},
         AnswerError::RateLimited},
        {"nothing at all", {{{"exit", 0}}}, AnswerError::SomethingWentWrong},
    };
    // The cache must be empty after every ending, including the timeout, so the picture is removed
    // on each path.
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.steps), c.outcome) << c.name;
        EXPECT_TRUE(cache_is_empty()) << c.name;
    }
}

TEST_F(GeminiRun, NothingRunsWithoutAPlaceholderOrAProgram) {
    // Replacing the attached prompt with one that names no file means the run is refused before
    // any process starts and before any picture is written.
    auto without_placeholder = testing::test_prompts();
    for (auto& [name, text] : without_placeholder) {
        if (name == "attached") text = "The picture is attached.";
    }
    testing::TestSealedStore other{testing::EntryTexts{}, without_placeholder};
    t.app->sealed = other.store();
    EXPECT_EQ(ask({{{"exit", 0}}}), AnswerOutcome(AnswerError::SomethingWentWrong));
    EXPECT_TRUE(ai.records("start").empty());
    EXPECT_TRUE(cache_is_empty());

    t.app->sealed = prompts.store();
    // A program path that does not exist gives NotInstalled, and again no picture is left in the
    // cache.
    launch = LaunchSpec{t.dir / "missing/agy", {}};
    EXPECT_EQ(ask({{{"exit", 0}}}), AnswerOutcome(AnswerError::NotInstalled));
    EXPECT_TRUE(cache_is_empty());
}

} // namespace
} // namespace qvn
