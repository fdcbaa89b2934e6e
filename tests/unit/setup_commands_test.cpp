// The setup page commands through the router: the snapshot, which ids start a job, the sign-in
// code, cancel, finishing the setup and the wizard window.
#include <gtest/gtest.h>

#include "app_context.h"
#include "commands/bridge.h"
#include "setup.h"
#include "platform/browser.h"
#include "support/command_answer.h"
#include "support/desktop_app.h"
#include "support/sealed_fixture.h"
#include "support/wait.h"
#include "window.h"

namespace qvn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Sleeper that never blocks: each requested pause only advances the fake clock, so setup code that
// waits or polls finishes without real delay.
class InstantSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::milliseconds d) override { clock.advance(d); }
    fakes::FakeClock clock;
};

// Notes the addresses it is asked to open; `accept` false plays a desktop with no browser.
class RecordingBrowser final : public Browser {
public:
    // The address is recorded before the answer is returned, so a refused open still shows up in
    // `opened`.
    bool open(const std::string& address) override {
        opened.push_back(address);
        return accept;
    }
    std::vector<std::string> opened;
    bool accept = true;
};

// Each test gets a fresh desktop app with a fake shell; the sleeper is replaced in the
// constructor, before any command can run.
struct SetupCommands : ::testing::Test {
    testing::DesktopApp t;
    // Reference into the app's shell; it is declared after `t`, so it is initialized after `t` and
    // stays valid while `t` lives.
    fakes::FakeShell& shell = *t.shell;

    SetupCommands() { t.app->sleeper = std::make_shared<InstantSleeper>(); }

    // Sends a named command with JSON args under the window label "wizard"; the answer is ordered
    // JSON, so tests can check key order as well as values.
    ordered_json call(const std::string& name, json args = json::object()) {
        return testing::command_answer(t.app, name, std::move(args), "wizard");
    }
    // Matches a whole log line only; a line that merely contains `line` does not count.
    bool logged(const std::string& line) {
        const auto log = shell.log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
};

TEST_F(SetupCommands, WizardAnswersTheSnapshot) {
    // The start step is set before the first snapshot, so that snapshot must carry it under
    // startAt.
    t.app->setup.set_start_step("connect");
    const auto snapshot = call("wizard");
    std::vector<std::string> keys;
    // The answer is ordered JSON, so this loop yields keys in insertion order and the comparison
    // checks order as well as the key set.
    for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"providers", "job", "busy", "canInstall", "page", "wantsCode", "hotkeys",
                                              "model", "done", "startAt"}));
    EXPECT_EQ(snapshot["startAt"], "connect");
    EXPECT_TRUE(call("wizard")["startAt"].is_null()) << "the start step is shown once";
}

TEST_F(SetupCommands, OnlyTheThreeToolIdsStartAJob) {
    // Ids are matched exactly: an unknown id, wrong case, empty, a trailing space or a trailing
    // newline are all refused. The answer is null whether or not a job starts, so the checks after
    // the loop are what show nothing began.
    for (const char* id : {"ollama", "Claude", "", "claude ", "gemini\n"}) {
        EXPECT_TRUE(call("install_provider", {{"id", id}}).is_null()) << id;
    }
    // Nothing started: no claim was made, and the snapshot shows no job.
    EXPECT_FALSE(t.app->setup.busy);
    EXPECT_TRUE(call("wizard")["job"].is_null());
    EXPECT_TRUE(shell.events().empty());

    // An accepted id while another job holds the Setup: answered at once, the job goes on.
    ASSERT_TRUE(claim_setup(t.app->setup, ProviderId::gemini));
    set_setup_job(t.app->setup, ProgressJob{"engine", "Gemini", "Setting up Gemini\u2026", "", std::nullopt});
    EXPECT_TRUE(call("install_provider", {{"id", "claude"}}).is_null());
    // Gives any background work the command started time to run before checking that the held
    // target and job are unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(setup_target(t.app->setup), ProviderId::gemini);
    EXPECT_EQ(setup_job(t.app->setup)->target, "Gemini");
    EXPECT_TRUE(shell.events().empty()) << "the refused worker sends nothing";
}

TEST_F(SetupCommands, SignInCodeIsOneTrimmedLine) {
    // No code sender is installed yet, so even a well-formed code is refused.
    EXPECT_EQ(call("send_sign_in_code", {{"code", "1234"}}), false) << "no sign-in runs";

    // Installed as the code sender; each accepted code is queued on it and read back through
    // `next`.
    auto channel = std::make_shared<CodeChannel>();
    t.app->setup.set_code_sender(channel);
    // The deadline is the current time, so this only takes a code already queued and otherwise
    // yields nullopt.
    const auto next = [&] { return channel->receive_until(std::chrono::steady_clock::now()); };
    // Outer whitespace is trimmed but the inner space is kept: "  AB-12 cd\n" arrives as "AB-12
    // cd".
    EXPECT_EQ(call("send_sign_in_code", {{"code", "  AB-12 cd\n"}}), true);
    EXPECT_EQ(next(), "AB-12 cd");
    // Trimming also removes Unicode spaces: the no-break, ideographic and em spaces around "code"
    // are dropped.
    EXPECT_EQ(call("send_sign_in_code", {{"code", "\u00a0\u3000code\u2003"}}), true);
    EXPECT_EQ(next(), "code");
    // Refused: empty, whitespace only, and any line break inside the code, including CR, the
    // Unicode line separator and vertical tab.
    for (const char* refused : {"", "   \n\t", "12\n34", "12\r34", "12\u2028" "34", "12\v34"}) {
        EXPECT_EQ(call("send_sign_in_code", {{"code", refused}}), false) << refused;
    }
    EXPECT_EQ(next(), std::nullopt) << "a refused code reaches nobody";

    // The sign-in ended: its channel is gone.
    end_setup_job(t.app->setup, ProviderId::claude, SetupDone{});
    EXPECT_EQ(call("send_sign_in_code", {{"code", "1234"}}), false);
    // A non-string code fails argument decoding, and the answer is this error text instead of a
    // boolean.
    EXPECT_EQ(call("send_sign_in_code", {{"code", 5}}),
              "error: invalid args `code` for command `send_sign_in_code`: invalid type: integer `5`, expected a "
              "string");
}

TEST_F(SetupCommands, AuthorizeStartsASignInOnlyForTheThreeToolsAndNeverBesideAnotherJob) {
    // Same exact id rule as install_provider; none of these refused ids sets busy.
    for (const char* id : {"ollama", "Codex", ""}) EXPECT_TRUE(call("authorize", {{"id", id}}).is_null()) << id;
    EXPECT_FALSE(t.app->setup.busy);

    ASSERT_TRUE(claim_setup(t.app->setup, ProviderId::gemini));
    EXPECT_TRUE(call("authorize", {{"id", "claude"}}).is_null());
    // Gives any background work time to run before checking that the held target is unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(setup_target(t.app->setup), ProviderId::gemini) << "the install goes on, no sign-in starts";
}

TEST_F(SetupCommands, SignInPageOpensOnlyOnceTheToolReportedIt) {
    auto browser = std::make_shared<RecordingBrowser>();
    t.app->browser = browser;
    // No sign-in page is stored, so the browser is never asked.
    EXPECT_EQ(call("open_sign_in_page"), false) << "no address yet";
    t.app->setup.set_page("https://example.com/oauth?x=1");
    EXPECT_EQ(call("open_sign_in_page"), true);
    // The stored page address is passed to the browser exactly as it was set.
    EXPECT_EQ(browser->opened, std::vector<std::string>{"https://example.com/oauth?x=1"});
    // The page stays stored; only the browser refuses, and the command reports that refusal as
    // false.
    browser->accept = false;
    EXPECT_EQ(call("open_sign_in_page"), false) << "the desktop refused";
}

TEST_F(SetupCommands, TestQuizOpensTheSiteAndCompletesTheSetupOnce) {
    auto browser = std::make_shared<RecordingBrowser>();
    t.app->browser = browser;
    {
        // No website configured: false, setup not completed.
        testing::TestSealedStore none({});
        t.app->sealed = none.store();
        EXPECT_EQ(call("open_test_quiz"), false);
        EXPECT_FALSE(t.app->state.is_setup_done());
    }
    // The quiz address is built from the url value in the site entry, as the check on `opened`
    // below shows.
    testing::TestSealedStore sealed({{"site", "url=https://site.example/\n"}});
    t.app->sealed = sealed.store();
    browser->accept = false;
    // Completion depends on the open succeeding: a refused browser leaves setup not done.
    EXPECT_EQ(call("open_test_quiz"), false) << "the browser did not open";
    EXPECT_FALSE(t.app->state.is_setup_done());

    browser->accept = true;
    // The wizard window is created so the test can show that completing from here does not close
    // it.
    shell.create_window(wizard_window_config());
    EXPECT_EQ(call("open_test_quiz"), true);
    EXPECT_EQ(browser->opened.back(), "https://site.example/quiz");
    EXPECT_TRUE(t.app->state.is_setup_done());
    EXPECT_TRUE(shell.window_exists("wizard")) << "the wizard stays open";
    // Counts setup snapshot events; completing the setup must send exactly one.
    const auto setup_events = [&] {
        const auto events = shell.events();
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "qvn://setup"; });
    };
    EXPECT_EQ(setup_events(), 1);
    // Runs the shell's posted tasks before the notice is checked.
    shell.run_posted();
    EXPECT_EQ(t.notifier->bodies(), std::vector<std::string>{"Ready. Press Ctrl+Enter over any question."});

    // Already set up: true, no event, no notice.
    EXPECT_EQ(call("open_test_quiz"), true);
    shell.run_posted();
    EXPECT_EQ(setup_events(), 1);
    EXPECT_EQ(t.notifier->bodies().size(), 1u);
}

TEST_F(SetupCommands, CancelWithNothingRunningDoesNotReachTheNextJob) {
    // Cancel is accepted even with nothing running, and the flag is raised anyway.
    EXPECT_TRUE(call("cancel_setup").is_null());
    EXPECT_TRUE(t.app->setup.cancel);
    // A new claim clears the leftover flag, so an earlier cancel cannot stop the next job.
    ASSERT_TRUE(claim_setup(t.app->setup, ProviderId::claude));
    EXPECT_FALSE(t.app->setup.cancel);
    EXPECT_TRUE(call("cancel_setup").is_null());
    EXPECT_TRUE(t.app->setup.cancel) << "a running job sees it";
}

TEST_F(SetupCommands, FinishSetupNotifiesOnceClosesTheWizardAndShowsMain) {
    shell.create_window(main_window_config());
    shell.create_window(wizard_window_config());
    // Marks setup done, closes the wizard and shows main in one call.
    EXPECT_TRUE(call("finish_setup").is_null());
    EXPECT_FALSE(shell.window_exists("wizard"));
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(t.app->state.is_setup_done());

    shell.create_window(wizard_window_config());
    // The setup is already done, so this second call only closes the new wizard.
    EXPECT_TRUE(call("finish_setup").is_null());
    EXPECT_FALSE(shell.window_exists("wizard"));
    shell.run_posted();
    // One notice across both calls, and the loop below shows no setup event was sent by either.
    EXPECT_EQ(t.notifier->bodies(), std::vector<std::string>{"Ready. Press Ctrl+Enter over any question."});
    for (const auto& event : shell.events()) EXPECT_NE(event.name, "qvn://setup");

    // Without any window both steps are skipped.
    shell.close("main");
    // The call must still answer null with neither window present.
    EXPECT_TRUE(call("finish_setup").is_null());
}

TEST_F(SetupCommands, OpenSetupHidesMainAndOpensTheWizard) {
    EXPECT_TRUE(call("open_setup").is_null());  // no main: the wizard still opens
    // The wizard window appears asynchronously, so the test polls for it instead of checking at
    // once.
    ASSERT_TRUE(testing::wait_until([&] { return shell.window_exists("wizard"); }));
    EXPECT_FALSE(shell.window("wizard")->visible) << "its page shows it";

    shell.create_window(main_window_config());
    shell.show("main");
    // A hidden main and a minimized wizard show that open_setup hides the first and restores and
    // shows the second.
    shell.set_minimized("wizard", true);
    EXPECT_TRUE(call("open_setup").is_null());
    EXPECT_FALSE(shell.window("main")->visible);
    ASSERT_TRUE(testing::wait_until([&] { return shell.window("wizard")->visible; }));
    EXPECT_FALSE(shell.window("wizard")->minimized);
}

TEST_F(SetupCommands, WizardReadyShowsAndFocusesAnExistingWizard) {
    EXPECT_TRUE(call("wizard_ready").is_null());
    // With no wizard window the command leaves the shell log empty.
    EXPECT_TRUE(shell.log().empty());
    shell.create_window(wizard_window_config());
    EXPECT_TRUE(call("wizard_ready").is_null());
    EXPECT_TRUE(shell.window("wizard")->visible);
    EXPECT_TRUE(shell.window("wizard")->focused);
    // Each poll runs posted tasks first, because the logged resize is only expected after posted
    // work has run.
    EXPECT_TRUE(testing::wait_until([&] {
        shell.run_posted();
        return logged("size 720x605px wizard");
    })) << "the first-show repaint";
}

} // namespace
} // namespace qvn
