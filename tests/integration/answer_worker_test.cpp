// The answer worker from the selected AI to the shown answer or failure, with the fake desktop,
// fake notifications and the fake AI tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "answer_worker.h"
#include "fakes/fake_window_capture.h"
#include "provider.h"
#include "support/desktop_app.h"
#include "support/fake_ai.h"
#include "support/processes.h"
#include "support/sealed_fixture.h"

namespace qvn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds one stdout line as the tool prints a successful result: a JSON object with type result,
// subtype success and the answer under result, ended by a line feed.
std::string claude_says(const std::string& answer) {
    return json({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", answer}}).dump() + "\n";
}

// Fixture joining a desktop test app with fake window capture, the fake AI tool and sealed stores.
// TearDown fails the test if any child process outlives the answer.
class AnswerWorker : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        // The fake's variables are set for the whole process so the tools started during the test
        // see them. TearDown unsets the same names.
        for (const auto& [name, value] : ai.env()) ::setenv(name.c_str(), value.c_str(), 1);
        app->sealed = sealed.store();
        app->capture = desktop;
        app->limits.proc.collection = 1s;
        // The tray must exist before any answer runs, because the tests read its tooltip.
        ASSERT_FALSE(create_tray_icon(app));
        reset();
    }

    // A readable window in front, Claude connected and selected, answering "C) Saturn".
    void reset() {
        // Restores everything a case may change: the sealed store, the window, its pixels and
        // grabs, the connected tools and the scripted answer. Each failure case in the loop
        // therefore starts from the same state.
        app->sealed = sealed.store();
        desktop->set_window({100, 100, 900, 700});
        desktop->window_pixels = fakes::solid_pixels(800, 600, 250, 250, 250);
        // 800 × 40 covers the top 40 rows of an 800-wide picture. Index 4*i is the first of pixel
        // i's four bytes, so the picture is not one flat colour.
        for (std::size_t i = 0; i < 800 * 40; ++i) desktop->window_pixels->bgrx.data()[4 * i] = 0;  // a dark band
        desktop->window_grabs.clear();
        connect({ProviderId::claude});
        answer_with(claude_says("C) Saturn"));
    }
    void TearDown() override {
        for (const auto& [name, value] : ai.env()) ::unsetenv(name.c_str());
        // Checked after every test, so a case that leaves a hanging tool behind, such as the
        // time-out case, fails here.
        EXPECT_TRUE(testing::no_children_left()) << "a process was left behind";
    }

    // Scans in these tools as installed and signed in (the fake plays each).
    void connect(std::vector<ProviderId> ids) {
        std::vector<ProviderEntry> entries;
        for (auto id : ids) {
            // Each entry launches the fake through a link named after the provider's tool and is
            // marked signed in. store_scan_result then records the scan as a real scan would.
            entries.push_back({LaunchSpec{ai.link(std::string(*provider_tool_name(id))), {}}, true, id});
        }
        app->registry.replace_entries(entries);
        store_scan_result(app);
    }

    void answer_with(const std::string& claude_stdout, json extra_steps = json::array()) {
        // The tool's script: read one stdin line, print the given stdout, then run any extra steps
        // such as stderr text, an exit code or a hang.
        json steps = {{{"stdin", "line"}}, {{"stdout", claude_stdout}}};
        for (auto& step : extra_steps) steps.push_back(step);
        ai.set_scenario({{"tools", {{"claude", {{"steps", steps}}}}}});
    }

    // Runs one answer as the hotkey starts it and gives the notifications it showed.
    std::vector<fakes::FakeNotifier::Shown> press() {
        // Counts the notifications before the press so only this answer's notifications are
        // returned.
        std::size_t before = d.notifier->count();
        // try_begin_answer sets the busy flag as the hotkey does. run_answer then runs to the end
        // on this thread and must clear the flag on every path, failures included.
        EXPECT_TRUE(app->state.try_begin_answer());
        run_answer(app);
        EXPECT_FALSE(app->state.answer_busy.load()) << "the busy flag stays set";
        // Runs the work posted to the shell so tray and window updates apply before the checks.
        d.shell->run_posted();
        auto shown = d.notifier->shown();
        return {shown.begin() + static_cast<std::ptrdiff_t>(before), shown.end()};
    }

    std::string last_body() {
        auto shown = press();
        // Gives "(nothing)" instead of failing when the press showed no notification.
        return shown.empty() ? "(nothing)" : shown.back().notification.body;
    }

    json saved_settings() {
        // Reads the saved settings file to check the counters that were written to disk.
        std::ifstream in(*app->dirs.roaming / "settings.json");
        return json::parse(in);
    }

    // The sealed stores outlive the application that reads them.
    testing::TestSealedStore sealed{testing::EntryTexts{}, testing::test_prompts()};
    // Adds a backend entry, which turns on the sign-in gate.
    testing::TestSealedStore with_backend{testing::EntryTexts{{"backend", "url=https://backend.example\nkey=k"}},
                                          testing::test_prompts()};
    // Has only a common prompt and no mode prompts, for the prompt-entry-missing case.
    testing::TestSealedStore without_mode_prompts{testing::EntryTexts{}, {{"common", "Answer."}}};
    testing::DesktopApp d;
    AppHandle app = d.app;
    std::shared_ptr<fakes::FakeWindowCapture> desktop = std::make_shared<fakes::FakeWindowCapture>();
    testing::FakeAi ai{QVN_FAKE_AI, d.dir / "fake"};
};

TEST_F(AnswerWorker, AnswerInTheChosenModeWithTrayAndCounters) {
    // The first press in the default mode shows only the letter. Outside Detailed mode no full
    // reply is kept, and the delivered count reaches 1 both in memory and in the saved settings.
    auto shown = press();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].notification.summary, "QVN");
    EXPECT_EQ(shown[0].notification.body, "C");
    EXPECT_EQ(shown[0].notification.detail, std::nullopt);  // no tip with the first answer
    EXPECT_FALSE(shown[0].has_click_handler);
    EXPECT_EQ(d.tray->tooltip(), "QVN | Last answer: C");
    EXPECT_EQ(app->state.last_answer_text(), std::nullopt);
    EXPECT_EQ(app->state.answers_delivered(), 1u);
    EXPECT_EQ(saved_settings()["answersDelivered"], 1);
    EXPECT_TRUE(app->state.time_since_last_answer(*app->clock));

    // The prompt was the common text, two line feeds and the mode's text; the picture a PNG.
    json line = json::parse(ai.records("stdin").back()["text"].get<std::string>());
    // The fake records the stdin line. Its content holds the picture at index 0 and the prompt
    // text at index 1.
    EXPECT_EQ(line["message"]["content"][1]["text"], "Answer the question in the picture.\n\nOnly the letter.");
    EXPECT_EQ(line["message"]["content"][0]["source"]["data"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);

    // The second answer ever carries the tip.
    app->state.store_answer_mode(AnswerMode::Choice);
    shown = press();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].notification.body, "C) Saturn");
    EXPECT_EQ(shown[0].notification.detail, "\U0001F4A1Point at QVN icon to see this answer again!");
    EXPECT_EQ(shown[0].notification.duration, NotificationDuration::Long);
    shown = press();
    EXPECT_EQ(shown.at(0).notification.detail, std::nullopt);
    EXPECT_EQ(app->state.answers_delivered(), 3u);
}

TEST_F(AnswerWorker, DetailedAnswerOpensTheDetailsAndKeepsTheWholeReply) {
    auto detail_events = [&] {
        int count = 0;
        for (const auto& e : d.shell->events()) count += e.target == "details" && e.name == "qvn://detail";
        return count;
    };
    press();
    EXPECT_EQ(detail_events(), 0);  // no details window, no event

    WindowConfig details;
    details.label = "details";
    // An open details window receives each detailed answer as an event.
    ASSERT_TRUE(d.shell->create_window(details));
    app->state.store_answer_mode(AnswerMode::Detailed);
    // In Detailed mode the body is the answer named in the reply plus a tap hint. The whole reply
    // is kept and a click handler is attached.
    answer_with(claude_says("The correct answer is B) Mars\nWhy: it is red.\nWhy the others are wrong: ..."));
    auto shown = press();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].notification.body, "B) Mars (tap for details)");
    EXPECT_TRUE(shown[0].has_click_handler);
    EXPECT_EQ(app->state.last_answer_text(),
              "The correct answer is B) Mars\nWhy: it is red.\nWhy the others are wrong: ...");
    EXPECT_EQ(d.tray->tooltip(), "QVN | Last answer: B) Mars");
    EXPECT_EQ(detail_events(), 1);  // an open details window loads the new answer

    // A later answer in another mode clears the stored reply.
    app->state.store_answer_mode(AnswerMode::Short);
    press();
    EXPECT_EQ(app->state.last_answer_text(), std::nullopt);
}

TEST_F(AnswerWorker, FailuresEndInTheirMessages) {
    // The answer limit is cut to 300 ms so the hanging case times out quickly.
    app->limits.provider.claude_answer = 300ms;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"window of this program",
         [&] { desktop->lookup.window.ours = true; },
         "Click your quiz window first, then press the hotkey again."},
        {"nothing in front", [&] { desktop->lookup.status = ForegroundLookup::Status::None; },
         "Nothing to read on screen. Open your quiz and try again."},
        {"frame too small", [&] { desktop->set_window({0, 0, 300, 63}); },
         "Nothing to read on screen. Open your quiz and try again."},
        {"unreadable window",
         [&] {
             desktop->window_pixels.reset();
             desktop->screen_pixels.reset();
         },
         "Could not read that window. Try again, or click it first."},
        {"tool removed since the scan",
         [&] { app->registry.replace_entries({{LaunchSpec{d.dir / "gone", {}}, true, ProviderId::claude}}); },
         "Claude Opus is not installed. Open Settings to set up."},
        {"signed out since the selection",
         [&] { app->registry.replace_entries({{LaunchSpec{ai.link("claude"), {}}, false, ProviderId::claude}}); },
         "Claude Opus is not connected. Open Settings to set up."},
        {"no longer installed",
         [&] { app->registry.replace_entries({}); },
         "Claude Opus is not installed. Open Settings to set up."},
        {"rate limit",
         [&] { answer_with(R"({"type":"result","is_error":true,"result":"rate limit reached"})" "\n"); },
         "Claude Opus rate limit reached. Press Ctrl + M to switch AI."},
        {"update", [&] { answer_with("", {{{"stderr", "please upgrade to continue"}}}); },
         "Claude Opus needs an update. Open Settings to update it."},
        {"log in", [&] { answer_with("", {{{"stderr", "Please run /login"}}, {{"exit", 1}}}); },
         "Claude Opus is not connected. Open Settings to set up."},
        {"no internet", [&] { answer_with("", {{{"stderr", "Error: getaddrinfo ENOTFOUND api.anthropic.com"}}}); },
         "No internet connection. Open Settings to turn on Offline Answers."},
        {"time-out", [&] { answer_with("", {{{"hang", true}}}); },
         "That took too long. Try again or switch AI (Ctrl + M)."},
        {"empty fence", [&] { answer_with(claude_says("```\n```")); },
         "Something went wrong. Try again or switch AI (Ctrl + M)."},
        {"reply too long", [&] { answer_with(claude_says(std::string(4001, 'A'))); },
         "Something went wrong. Try again or switch AI (Ctrl + M)."},
        {"prompt entry missing", [&] { app->sealed = without_mode_prompts.store(); },
         "Something went wrong. Try again or switch AI (Ctrl + M)."},
        {"no AI selected", [&] { connect({}); }, "No AI connected yet. Open Settings to set one up."},
    };
    // Each case resets and then arranges one fault. It expects exactly one notification with no
    // button or click handler, the error tooltip, and a cache that is missing or empty so no
    // picture file is left.
    for (const auto& c : cases) {
        reset();
        c.arrange();
        auto shown = press();
        ASSERT_EQ(shown.size(), 1u) << c.name;
        EXPECT_EQ(shown[0].notification.body, c.message) << c.name;
        EXPECT_FALSE(shown[0].notification.button) << c.name;
        EXPECT_FALSE(shown[0].has_click_handler) << c.name;
        EXPECT_EQ(d.tray->tooltip(), "QVN | Error") << c.name;
        fs::path cache = *app->dirs.local / "cache";
        EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache)) << c.name;
    }
    // No failure counts as a delivered answer.
    EXPECT_EQ(app->state.answers_delivered(), 0u);
}

TEST_F(AnswerWorker, NoAiSelectedFailsBeforeAnyCapture) {
    // The check for a connected AI comes before the screen is read, so no window grab happens.
    connect({});
    EXPECT_EQ(last_body(), "No AI connected yet. Open Settings to set one up.");
    EXPECT_TRUE(desktop->window_grabs.empty());
}

TEST_F(AnswerWorker, SignInGateOnlyWhereTheBackendIsConfigured) {
    // With a backend configured and no session, the answer stops at the sign-in notice before any
    // capture or tool start.
    app->sealed = with_backend.store();
    auto shown = press();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].notification.body, "Please sign in to get answers!");
    EXPECT_EQ(shown[0].notification.button, "Sign In");
    EXPECT_TRUE(shown[0].has_button_handler);
    EXPECT_TRUE(desktop->window_grabs.empty());
    EXPECT_TRUE(ai.records("start").empty());

    // Pressing the button opens the wizard at its account step.
    d.notifier->press_button(0);
    // Pressing the notice's button records account as the wizard's start step.
    EXPECT_EQ(app->setup.take_start_step(), "account");
}

TEST_F(AnswerWorker, ChatGptAnswersThroughCodexWithThePictureFile) {
    connect({ProviderId::chatgpt});
    // The tool's script checks for a file argument after -i, reads all of stdin, and prints an
    // item.completed event. Its quoted text becomes the body A.
    ai.set_scenario({{"tools",
                      {{"codex",
                        {{"steps",
                          {{{"arg_file", {{"after", "-i"}}}},
                           {{"stdin", "all"}},
                           {{"stdout", R"({"type":"item.completed","item":{"type":"agent_message","text":"\"A\""}})"}}}}}}}}});
    EXPECT_EQ(last_body(), "A");
    auto file = ai.records("arg_file").at(0);
    EXPECT_TRUE(file["exists"]);
    // The picture file existed while the tool ran and starts with the PNG signature. The cache is
    // empty afterwards.
    EXPECT_EQ(file["hex"].get<std::string>().rfind("89504e47", 0), 0u);  // a PNG
    auto argv = ai.records("start").at(0)["argv"];
    // No -m flag is passed to this tool.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-m"), 0);
    EXPECT_TRUE(fs::is_empty(*app->dirs.local / "cache"));
}

TEST_F(AnswerWorker, StoredModelChoiceReachesTheTool) {
    // The scan is stored again so the chosen variant takes effect. argv[8] is where the test
    // expects the model name.
    app->state.store_chosen_variant("claude", {"sonnet", "Claude Sonnet"});
    store_scan_result(app);
    EXPECT_EQ(last_body(), "C");
    EXPECT_EQ(ai.records("start").back()["argv"][8], "sonnet");
    // A slug that starts with dashes is not passed on. The tool gets opus in its place.
    app->state.store_chosen_variant("claude", {"--dangerously-skip-permissions", "Bad"});
    last_body();
    EXPECT_EQ(ai.records("start").back()["argv"][8], "opus");
}

} // namespace
} // namespace qvn
