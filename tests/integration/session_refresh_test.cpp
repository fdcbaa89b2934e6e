// Keeping the access token fresh against the fake backend: when a refresh happens, what a refused
// or failed refresh does to the session and its file, and the two races: two workers with a stale
// token, and a refresh that ends after a sign-out or a newer sign-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "account.h"
#include "app.h"
#include "support/account_fakes.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using testing::BackendEndpoint;
using testing::FakeResponse;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSignedOut = "You have been signed out. Sign in again to continue.";
constexpr const char* kUnreachable = "Could not reach your account. Try again in a moment.";

class SessionRefresh : public ::testing::Test {
protected:
    void SetUp() override { fakes.attach(t.app); }
    Session signed_in(std::int64_t expires_in) {
        Session s = fakes.sign_in(t.app, expires_in);
        save_session(t.app);
        return s;
    }
    fs::path file() const { return *t.app->dirs.roaming / "account.enc"; }
    std::size_t refreshes() const { return fakes.backend.requests(BackendEndpoint::refresh_token).size(); }

    testing::AccountFakes fakes;
    testing::TestApp t;
};

// The due point sits at 60 seconds left: a token with 61 seconds left sends no refresh request and
// the session stays as it was, while a token with exactly 60 seconds left sends one.
TEST_F(SessionRefresh, ATokenWithinAMinuteOfExpiringIsRefreshed) {
    // signed_in also saves the session, so the file exists before any refresh runs.
    const Session late = signed_in(61);
    EXPECT_EQ(ensure_fresh_session(t.app), std::nullopt);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(copy_session(t.app), late);

    // This sign-in replaces the first one. The refresh count is still 0 here, so the request
    // checked below comes only from the 60-second case.
    const Session due = signed_in(60);
    EXPECT_EQ(ensure_fresh_session(t.app), std::nullopt);
    ASSERT_EQ(refreshes(), 1u);
    const auto request = fakes.backend.requests(BackendEndpoint::refresh_token).at(0);
    // The refresh body carries the refresh token and nothing else, and it is sent with the apikey
    // header only. There is no Authorization header, because the access token is the thing being
    // replaced.
    EXPECT_EQ(request.body, R"({"refresh_token":")" + due.refresh_token + R"("})");
    EXPECT_EQ(request.header("apikey"), testing::FakeBackend::kApiKey);
    EXPECT_FALSE(request.header("Authorization"));

    const auto now = copy_session(t.app);
    ASSERT_TRUE(now);
    EXPECT_NE(now->access_token, due.access_token);
    EXPECT_NE(now->refresh_token, due.refresh_token);
    // The new expiry is counted from the app's own clock, 3600 seconds ahead of its current
    // reading.
    EXPECT_EQ(now->expires_at, t.app->clock->unix_seconds() + 3600);
    // The name is not part of the token reply, yet it survives the refresh, so fields other than
    // the tokens carry over.
    EXPECT_EQ(now->name, "Ada Lovelace");
    // The refreshed session is what the file holds now.
    testing::TestApp next;
    // A second app pointed at the same folders reads the file. That proves the refreshed session
    // was written to disk and not only kept in memory.
    next.app->dirs = t.app->dirs;
    ASSERT_TRUE(load_session(next.app));
    EXPECT_EQ(copy_session(next.app), now);
}

// Only 401 and 400 replies count as a refusal that ends the session and deletes its file. Server
// errors, 408, 429, a reply without a full token and a dropped connection all return a message and
// leave both the session and the file as they were.
TEST_F(SessionRefresh, RefusalsEndTheSessionAndOtherFailuresKeepIt) {
    struct Case {
        const char* name;
        FakeResponse reply;
        std::string message;
        // ends says whether the case must clear the session and remove account.enc.
        bool ends;
    };
    // close_without_answer makes the fake hang up without replying. That gives the no-internet
    // message instead of kUnreachable.
    FakeResponse dropped;
    dropped.close_without_answer = true;
    const std::vector<Case> cases = {
        {"401", FakeResponse::json(R"({"message":"bad"})", 401), kSignedOut, true},
        {"400", FakeResponse::json(R"({"error":"invalid_grant"})", 400), kSignedOut, true},
        {"500", FakeResponse::json("{}", 500), kUnreachable, false},
        {"408", FakeResponse::json("{}", 408), kUnreachable, false},
        {"429", FakeResponse::json(R"({"error":"rate"})", 429), kUnreachable, false},
        {"not a token reply", FakeResponse::json(R"({"access_token":"a"})"), kUnreachable, false},
        {"dropped connection", dropped, "No internet connection. Try again once you are back online.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case signs in again with 10 seconds left, which is within the 60-second window, so
        // a refresh is due. The save inside signed_in also restores a file that an earlier ending
        // case deleted.
        const Session before = signed_in(10);
        // The scripted reply answers this case's one refresh request.
        fakes.backend.script(BackendEndpoint::refresh_token, c.reply);
        EXPECT_EQ(ensure_fresh_session(t.app), c.message);
        if (c.ends) {
            EXPECT_FALSE(copy_session(t.app));
            EXPECT_FALSE(fs::exists(file()));
        } else {
            EXPECT_EQ(copy_session(t.app), before);
            EXPECT_TRUE(fs::exists(file()));
        }
    }
}

// With no session at all the answer is kSignedOut. When the backend is detached, a due session (0
// seconds left) gets the not-available message and is kept, not ended.
TEST_F(SessionRefresh, SignedOutOrUnconfigured) {
    EXPECT_EQ(ensure_fresh_session(t.app), kSignedOut);
    signed_in(0);
    fakes.attach(t.app, /*with_backend=*/false);
    EXPECT_EQ(ensure_fresh_session(t.app), "Accounts are not available in this build.");
    EXPECT_TRUE(copy_session(t.app));
}

// The backend takes each refresh token once: two workers that find the token stale together
// must not both spend it (the second would be refused and sign the user out).
TEST_F(SessionRefresh, TwoStaleWorkersRefreshOnce) {
    // The 150ms token delay keeps the first refresh open long enough for the second worker to find
    // the same stale token.
    const Session stale = signed_in(5);
    fakes.backend.set_token_delay(150ms);
    // Both results start as "unset", so a worker that never stored a result fails the check
    // instead of passing as nullopt.
    std::optional<std::string> first = "unset";
    std::optional<std::string> second = "unset";
    std::thread a([&] { first = ensure_fresh_session(t.app); });
    std::thread b([&] { second = ensure_fresh_session(t.app); });
    a.join();
    b.join();
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    // Both workers succeed, yet only one request reached the backend, so the second worker used
    // the first one's result.
    EXPECT_EQ(refreshes(), 1u);
    const auto now = copy_session(t.app);
    ASSERT_TRUE(now);
    EXPECT_NE(now->refresh_token, stale.refresh_token);
    // The stored refresh token is one the backend still accepts, so the next refresh will not be
    // refused.
    EXPECT_TRUE(fakes.backend.refresh_token_live(now->refresh_token));
}

TEST_F(SessionRefresh, ARefreshThatEndsAfterASignOutBringsNothingBack) {
    signed_in(5);
    fakes.backend.set_token_delay(300ms);
    std::optional<std::string> result = "unset";
    std::thread worker([&] { result = ensure_fresh_session(t.app); });
    // Waiting until the request reached the backend makes sure end_session lands inside the 300ms
    // delay, while the refresh is still in flight.
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::refresh_token, 1));
    end_session(t.app);
    worker.join();
    // The late reply is dropped: the worker reports kSignedOut and neither memory nor disk gets a
    // session back.
    EXPECT_EQ(result, kSignedOut);
    EXPECT_FALSE(copy_session(t.app));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SessionRefresh, ARefreshThatEndsAfterANewerSignInKeepsTheNewerSession) {
    signed_in(5);
    fakes.backend.set_token_delay(300ms);
    std::optional<std::string> result = "unset";
    std::thread worker([&] { result = ensure_fresh_session(t.app); });
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::refresh_token, 1));
    // This sign-in, with its save, happens while the old refresh is still waiting on the backend.
    const Session newer = signed_in(3600);
    worker.join();
    EXPECT_EQ(result, std::nullopt);
    // The reply to the older refresh is not stored over the newer session, in memory or in the
    // file.
    EXPECT_EQ(copy_session(t.app), newer);
    testing::TestApp next;
    next.app->dirs = t.app->dirs;
    ASSERT_TRUE(load_session(next.app));
    EXPECT_EQ(copy_session(next.app), newer);
}

TEST_F(SessionRefresh, ARefusedRefreshDoesNotSignOutANewerSignIn) {
    signed_in(5);
    fakes.backend.script(BackendEndpoint::refresh_token,
                         [] {
                             // Here the delay sits on the scripted reply itself, so the refusal
                             // arrives only after the newer sign-in.
                             FakeResponse r = FakeResponse::json(R"({"error":"invalid_grant"})", 400);
                             r.delay = 300ms;
                             return r;
                         }());
    std::optional<std::string> result = "unset";
    std::thread worker([&] { result = ensure_fresh_session(t.app); });
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::refresh_token, 1));
    const Session newer = signed_in(3600);
    worker.join();
    // The worker still reports the refusal, but the newer session and its file stay.
    EXPECT_EQ(result, kSignedOut);
    EXPECT_EQ(copy_session(t.app), newer);
    EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SessionRefresh, SignOutTellsTheBackendWithTheSessionsToken) {
    const Session s = signed_in(3600);
    end_session(t.app);
    // revoke_session takes the session as a value, so it can still tell the backend after
    // end_session has cleared it.
    revoke_session(t.app, s);
    const auto logout = fakes.backend.requests(BackendEndpoint::logout);
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].header("apikey"), testing::FakeBackend::kApiKey);
    EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + s.access_token);
    // Logout sends the access token as a Bearer header with an empty body, and afterwards the
    // backend no longer accepts that token.
    EXPECT_EQ(logout[0].body, "");
    EXPECT_FALSE(fakes.backend.access_token_live(s.access_token));
}

TEST_F(SessionRefresh, WorkersStoreOnlyWhileTheirSessionHolds) {
    const Session s = signed_in(3600);
    bool stored = false;
    // while_session_holds runs the callback only when the given access token is the current
    // session's, and it returns whether it ran.
    EXPECT_TRUE(while_session_holds(t.app, s.access_token, [&] { stored = true; }));
    EXPECT_TRUE(stored);
    // A token that is not the current one ends nothing and returns false.
    EXPECT_FALSE(end_session_if_holds(t.app, "some-older-token"));
    EXPECT_TRUE(copy_session(t.app));
    EXPECT_TRUE(end_session_if_holds(t.app, s.access_token));
    stored = false;
    EXPECT_FALSE(while_session_holds(t.app, s.access_token, [&] { stored = true; }));
    EXPECT_FALSE(stored);
    // Once the session has ended, session_holds is false even for a token taken from it.
    EXPECT_FALSE(session_holds(t.app, s.refresh_token));
}

} // namespace
} // namespace qvn
