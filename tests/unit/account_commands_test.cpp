// The account, referral and feedback page commands through the command router.
#include <gtest/gtest.h>

#include "account.h"
#include "affiliate.h"
#include "app.h"
#include "commands/bridge.h"
#include "feedback.h"
#include "support/command_answer.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "window.h"

namespace qvn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A signed-in session with fixed ids and tokens, installed with set_session by the tests that need
// a user.
Session user_session() {
    Session s;
    s.user_id = "u-1";
    s.email = "ada@example.com";
    s.name = "Ada";
    s.access_token = "access-1";
    s.refresh_token = "refresh-1";
    s.expires_at = 1'750'003'600;
    return s;
}

// Each test gets a fresh TestApp of fakes and a temporary folder, plus sealed tables holding a
// backend on port 1, where nothing listens, and a website entry, until a test swaps them with
// use_entries.
struct Commands : ::testing::Test {
    // Declared before the application, so the sealed tables outlive every thread that reads them.
    std::unique_ptr<testing::TestSealedStore> sealed;
    testing::TestApp t;

    Commands() { use_entries({{"backend", "url=http://127.0.0.1:1\nkey=test-key"}, {"site", "url=http://127.0.0.1:8123//"}}); }

    // Replaces both tables; the old TestSealedStore is destroyed on reassignment, so no worker may
    // still be reading it (see the wait at the end of the sign-out test).
    void use_entries(testing::EntryTexts entries) {
        sealed = std::make_unique<testing::TestSealedStore>(entries, testing::test_prompts());
        t.app->sealed = sealed->store();
    }

    // Dispatches as if sent from the "main" window.
    std::optional<CommandReply> call(const std::string& name, json args = json::object()) {
        return dispatch_command(t.app, CommandCall{name, std::move(args), "main"});
    }
    ordered_json answer(const std::string& name, json args = json::object()) {
        return testing::command_answer(t.app, name, std::move(args));
    }
    // nullopt both when there is no reply and when the reply is not a CommandError, so it only
    // tells the error message apart.
    std::optional<std::string> error(const std::string& name, json args) {
        auto reply = call(name, std::move(args));
        if (!reply) return std::nullopt;
        if (auto* e = std::get_if<CommandError>(&*reply)) return e->message;
        return std::nullopt;
    }
    // Names of the events the fake shell logged, in the order they were sent.
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& e : t.shell->events()) names.push_back(e.name);
        return names;
    }
    // A window created hidden lets a test check that a command shows it.
    void add_window(const char* label, bool visible = true) {
        WindowConfig config;
        config.label = label;
        config.visible = visible;
        t.shell->create_window(config);
    }
};

// The unknown "extra" argument is ignored; the views must match what the builders give directly.
TEST_F(Commands, AccountAndFeedbackAnswerTheirViews) {
    EXPECT_EQ(answer("account"), account_view_json(build_account_view(t.app)));
    EXPECT_EQ(answer("feedback", {{"extra", 1}}), feedback_view_json(build_feedback_view(t.app)));
    EXPECT_EQ(answer("account")["available"], true);
    EXPECT_TRUE(t.shell->events().empty()) << "reading a view sends nothing";
}

// begin_account_task makes the account busy, so sign_in is refused; the task is then finished so
// the second half, with no backend entry, starts idle and must stay idle.
TEST_F(Commands, SignInIsRefusedQuietlyWithoutABackendOrWhileAnotherOperationRuns) {
    ASSERT_TRUE(begin_account_task(t.app->account));
    EXPECT_EQ(answer("sign_in"), nullptr);
    EXPECT_EQ(t.app->account.phase.get(), std::nullopt);
    EXPECT_TRUE(t.shell->events().empty());
    finish_account_task(t.app->account, std::nullopt);

    use_entries({});
    EXPECT_EQ(answer("sign_in"), nullptr);
    EXPECT_FALSE(t.app->account.busy.load());
    EXPECT_EQ(t.app->account.phase.get(), std::nullopt);
    EXPECT_TRUE(t.shell->events().empty());
}

// The flag is raised even when no sign-in runs.
TEST_F(Commands, CancelSignInOnlyRaisesTheFlag) {
    EXPECT_EQ(answer("cancel_sign_in"), nullptr);
    EXPECT_TRUE(t.app->account.cancel.load());
    EXPECT_TRUE(t.shell->events().empty());
}

TEST_F(Commands, RefreshAndSignOutDoNothingWhileSignedOut) {
    EXPECT_EQ(answer("refresh_account"), nullptr);
    EXPECT_FALSE(t.app->account.busy.load());
    EXPECT_EQ(answer("sign_out"), nullptr);
    EXPECT_TRUE(t.shell->events().empty());
}

// The "kept" trouble shows the refresh never started, since a run would have changed it.
TEST_F(Commands, RefreshDoesNothingWhileAnotherOperationRuns) {
    set_session(t.app, user_session());
    ASSERT_TRUE(begin_account_task(t.app->account));
    t.app->account.trouble.set("kept");
    EXPECT_EQ(answer("refresh_account"), nullptr);
    EXPECT_EQ(t.app->account.trouble.get(), "kept");
    EXPECT_TRUE(t.shell->events().empty());
    finish_account_task(t.app->account, std::nullopt);
}

// The account view goes first and the feedback view second; both report signed out, and the stored
// profile and affiliate code no longer show.
TEST_F(Commands, SignOutEndsTheSessionAndSendsTheViews) {
    set_session(t.app, user_session());
    t.app->affiliate.store(Standing{.code = "QX7"}, 1'750'000'000);
    t.app->account.snapshot.set(Snapshot{Profile{"ada@example.com", "Ada L.", std::nullopt}});
    EXPECT_EQ(answer("sign_out"), nullptr);
    EXPECT_FALSE(signed_in_user_id(t.app));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"qvn://account", "qvn://feedback"}));
    const auto view = t.shell->events()[0].payload;
    EXPECT_EQ(view["signedIn"], false);
    EXPECT_EQ(view["loaded"], false);
    EXPECT_EQ(view["email"], nullptr);
    EXPECT_EQ(view["affiliate"]["known"], false);
    EXPECT_EQ(t.shell->events()[1].payload["signedIn"], false);
    // The revoke runs on a worker holding the application; let it end before the sealed tables go.
    EXPECT_TRUE(testing::wait_until([&] { return t.app.use_count() == 1; }));
}

// A site entry alone is not a backend: no standing gets stored.
TEST_F(Commands, CheckAffiliateStartsNothingWithoutABackend) {
    use_entries({{"site", "url=https://quorvane.example"}});
    EXPECT_EQ(answer("check_affiliate"), nullptr);
    EXPECT_FALSE(t.app->affiliate.standing());
}

// Each case rebuilds the tables and clears the affiliate standing. Plain http passes for the
// loopback host here but not for another host; the code is put in the link unescaped; a refusing
// clipboard answers false.
TEST_F(Commands, CopyReferralLinkNeedsACodeAndAWebsite) {
    struct Case {
        const char* name;
        std::optional<StandingReply> standing;
        const char* site;  // nullptr: no site entry
        bool clipboard_works;
        ordered_json answer;
        std::optional<std::string> clipboard;
    };
    const Case cases[] = {
        {"no standing yet", std::nullopt, "url=http://127.0.0.1:8123//", true, false, std::nullopt},
        {"not joined", StandingReply{NotJoined{}}, "url=http://127.0.0.1:8123//", true, false, std::nullopt},
        {"empty code", StandingReply{Standing{.code = ""}}, "url=http://127.0.0.1:8123//", true, false, std::nullopt},
        {"no website", StandingReply{Standing{.code = "QX7"}}, nullptr, true, false, std::nullopt},
        {"plain http elsewhere", StandingReply{Standing{.code = "QX7"}}, "url=http://quorvane.example", true, false,
         std::nullopt},
        {"joined", StandingReply{Standing{.code = "QX7"}}, "url=http://127.0.0.1:8123//", true, true,
         "http://127.0.0.1:8123/r/QX7"},
        {"code used as it stands", StandingReply{Standing{.code = "a b/c"}}, "url=https://q.example/", true, true,
         "https://q.example/r/a b/c"},
        {"clipboard refuses", StandingReply{Standing{.code = "QX7"}}, "url=https://q.example", false, false,
         std::nullopt},
    };
    // before is taken per case, so a case that copies nothing must leave the clipboard as the
    // earlier case left it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::EntryTexts entries{{"backend", "url=http://127.0.0.1:1\nkey=test-key"}};
        if (c.site) entries.push_back({"site", c.site});
        use_entries(entries);
        t.app->affiliate.clear();
        if (c.standing) t.app->affiliate.store(*c.standing, 1);
        t.shell->clipboard_succeeds = c.clipboard_works;
        const auto before = t.shell->clipboard();
        EXPECT_EQ(answer("copy_referral_link"), c.answer);
        EXPECT_EQ(t.shell->clipboard(), c.clipboard ? c.clipboard : before) << "left alone unless copied";
    }
}

// One store has no site entry at all, the other a plain-http site on a non-loopback host (and no
// backend); both answer false.
TEST_F(Commands, SiteLinksAnswerFalseWithoutAUsableWebsite) {
    use_entries({{"backend", "url=http://127.0.0.1:1\nkey=test-key"}});
    EXPECT_EQ(answer("open_affiliate_page"), false);
    EXPECT_EQ(answer("open_affiliate_dashboard"), false);
    use_entries({{"site", "url=http://quorvane.example"}});
    EXPECT_EQ(answer("open_affiliate_page"), false);
    EXPECT_EQ(answer("open_affiliate_dashboard"), false);
}

// 0, 6 and 255 all fit a byte, so they pass argument checking and are dropped quietly; nothing
// starts sending and no event goes out.
TEST_F(Commands, SubmitFeedbackDropsRatingsOutsideOneToFive) {
    for (int rating : {0, 6, 255}) {
        SCOPED_TRACE(rating);
        EXPECT_EQ(answer("submit_feedback", {{"rating", rating}, {"category", "bug"}}), nullptr);
        EXPECT_EQ(answer("rate_from_prompt", {{"rating", rating}}), nullptr);
    }
    EXPECT_FALSE(t.app->feedback.sending.load());
    EXPECT_TRUE(t.shell->events().empty());
}

// Values that are not integers from 0 to 255, such as 256, -1, "4" or 4.5, fail as argument errors
// naming the argument and command instead of being dropped.
TEST_F(Commands, SubmitFeedbackArgumentErrorsNameTheArgument) {
    const std::string pre = "invalid args `rating` for command `submit_feedback`: ";
    const std::string u8 = "an integer from 0 to 255";
    EXPECT_EQ(error("submit_feedback", {{"rating", "4"}}), pre + "invalid type: string \"4\", expected " + u8);
    EXPECT_EQ(error("submit_feedback", {{"rating", 256}}), pre + "invalid value: integer `256`, expected " + u8);
    EXPECT_EQ(error("submit_feedback", {{"rating", -1}}), pre + "invalid value: integer `-1`, expected " + u8);
    EXPECT_EQ(error("submit_feedback", {{"rating", 4.5}}), pre + "invalid type: floating point `4.5`, expected " + u8);
    EXPECT_TRUE(t.shell->events().empty());
}

// With sending already true the second request returns at once; the earlier notice is left as it
// was.
TEST_F(Commands, ASecondSendWhileOneRunsIsDropped) {
    t.app->feedback.sending = true;
    t.app->feedback.set_notice({"earlier trouble", false});
    EXPECT_EQ(answer("submit_feedback", {{"rating", 4}}), nullptr);
    EXPECT_EQ(t.app->feedback.notice().trouble, "earlier trouble");
    EXPECT_TRUE(t.shell->events().empty());
}

// Without a session the send still runs on a worker: first a "sending" view, then one with the
// sign-in trouble; the rating is not stored, so the last one stays 0.
TEST_F(Commands, ASendWhileSignedOutEndsWithSignInFirst) {
    EXPECT_EQ(answer("submit_feedback", {{"rating", 4}}), nullptr);
    ASSERT_TRUE(testing::wait_until([&] { return !t.app->feedback.sending.load(); }));
    ASSERT_TRUE(testing::wait_until([&] { return t.shell->events().size() == 2; }));
    const auto events = t.shell->events();
    EXPECT_EQ(events[0].payload["sending"], true);
    EXPECT_EQ(events[0].payload["trouble"], nullptr);
    EXPECT_EQ(events[1].payload["sending"], false);
    EXPECT_EQ(events[1].payload["sent"], false);
    EXPECT_EQ(events[1].payload["trouble"], "Sign in first, so we know who to reply to.");
    EXPECT_EQ(t.app->state.last_feedback_rating(), 0u);
}

// The prompt window closes, main is shown, and navigation to "feedback" comes before the view
// carrying the draft rating 4; the draft is then taken once and afterwards answers null.
TEST_F(Commands, ExpandFeedbackCarriesTheRatingToTheFeedbackSection) {
    add_window(kMainWindow, false);
    add_window(kPromptWindow);
    EXPECT_EQ(answer("expand_feedback", {{"rating", 4}}), nullptr);
    EXPECT_FALSE(t.shell->window_exists(kPromptWindow));
    EXPECT_TRUE(t.shell->window(kMainWindow)->visible);
    const auto events = t.shell->events();
    ASSERT_EQ(event_names(), (std::vector<std::string>{"qvn://navigate", "qvn://feedback"}));
    EXPECT_EQ(events[0].payload, "feedback");
    EXPECT_EQ(events[1].payload["draftRating"], 4);

    t.shell->clear_log();
    EXPECT_EQ(answer("take_feedback_draft"), 4);
    EXPECT_EQ(answer("take_feedback_draft"), nullptr);
    EXPECT_TRUE(t.shell->events().empty()) << "taking the draft sends nothing";
    EXPECT_EQ(answer("feedback")["draftRating"], nullptr);
}

// Missing, null, 9 and 0 ratings, and an array instead of an object, all still close the prompt
// and navigate, but the earlier draft of 2 is kept.
TEST_F(Commands, ExpandFeedbackWithoutAUsableRatingKeepsTheDraft) {
    add_window(kMainWindow, false);
    t.app->feedback.set_draft_rating(2);
    for (json args : {json::object(), json{{"rating", nullptr}}, json{{"rating", 9}}, json{{"rating", 0}},
                      json::array({1, 2})}) {
        SCOPED_TRACE(args.dump());
        add_window(kPromptWindow);
        t.shell->clear_log();
        EXPECT_EQ(answer("expand_feedback", args), nullptr);
        EXPECT_FALSE(t.shell->window_exists(kPromptWindow));
        EXPECT_EQ(event_names(), (std::vector<std::string>{"qvn://navigate", "qvn://feedback"}));
        EXPECT_EQ(t.app->feedback.draft_rating(), 2);
    }
}

// A string rating is an argument error, and a byte payload from the prompt window gets a reply but
// changes nothing: the prompt stays, main stays hidden, no events, no draft.
TEST_F(Commands, ExpandFeedbackWithABadRatingChangesNothing) {
    add_window(kMainWindow, false);
    add_window(kPromptWindow);
    EXPECT_EQ(error("expand_feedback", {{"rating", "4"}}),
              "invalid args `rating` for command `expand_feedback`: invalid type: string \"4\", expected an "
              "integer from 0 to 255");
    CommandCall bytes{"expand_feedback", std::vector<std::uint8_t>{1}, "prompt"};
    EXPECT_TRUE(dispatch_command(t.app, bytes));
    EXPECT_TRUE(t.shell->window_exists(kPromptWindow));
    EXPECT_FALSE(t.shell->window(kMainWindow)->visible);
    EXPECT_TRUE(t.shell->events().empty());
    EXPECT_EQ(t.app->feedback.draft_rating(), std::nullopt);
}

// The second call has no window to close and does nothing.
TEST_F(Commands, DismissingThePromptClosesItAndNothingElse) {
    add_window(kPromptWindow);
    EXPECT_EQ(answer("dismiss_feedback_prompt"), nullptr);
    EXPECT_FALSE(t.shell->window_exists(kPromptWindow));
    EXPECT_EQ(answer("dismiss_feedback_prompt"), nullptr);  // no window: nothing to do
    EXPECT_TRUE(t.shell->events().empty());
}

// Dismissing clears the trouble text and also a "sent" result, which the second half checks.
TEST_F(Commands, DismissFeedbackNoticeClearsTheResult) {
    t.app->feedback.set_notice({"That could not be sent. Try again in a moment.", false});
    EXPECT_EQ(answer("dismiss_feedback_notice"), nullptr);
    ASSERT_EQ(event_names(), (std::vector<std::string>{"qvn://feedback"}));
    EXPECT_EQ(t.shell->events()[0].payload["trouble"], nullptr);
    EXPECT_EQ(t.shell->events()[0].payload["sent"], false);
    t.app->feedback.set_notice({std::nullopt, true});
    answer("dismiss_feedback_notice");
    EXPECT_EQ(answer("feedback")["sent"], false);
}

// With no prompt window nothing happens. Once one exists it is moved and then shown but never
// focused: x = 1920 - 372 - 18 = 1530 and y = 1040 - 148 - 18 = 874, matching the logged "move
// 1530,874".
TEST_F(Commands, PromptReadyPlacesAndShowsThePromptWithoutTheFocus) {
    EXPECT_EQ(answer("prompt_ready"), nullptr);
    EXPECT_TRUE(t.shell->log().empty()) << "no prompt window: nothing shown";

    ASSERT_TRUE(t.shell->create_window(prompt_window_config()));
    t.shell->clear_log();
    EXPECT_EQ(answer("prompt_ready", {}), nullptr);
    const auto w = t.shell->window(kPromptWindow);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->focused);
    EXPECT_EQ(w->position.x, 1920 - 372 - 18);
    EXPECT_EQ(w->position.y, 1040 - 148 - 18);
    const auto log = t.shell->log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "move 1530,874 prompt");
    EXPECT_EQ(log[1], "show prompt");
    for (const auto& line : log) EXPECT_NE(line, "focus prompt");
}

// Without a section only the window is shown; with one, a navigate event carries it as sent,
// trailing space included.
TEST_F(Commands, OpenSettingsShowsMainAndNavigatesOnlyWithASection) {
    add_window(kMainWindow, false);
    EXPECT_EQ(answer("open_settings"), nullptr);
    EXPECT_TRUE(t.shell->window(kMainWindow)->visible);
    EXPECT_TRUE(t.shell->events().empty());

    EXPECT_EQ(answer("open_settings", {{"section", "Earnings "}}), nullptr);
    ASSERT_EQ(event_names(), (std::vector<std::string>{"qvn://navigate"}));
    EXPECT_EQ(t.shell->events()[0].payload, "Earnings ") << "the section goes as it was sent";
}

} // namespace
} // namespace qvn
