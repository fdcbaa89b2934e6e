// The account view, the referral standing and the feedback against the fake account backend:
// the snapshot and standing fetches, the feedback send with its fall-back, the sign-out, and a
// fetch that ends after a sign-out or a newer sign-in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account.h"
#include "affiliate.h"
#include "app.h"
#include "commands/bridge.h"
#include "feedback.h"
#include "support/account_fakes.h"
#include "support/command_answer.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::BackendEndpoint;
using testing::FakeResponse;

// The three trouble texts the account view is expected to show: for a session the backend rejects,
// for a dropped connection, and for a reply that is refused or is not JSON. The cases below
// compare against them word for word.
constexpr const char* kSignedOut = "You have been signed out. Sign in again to continue.";
constexpr const char* kOffline = "No internet connection. Try again once you are back online.";
constexpr const char* kUnreachable = "Could not reach your account. Try again in a moment.";

// Fixture that joins a test app to the fake account backend. The tests rely on it starting signed
// out with no shell events, so the view and the feedback checks read only what their own commands
// sent.
struct AccountViews : ::testing::Test {
    // Members are destroyed in reverse order of declaration, so t and its workers are torn down
    // while fakes is still alive.
    testing::AccountFakes fakes;  // before the App: outlives its workers
    testing::TestApp t;

    // attach runs once both members are built, so the app already points at the fakes before a
    // test body sends its first command.
    AccountViews() { fakes.attach(t.app); }

    // The number of account events at the last call(). settle() waits for the log to grow past it,
    // so a view left over from an earlier operation cannot end the wait.
    std::size_t account_events_at_call = 0;

    // Records the account event count and then dispatches the command, returning its JSON answer.
    // Commands that start background work answer null, and their result arrives later as shell
    // events.
    ordered_json call(const std::string& name, json args = json::object()) {
        account_events_at_call = events("qvn://account").size();
        return testing::command_answer(t.app, name, std::move(args));
    }
    // Builds a fresh vector of the shell's sent events with this name, keeping the order they were
    // sent in.
    std::vector<fakes::FakeShell::SentEvent> events(const std::string& name) {
        std::vector<fakes::FakeShell::SentEvent> out;
        for (auto& e : t.shell->events()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    // Waits for the account operation to end and send its view (the busy flag clears just
    // before the view goes out).
    void settle() {
        // A new event past the recorded count closes the gap that the busy flag leaves just before
        // the view goes out. ASSERT inside a void helper returns only from settle(), so a time-out
        // fails the test while the caller keeps running.
        ASSERT_TRUE(testing::wait_until([&] {
            return !t.app->account.busy.load() && events("qvn://account").size() > account_events_at_call;
        }));
    }
    // Gives a null JSON when no account event exists, so a lookup on it fails a comparison instead
    // of reading past an empty vector.
    ordered_json last_account_event() {
        auto all = events("qvn://account");
        return all.empty() ? ordered_json() : all.back().payload;
    }
};

// ---- the snapshot and the account view ---------------------------------------------------------

TEST_F(AccountViews, ViewBeforeAndAfterTheSnapshotByteForByte) {
    // The view is compared as exact serialized text, which fixes member order and every default:
    // null texts, zero counters, and known and loaded both false.
    EXPECT_EQ(account_view_json(build_account_view(t.app)).dump(),
              R"({"available":true,"signedIn":false,"busy":false,"phase":null,"trouble":null,"notice":null,)"
              R"("email":null,"name":null,"avatar":null,"loaded":false,"affiliate":{"known":false,"joined":false,)"
              R"("code":null,"joinedAt":null,"clicks":0,"signups":0,"conversions":0,"pendingCents":0,"paidCents":0,)"
              R"("earnedCents":0,"minimumCents":0,"canWithdraw":false,"awaitingPayout":false}})");
    // sign_in returns the session it stored. Changing its avatar and storing it again with
    // set_session shows that the view takes the picture from the session before any snapshot has
    // loaded.
    Session session = fakes.sign_in(t.app);
    session.avatar = "https://example.com/session.png";
    set_session(t.app, session);
    // The affiliate part is the same in the next two views because no standing has been fetched
    // yet.
    const std::string affiliate_empty =
        R"("affiliate":{"known":false,"joined":false,"code":null,"joinedAt":null,"clicks":0,"signups":0,)"
        R"("conversions":0,"pendingCents":0,"paidCents":0,"earnedCents":0,"minimumCents":0,"canWithdraw":false,)"
        R"("awaitingPayout":false}})";
    EXPECT_EQ(account_view_json(build_account_view(t.app)).dump(),
              R"({"available":true,"signedIn":true,"busy":false,"phase":null,"trouble":null,"notice":null,)"
              R"("email":"ada@example.com","name":"Ada Lovelace","avatar":"https://example.com/session.png",)"
              R"("loaded":false,)" + affiliate_empty);

    // The fake profile carries a new e-mail and an avatar_url entry but no full name. This shows
    // which snapshot fields replace the session's fields and which fall back to the session.
    fakes.backend.set_user({"user-1", "ada@work.example", {{"avatar_url", "https://example.com/new.png"}}});
    // refresh_account answers null at once. The snapshot request runs in the background and its
    // view arrives as an event, which settle() waits for.
    EXPECT_EQ(call("refresh_account"), nullptr);
    settle();
    // No fullName in the profile: the session's name stays; the profile's e-mail and picture win.
    EXPECT_EQ(last_account_event().dump(),
              R"({"available":true,"signedIn":true,"busy":false,"phase":null,"trouble":null,"notice":null,)"
              R"("email":"ada@work.example","name":"Ada Lovelace","avatar":"https://example.com/new.png",)"
              R"("loaded":true,)" + affiliate_empty);
    // Exactly one snapshot request went out. Its body holds only p_fingerprint, which must be 64
    // lowercase hex characters and equal device_fingerprint for this app.
    const auto sent = fakes.backend.requests(BackendEndpoint::snapshot);
    ASSERT_EQ(sent.size(), 1u);
    const json body = json::parse(sent[0].body);
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["p_fingerprint"].is_string());
    const std::string fingerprint = body["p_fingerprint"];
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fingerprint, device_fingerprint(t.app));
    // The event after the account view is the feedback view.
    const auto all = t.shell->events();
    // Guards the back() call below against an empty log.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back().name, "qvn://feedback");
}

// An empty e-mail from the backend is kept as an empty string rather than turned into null, and it
// still marks the snapshot as loaded.
TEST_F(AccountViews, AnEmptyProfileEmailIsShownAsEmpty) {
    fakes.sign_in(t.app);
    fakes.backend.script(BackendEndpoint::snapshot, FakeResponse::json(R"({"user":{"email":"","fullName":null}})"));
    call("refresh_account");
    settle();
    EXPECT_EQ(last_account_event()["email"], "");
    EXPECT_EQ(last_account_event()["loaded"], true);
}

// Replies whose user is missing or mistyped give the read text. Non-JSON replies and non-401
// refusals give kUnreachable, and a dropped connection gives kOffline. Only the 401 signs out and
// drops the loaded snapshot. In every other case the earlier snapshot stays.
TEST_F(AccountViews, RefreshFailuresBecomeTheTroubleText) {
    struct Case {
        const char* name;
        FakeResponse reply;
        std::optional<std::string> trouble;
        bool signed_in;
        bool loaded;  // the earlier snapshot stays
    };
    const Case cases[] = {
        {"no user", FakeResponse::json(R"({"profile":{}})"), "Could not read your account. Try again in a moment.", true, true},
        {"user without email", FakeResponse::json(R"({"user":{"fullName":"A"}})"),
         "Could not read your account. Try again in a moment.", true, true},
        {"email a number", FakeResponse::json(R"({"user":{"email":5}})"),
         "Could not read your account. Try again in a moment.", true, true},
        {"fullName a number", FakeResponse::json(R"({"user":{"email":"a@b","fullName":1}})"),
         "Could not read your account. Try again in a moment.", true, true},
        {"not JSON", FakeResponse::text("<html>"), kUnreachable, true, true},
        {"refused with 403", FakeResponse::json("{}", 403), kUnreachable, true, true},
        {"dropped", [] { FakeResponse r; r.close_without_answer = true; return r; }(), kOffline, true, true},
        {"the session is no longer valid", FakeResponse::json(R"({"message":"JWT expired"})", 401), kSignedOut,
         false, false},
    };
    // Each pass clears the log and the snapshot script and signs in again. This way a sign-out
    // from an earlier case does not carry into the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.shell->clear_log();
        fakes.backend.clear_script(BackendEndpoint::snapshot);
        fakes.sign_in(t.app);
        call("refresh_account");
        settle();
        // ASSERT rather than EXPECT: if the first snapshot never loaded, the case's loaded column
        // would prove nothing.
        ASSERT_EQ(last_account_event()["loaded"], true);
        // The failing reply is scripted only after the first refresh, so that first refresh got
        // the fake's default profile.
        fakes.backend.script(BackendEndpoint::snapshot, c.reply);
        call("refresh_account");
        settle();
        const auto view = last_account_event();
        // A case with no trouble text would expect null. Every listed case sets one.
        EXPECT_EQ(view["trouble"], c.trouble ? ordered_json(*c.trouble) : ordered_json(nullptr));
        EXPECT_EQ(view["signedIn"], c.signed_in);
        EXPECT_EQ(view["loaded"], c.loaded);
        EXPECT_EQ(view["busy"], false);
        EXPECT_EQ(view["phase"], nullptr);
    }
}

// The view is read right after refresh_account_at_start returns, without settle(), so the test
// treats that call as finishing its fetch before returning. A dropped connection stays silent and
// leaves loaded false, while a 401 still signs out with kSignedOut.
TEST_F(AccountViews, StartUpRefreshStaysQuietWhileTheSessionSurvives) {
    fakes.sign_in(t.app);
    FakeResponse dropped;
    dropped.close_without_answer = true;
    fakes.backend.script(BackendEndpoint::snapshot, dropped);
    refresh_account_at_start(t.app);
    auto view = last_account_event();
    EXPECT_EQ(view["trouble"], nullptr);
    EXPECT_EQ(view["signedIn"], true);
    EXPECT_EQ(view["email"], "ada@example.com");
    EXPECT_EQ(view["loaded"], false);

    fakes.backend.script(BackendEndpoint::snapshot, FakeResponse::json("{}", 401));
    refresh_account_at_start(t.app);
    view = last_account_event();
    EXPECT_EQ(view["trouble"], kSignedOut);
    EXPECT_EQ(view["signedIn"], false);
}

// The 400 ms delay holds the snapshot reply until after sign_out. wait_for makes sure the request
// is already in flight, so the sign-out races a running fetch instead of coming before it.
TEST_F(AccountViews, ASnapshotThatArrivesAfterTheSignOutIsDropped) {
    fakes.sign_in(t.app);
    FakeResponse slow = FakeResponse::json(R"({"user":{"email":"late@example.com"}})");
    slow.delay = 400ms;
    fakes.backend.script(BackendEndpoint::snapshot, slow);
    call("refresh_account");
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::snapshot, 1));
    EXPECT_EQ(call("sign_out"), nullptr);
    // settle() ends on the sign-out's own view. The view is then rebuilt from app state rather
    // than read from the event, to check that the late reply did not write into state afterwards.
    settle();
    const auto view = account_view_json(build_account_view(t.app));
    EXPECT_EQ(view["signedIn"], false);
    EXPECT_EQ(view["loaded"], false) << "the old session's details did not come back";
    EXPECT_EQ(view["email"], nullptr);
}

// A second sign_in happens while the delayed snapshot is still running. The old reply must not be
// stored for the newer session, so the snapshot stays empty and the session keeps the newer token.
TEST_F(AccountViews, ASnapshotOfAnOlderSessionIsNotShownWithANewerOne) {
    fakes.sign_in(t.app);
    FakeResponse slow = FakeResponse::json(R"({"user":{"email":"old@example.com"}})");
    slow.delay = 400ms;
    fakes.backend.script(BackendEndpoint::snapshot, slow);
    call("refresh_account");
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::snapshot, 1));
    Session newer = fakes.sign_in(t.app);  // another sign-in while the request runs
    settle();
    EXPECT_EQ(t.app->account.snapshot.get(), std::nullopt);
    EXPECT_EQ(copy_session(t.app)->access_token, newer.access_token);
}

// The delayed 401 answers the first session's token. After the newer sign-in it must neither sign
// the user out nor set any trouble text.
TEST_F(AccountViews, A401ForAnOlderTokenDoesNotSignOutTheNewerSession) {
    fakes.sign_in(t.app);
    FakeResponse refused = FakeResponse::json("{}", 401);
    refused.delay = 400ms;
    fakes.backend.script(BackendEndpoint::snapshot, refused);
    call("refresh_account");
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::snapshot, 1));
    fakes.sign_in(t.app);
    settle();
    EXPECT_TRUE(signed_in_user_id(t.app));
    EXPECT_EQ(last_account_event()["trouble"], nullptr);
}

TEST_F(AccountViews, SignOutClearsEverythingAndRevokesTheSession) {
    const Session session = fakes.sign_in(t.app);
    call("refresh_account");
    settle();
    // A standing is stored directly so the sign-out has referral data to clear.
    t.app->affiliate.store(Standing{.code = "QX7"}, 1);
    // Clearing the log makes the last account event the sign-out's own view. It is read without
    // settle(), so the test expects sign_out to send that view before it returns.
    t.shell->clear_log();
    EXPECT_EQ(call("sign_out"), nullptr);
    const auto view = last_account_event();
    EXPECT_EQ(view["signedIn"], false);
    EXPECT_EQ(view["loaded"], false);
    EXPECT_EQ(view["affiliate"]["known"], false);
    // The revoke request is awaited on its own because it may go out after the command returns. It
    // carries the old access token as a bearer token, and afterwards the fake no longer accepts
    // that token.
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::logout, 1));
    const auto logout = fakes.backend.requests(BackendEndpoint::logout)[0];
    EXPECT_EQ(logout.header("Authorization"), "Bearer " + session.access_token);
    EXPECT_FALSE(fakes.backend.access_token_live(session.access_token));
}

// ---- the referral standing --------------------------------------------------------------------

TEST_F(AccountViews, StandingIsFetchedWhenDueAndShownInTheAccountView) {
    fakes.sign_in(t.app);
    // The reply has a code and an openPayout object. The view shows these as joined and
    // awaitingPayout.
    fakes.backend.script(BackendEndpoint::standing,
                         FakeResponse::json(R"({"code":"QX7","clicks":3,"openPayout":{},"canWithdraw":true})"));
    EXPECT_EQ(call("check_affiliate"), nullptr);
    // Waits on any account event rather than using settle(), since this test has no earlier
    // account event.
    ASSERT_TRUE(testing::wait_until([&] { return !events("qvn://account").empty(); }));
    auto affiliate = last_account_event()["affiliate"];
    EXPECT_EQ(affiliate["known"], true);
    EXPECT_EQ(affiliate["joined"], true);
    EXPECT_EQ(affiliate["code"], "QX7");
    EXPECT_EQ(affiliate["clicks"], 3);
    EXPECT_EQ(affiliate["awaitingPayout"], true);
    // The standing request is sent with an empty JSON object as its body.
    const auto request = fakes.backend.requests(BackendEndpoint::standing)[0];
    EXPECT_EQ(request.body, "{}");

    // Within 300 s nothing more is fetched; at 300 s it is.
    t.clock->advance(299s);
    call("check_affiliate");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fakes.backend.requests(BackendEndpoint::standing).size(), 1u);
    t.clock->advance(1s);
    call("check_affiliate");
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::standing, 2));

    // The referral link goes to the clipboard.
    ASSERT_TRUE(testing::wait_until([&] { return events("qvn://account").size() == 2; }));
    EXPECT_EQ(call("copy_referral_link"), true);
    EXPECT_EQ(t.shell->clipboard(), fakes.website.url() + "/r/QX7");
}

TEST_F(AccountViews, UnreadableStandingChangesNothingAndIsTriedAgainAtOnce) {
    fakes.sign_in(t.app);
    // Four replies the standing parser must reject: no code, a duplicated code key, a fractional
    // click count, and an array.
    for (const char* reply : {R"({"clicks":3})", R"({"code":"A","code":"B"})", R"({"code":"A","clicks":1.5})", "[]"}) {
        SCOPED_TRACE(reply);
        // Counting requests before each reply lets wait_for look for exactly one new request. That
        // shows a rejected reply does not start the 300 s wait before the next check.
        const auto before = fakes.backend.requests(BackendEndpoint::standing).size();
        fakes.backend.script(BackendEndpoint::standing, FakeResponse::json(reply));
        call("check_affiliate");
        ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::standing, before + 1));
        std::this_thread::sleep_for(50ms);
        // After a rejected reply no standing is stored and no account view is sent.
        EXPECT_FALSE(t.app->affiliate.standing().has_value());
        EXPECT_TRUE(events("qvn://account").empty());
    }
    // A JSON null is read as a known standing of someone who has not joined. There is then no
    // code, so copy_referral_link answers false.
    fakes.backend.script(BackendEndpoint::standing, FakeResponse::json("null"));
    call("check_affiliate");
    ASSERT_TRUE(testing::wait_until([&] { return !events("qvn://account").empty(); }));
    EXPECT_EQ(last_account_event()["affiliate"]["known"], true);
    EXPECT_EQ(last_account_event()["affiliate"]["joined"], false);
    EXPECT_EQ(call("copy_referral_link"), false);
}

// The 700 ms sleep outlasts the 400 ms delayed reply. By then the late standing has arrived and
// must have been thrown away.
TEST_F(AccountViews, StandingThatArrivesAfterTheSignOutIsDropped) {
    fakes.sign_in(t.app);
    FakeResponse slow = FakeResponse::json(R"({"code":"OLD"})");
    slow.delay = 400ms;
    fakes.backend.script(BackendEndpoint::standing, slow);
    call("check_affiliate");
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::standing, 1));
    call("sign_out");
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(t.app->affiliate.standing().has_value());
    EXPECT_EQ(build_affiliate_view(t.app).known, false);
}

// While signed out, the check sends no standing request and the shell receives no event at all.
TEST_F(AccountViews, StandingNeedsABackendAndASession) {
    call("check_affiliate");  // signed out: the fetch starts and ends without a request
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fakes.backend.requests(BackendEndpoint::standing).empty());
    EXPECT_TRUE(t.shell->events().empty());
}

// ---- feedback ---------------------------------------------------------------------------------

struct FeedbackCase {
    const char* name;
    std::optional<FakeResponse> function;  // none: the fake's own success
    std::optional<FakeResponse> fallback;  // none: the fake's own success
    // Whether the data path must have received one request for this case.
    bool fell_back;
    std::optional<std::string> trouble;    // none: sent
};

// A reply whose connection closes without an answer. Across both paths the tests expect it to end
// as kOffline.
FakeResponse dropped() {
    FakeResponse r;
    r.close_without_answer = true;
    return r;
}

// The function is tried first. The listed cases fall back to the data path after a 400 with an
// unknown error code, a 500, or a dropped connection. They do not fall back after a 429, a 400
// with no_rating, or a 401. A 429's message text is shown as it stands.
TEST_F(AccountViews, FeedbackIsSentByTheFunctionAndFallsBackToTheDataPath) {
    // On the data path, only ok true counts as sent. A false ok with problem too_much or
    // signed_out maps to its own text. An empty object, a non-boolean ok, or null gives the
    // generic text, and an HTTP 500 gives kUnreachable.
    const FeedbackCase cases[] = {
        {"function answers", std::nullopt, std::nullopt, false, std::nullopt},
        {"function answers 204", FakeResponse::text("", 204), std::nullopt, false, std::nullopt},
        {"too much, with the backend's text", FakeResponse::json(R"({"error":"too_much","message":"Slow down."})", 429),
         std::nullopt, false, "Slow down."},
        {"no rating, without a text", FakeResponse::json(R"({"error":"no_rating"})", 400), std::nullopt, false,
         kUnreachable},
        {"signed out", FakeResponse::json("{}", 401), std::nullopt, false, kSignedOut},
        {"other code: data path works", FakeResponse::json(R"({"error":"nope"})", 400), std::nullopt, true,
         std::nullopt},
        {"server error: data path ok", FakeResponse::text("", 500), FakeResponse::json(R"({"ok":true})"), true,
         std::nullopt},
        {"data path: too much", FakeResponse::text("", 500),
         FakeResponse::json(R"({"ok":false,"problem":"too_much"})"), true,
         "That is a lot of feedback for one day. Try again tomorrow."},
        {"data path: signed out", FakeResponse::text("", 500),
         FakeResponse::json(R"({"ok":false,"problem":"signed_out"})"), true,
         "Sign in first, so we know who to reply to."},
        {"data path: neither member", FakeResponse::text("", 500), FakeResponse::json("{}"), true,
         "That could not be sent. Try again in a moment."},
        {"data path: other problem", FakeResponse::text("", 500),
         FakeResponse::json(R"({"ok":"yes","problem":"later"})"), true,
         "That could not be sent. Try again in a moment."},
        {"data path: null", FakeResponse::text("", 500), FakeResponse::json("null"), true,
         "That could not be sent. Try again in a moment."},
        {"offline twice", dropped(), dropped(), true, kOffline},
        {"data path refuses", FakeResponse::text("", 500), FakeResponse::json("{}", 500), true, kUnreachable},
    };
    fakes.sign_in(t.app);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.shell->clear_log();
        fakes.backend.clear_script(BackendEndpoint::feedback_function);
        fakes.backend.clear_script(BackendEndpoint::feedback_data);
        if (c.function) fakes.backend.script(BackendEndpoint::feedback_function, *c.function);
        if (c.fallback) fakes.backend.script(BackendEndpoint::feedback_data, *c.fallback);
        // The last rating time is reset to 0 before each send. The check below can then tell
        // whether this send recorded one.
        t.app->state.store_last_feedback_rating(0);
        const auto functions_before = fakes.backend.requests(BackendEndpoint::feedback_function).size();
        const auto data_before = fakes.backend.requests(BackendEndpoint::feedback_data).size();

        EXPECT_EQ(call("submit_feedback", {{"rating", 2}, {"category", "bug"}, {"message", "It froze."}}), nullptr);
        // Each send yields exactly two feedback events: one with sending true, then the result
        // with sent and trouble.
        ASSERT_TRUE(testing::wait_until([&] { return events("qvn://feedback").size() == 2; }));
        const auto feedback = events("qvn://feedback");
        EXPECT_EQ(feedback[0].payload["sending"], true);
        EXPECT_EQ(feedback[1].payload["sending"], false);
        EXPECT_EQ(feedback[1].payload["sent"], !c.trouble);
        EXPECT_EQ(feedback[1].payload["trouble"], c.trouble ? ordered_json(*c.trouble) : ordered_json(nullptr));
        // A successful send stores the fake clock's current Unix time. A failed one leaves the 0
        // set above.
        EXPECT_EQ(t.app->state.last_feedback_rating(),
                  c.trouble ? 0u : static_cast<std::uint64_t>(t.clock->unix_seconds()));

        // A dropped connection may be tried once more by the HTTP library on a fresh one.
        const bool drops = c.function && c.function->close_without_answer;
        const auto functions = fakes.backend.requests(BackendEndpoint::feedback_function);
        if (drops) {
            ASSERT_GE(functions.size(), functions_before + 1);
        } else {
            ASSERT_EQ(functions.size(), functions_before + 1);
        }
        // The function body is compared as exact text: the form's rating, category and message
        // together with the app and OS fields and a settings source.
        EXPECT_EQ(functions.back().body,
                  R"({"appVersion":"4.1.6","category":"bug","message":"It froze.","os":"linux","rating":2,)"
                  R"("source":"settings"})");
        const auto data = fakes.backend.requests(BackendEndpoint::feedback_data);
        if (drops) {
            ASSERT_GE(data.size(), data_before + 1);
        } else {
            ASSERT_EQ(data.size(), data_before + (c.fell_back ? 1 : 0));
        }
        if (c.fell_back) {
            // The data path receives the same fields under p_-prefixed names.
            EXPECT_EQ(data.back().body,
                      R"({"p_app_version":"4.1.6","p_category":"bug","p_message":"It froze.","p_os":"linux",)"
                      R"("p_rating":2,"p_source":"settings"})");
        }
    }
}

// rate_from_prompt starts a send that the 300 ms delay keeps running. The submit_feedback that
// follows is dropped, so there is one request carrying the prompt's rating with a prompt source
// and null category and message.
TEST_F(AccountViews, RatingFromThePromptAndTwoQuickSends) {
    fakes.sign_in(t.app);
    FakeResponse slow = FakeResponse::json("{}");
    slow.delay = 300ms;
    fakes.backend.script(BackendEndpoint::feedback_function, slow);
    EXPECT_EQ(call("rate_from_prompt", {{"rating", 5}}), nullptr);
    EXPECT_EQ(call("submit_feedback", {{"rating", 3}}), nullptr);  // dropped: a send runs
    ASSERT_TRUE(testing::wait_until([&] { return events("qvn://feedback").size() == 2; }));
    // The extra sleep gives a second send, if one had started, time to add events before the count
    // is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events("qvn://feedback").size(), 2u) << "one send: one pair of events";
    const auto sent = fakes.backend.requests(BackendEndpoint::feedback_function);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"appVersion":"4.1.6","category":null,"message":null,"os":"linux","rating":5,"source":"prompt"})");
    // After a rating the prompt stays away for 60 days.
    t.app->state.store_setup_done(true);
    t.app->limits.nudge.delay = 0ms;
    schedule_feedback_prompt(t.app);
    EXPECT_FALSE(t.app->state.nudged_this_run.load());
}

TEST_F(AccountViews, FeedbackWhileSignedOutOrWithoutNetworkAsksToSignIn) {
    // Signed out, the send ends with the sign-in text and the backend sees no request of any kind.
    call("submit_feedback", {{"rating", 4}});
    ASSERT_TRUE(testing::wait_until([&] { return events("qvn://feedback").size() == 2; }));
    EXPECT_EQ(events("qvn://feedback")[1].payload["trouble"], "Sign in first, so we know who to reply to.");
    EXPECT_TRUE(fakes.backend.requests().empty());

    // A session whose token has run out and whose refresh cannot get through.
    t.shell->clear_log();
    fakes.sign_in(t.app, -10);
    // The token refresh is scripted to drop, so the send cannot get a usable token. It ends with
    // the sign-in text and never reaches the feedback function.
    fakes.backend.script(BackendEndpoint::refresh_token, dropped());
    call("submit_feedback", {{"rating", 4}});
    ASSERT_TRUE(testing::wait_until([&] { return events("qvn://feedback").size() == 2; }));
    EXPECT_EQ(events("qvn://feedback")[1].payload["trouble"], "Sign in first, so we know who to reply to.");
    EXPECT_TRUE(fakes.backend.requests(BackendEndpoint::feedback_function).empty());
}

} // namespace
} // namespace qvn
