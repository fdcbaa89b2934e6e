// Tool sign-ins against the fake tools: the address, the code on standard input, the probes,
// the grace after the command ended, the time limit and cancel, and no process left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "provider.h"
#include "setup/sign_in.h"
#include "support/fake_ai.h"
#include "support/processes.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        for (const auto& [name, value] : ai.env()) ::setenv(name.c_str(), value.c_str(), 1);
        if (const char* path = std::getenv("PATH")) saved_path = path;
        ::setenv("PATH", ai.bin().c_str(), 1);
        // Real time, with the sign-in's limits shrunk.
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        auto& limits = t.app->limits.setup;
        limits.sign_in_poll = 20ms;
        limits.sign_in_probe_gap = 300ms;
        limits.sign_in_grace = 150ms;
        limits.sign_in_limit = 20s;
    }
    void TearDown() override {
        // The rescan that ends every sign-in runs on its own thread.
        EXPECT_TRUE(testing::wait_until([&] { return t.app->registry.scanned.load(); }));
        for (const auto& [name, value] : ai.env()) ::unsetenv(name.c_str());
        ::setenv("PATH", saved_path.c_str(), 1);
        EXPECT_TRUE(testing::no_children_left()) << "a process was left behind";
    }

    // Runs the sign-in on a thread of its own, as the authorize command does.
    void start(ProviderId id) {
        worker = std::thread([app = t.app, id] { run_provider_sign_in(app, id); });
    }
    void finish() {
        if (worker.joinable()) worker.join();
    }

    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& e : t.shell->events()) {
            if (e.name != "qvn://setup") continue;
            const auto& job = e.payload["job"];
            if (job.is_object() && (out.empty() || out.back() != job["phase"])) out.push_back(job["phase"]);
        }
        return out;
    }

    testing::TestApp t;
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
    fs::path signed_in = t.dir / "signed-in";
    std::string saved_path;
    std::thread worker;
};

json claude_status_rules(const fs::path& marker) {
    json signed_in = json::parse(R"({"when": {"prefix": ["auth", "status"]},
                                     "steps": [{"stdout": "{\"loggedIn\":true}"}]})");
    signed_in["when"]["exists"] = marker.string();
    json signed_out = json::parse(R"({"when": {"prefix": ["auth", "status"]},
                                      "steps": [{"stdout": "{\"loggedIn\":false}"}]})");
    return json::array({signed_in, signed_out});
}

TEST_F(SignIn, ClaudeCodeTravelsAsOneLineAndTheProbeEndsIt) {
    auto rules = claude_status_rules(signed_in);
    // The first address comes on standard error, a second on standard output; then the tool reads
    // one line and, once it has it, counts the user as signed in but keeps running.
    json login = json::parse(R"({"when": {"prefix": ["auth", "login"]}, "steps": [
        {"stderr": "Browser did not open? Visit https://claude.example/oauth?c=1 now\n"},
        {"sleep_ms": 50},
        {"stdout": "Or https://second.example/x\n"},
        {"stdin": "line"},
        {"touch": "MARKER"},
        {"hang": true}]})");
    login["steps"][4]["touch"] = signed_in.string();
    rules.push_back(login);
    ai.set_scenario({{"tools", {{"claude", {{"rules", rules}}}}}});
    ai.link("claude");

    start(ProviderId::claude);
    qvn::Setup& setup = t.app->setup;
    ASSERT_TRUE(testing::wait_until([&] { return pending_sign_in_url(setup).has_value(); }));
    ASSERT_TRUE(testing::wait_until([&] { return ai.records("start").size() >= 1; }));
    std::this_thread::sleep_for(150ms); // the second address has been printed by now
    EXPECT_EQ(pending_sign_in_url(setup), "https://claude.example/oauth?c=1");
    EXPECT_TRUE(setup.wants_code.load());
    EXPECT_EQ(setup_target(setup), ProviderId::claude);

    EXPECT_TRUE(send_sign_in_code(setup, "  ABCD-1234 \n"));
    finish();

    EXPECT_EQ(setup_trouble(setup, ProviderId::claude), std::nullopt);
    EXPECT_FALSE(setup.busy.load());
    EXPECT_FALSE(setup.wants_code.load());
    EXPECT_EQ(pending_sign_in_url(setup), std::nullopt);
    // A code after the sign-in ended is refused.
    EXPECT_FALSE(send_sign_in_code(setup, "late"));

    auto stdin_records = ai.records("stdin");
    ASSERT_EQ(stdin_records.size(), 1u);
    EXPECT_EQ(stdin_records[0]["hex"], "414243442d313233340a"); // "ABCD-1234\n"
    EXPECT_EQ(phases(), (std::vector<std::string>{"Opening your browser for Claude…",
                                                  "Finish signing in to Claude in your browser…",
                                                  "Finishing Claude sign-in…"}));
    // The login ran in the work folder.
    auto starts = ai.records("start");
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0]["argv"], json({ai.bin() / "claude", "auth", "login"}));
    EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), *t.app->dirs.local / "work");
}

TEST_F(SignIn, AlreadySignedInEndsAtTheFirstProbe) {
    std::ofstream(signed_in).put('\n');
    auto rules = claude_status_rules(signed_in);
    rules.push_back(json::parse(R"({"when": {"prefix": ["auth", "login"]},
                                    "steps": [{"spawn": {"hold": ["stdout"]}}, {"hang": true}]})"));
    ai.set_scenario({{"tools", {{"claude", {{"rules", rules}}}}}});
    ai.link("claude");

    const auto before = std::chrono::steady_clock::now();
    start(ProviderId::claude);
    finish();
    EXPECT_GE(std::chrono::steady_clock::now() - before, t.app->limits.setup.sign_in_probe_gap);
    EXPECT_EQ(setup_trouble(t.app->setup, ProviderId::claude), std::nullopt);
    // The login and the process it started both ended with the sign-in.
    for (const auto& record : ai.records("start")) {
        EXPECT_TRUE(testing::process_ends(record["pid"].get<int>(), 5s)) << record.dump();
    }
}

TEST_F(SignIn, CodexThatGivesUpFailsAfterTheGrace) {
    // No probe falls due by the gap before the grace is over, so every probe that runs is one of
    // the every-turn probes after the command ended; the grace leaves room for several even on a
    // busy machine, where one probe can take a few hundred milliseconds.
    t.app->limits.setup.sign_in_probe_gap = 10s;
    t.app->limits.setup.sign_in_grace = 2s;
    ai.set_scenario(json::parse(R"({"tools": {"codex": {"rules": [
        {"when": {"prefix": ["login", "status"]}, "steps": [{"stdout": "Not logged in\n"}, {"exit": 1}]},
        {"when": {"args": ["login"]}, "steps": [{"exit": 1}]}]}}})"));
    ai.link("codex");
    start(ProviderId::chatgpt);
    finish();
    EXPECT_EQ(setup_trouble(t.app->setup, ProviderId::chatgpt), kSignInUnfinished);
    EXPECT_FALSE(t.app->setup.wants_code.load()); // codex never asks for a code
    // Once the command ended every turn probes: more than one probe ran in the grace.
    int probes = 0;
    for (const auto& record : ai.records("start")) probes += record["argv"].size() == 3;
    EXPECT_GE(probes, 2);
}

TEST_F(SignIn, GeminiSignedInWhenModelsAreListed) {
    // `agy models` is both the login and the probe: the login runs in the work folder, prints
    // the address and waits for a code; a probe lists a model once the code was given.
    const std::string work = (*t.app->dirs.local / "work").string();
    json scenario = json::parse(R"({"tools": {"agy": {"rules": [
        {"when": {"args": ["models"], "cwd": "WORK"}, "steps": [
            {"stdout": "Sign in at https://gemini.example/auth\n"}, {"stdin": "line"}, {"touch": "MARKER"},
            {"hang": true}]},
        {"when": {"args": ["models"], "exists": "MARKER"}, "steps": [{"stdout": "gemini-2.5-pro\tGemini 2.5 Pro\n"}]},
        {"when": {"args": ["models"]}, "steps": []}]}}})");
    auto& rules = scenario["tools"]["agy"]["rules"];
    rules[0]["when"]["cwd"] = work;
    rules[0]["steps"][2]["touch"] = signed_in.string();
    rules[1]["when"]["exists"] = signed_in.string();
    ai.set_scenario(scenario);
    ai.link("agy");
    start(ProviderId::gemini);
    ASSERT_TRUE(testing::wait_until([&] { return t.app->setup.wants_code.load(); }));
    ASSERT_TRUE(testing::wait_until([&] { return pending_sign_in_url(t.app->setup).has_value(); }));
    EXPECT_EQ(pending_sign_in_url(t.app->setup), "https://gemini.example/auth");
    EXPECT_TRUE(send_sign_in_code(t.app->setup, "xyz"));
    finish();
    EXPECT_EQ(setup_trouble(t.app->setup, ProviderId::gemini), std::nullopt);
}

TEST_F(SignIn, CancelEndsTheWholeGroupWithoutTrouble) {
    ai.set_scenario(json::parse(R"({"tools": {"claude": {"rules": [
        {"when": {"prefix": ["auth", "status"]}, "steps": [{"stdout": "{}"}]},
        {"when": {"prefix": ["auth", "login"]}, "steps": [{"spawn": {}}, {"hang": true}]}]}}})"));
    ai.link("claude");
    start(ProviderId::claude);
    ASSERT_TRUE(testing::wait_until([&] { return ai.records("spawned").size() == 1; }));
    t.app->setup.cancel.store(true);
    finish();
    EXPECT_EQ(setup_trouble(t.app->setup, ProviderId::claude), std::nullopt);
    for (const auto& record : ai.records("start")) {
        EXPECT_TRUE(testing::process_ends(record["pid"].get<int>(), 5s)) << record.dump();
    }
}

TEST_F(SignIn, TimeLimit) {
    t.app->limits.setup.sign_in_limit = 500ms;
    ai.set_scenario(json::parse(R"({"tools": {"claude": {"rules": [
        {"when": {"prefix": ["auth", "status"]}, "steps": [{"stdout": "{}"}]},
        {"when": {"prefix": ["auth", "login"]}, "steps": [{"hang": true}]}]}}})"));
    ai.link("claude");
    start(ProviderId::claude);
    finish();
    EXPECT_EQ(setup_trouble(t.app->setup, ProviderId::claude), kSignInTimedOut);
}

TEST_F(SignIn, NoToolCannotStart) {
    start(ProviderId::chatgpt);
    finish();
    EXPECT_EQ(setup_trouble(t.app->setup, ProviderId::chatgpt), kSignInNoStart);
    EXPECT_FALSE(t.app->setup.busy.load());
}

} // namespace
} // namespace qvn
