// The whole browser sign-in against the fake backend and website, with a scripted browser that
// follows the redirects (or the test playing the browser request by request): the ports, the
// authorisation address, the code exchange, the stored session, the hand-off of a referral code,
// and the ways a sign-in ends without one.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "account.h"
#include "app.h"
#include "platform/loopback.h"
#include "support/account_fakes.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

using testing::BackendEndpoint;
using testing::FakeResponse;
using testing::ScriptedBrowser;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the sign-in on a worker thread while the test thread plays, or scripts, the browser;
// start() and finish() bracket each sign-in.
class BrowserSignIn : public ::testing::Test {
protected:
    // The real clock and sleeper let the sign-in's waits pass in real time, as the loopback round
    // trips need; NoBrowserWithinTheTimeLimit replaces them with fakes.
    void SetUp() override {
        fakes.attach(t.app);
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        // Long enough for the hand-offs the tests send, short enough not to hold the ports.
        t.app->limits.account.handoff_wait = 2s;
    }
    void TearDown() override {
        // A test that stops early on an assertion leaves the worker running, and destroying a
        // joinable std::thread calls std::terminate, so it is joined here first.
        if (worker.joinable()) worker.join();
        // The hand-off worker keeps its port for a while; all are free again before the next test.
        ASSERT_TRUE(testing::wait_until(
            [] {
                // A port counts as free when a listener can open on it; the first taken port
                // returns false and wait_until tries again, for up to 30 s.
                for (std::uint16_t p : kSignInPorts) {
                    if (!LoopbackListener::open_nonblocking(p)) return false;
                }
                return true;
            },
            30s));
    }

    void start() {
        // The account task is begun on the test thread; only then does the worker run the sign-in,
        // on its own copy of the App handle.
        ASSERT_TRUE(begin_account_task(t.app->account));
        worker = std::thread([app = t.app] { sign_in_with_browser(app); });
    }
    // The trouble text the sign-in ended with (none: it succeeded).
    std::optional<std::string> finish() {
        // Every ending, success or trouble, must leave the account neither busy nor in a phase;
        // only then is the trouble text returned.
        worker.join();
        EXPECT_FALSE(t.app->account.busy.load());
        EXPECT_FALSE(t.app->account.phase.get());
        return t.app->account.trouble.get();
    }
    // The port the sign-in listens on, from the address it opened.
    int port() {
        EXPECT_TRUE(fakes.browser->wait_opened(1));
        const std::string opened = fakes.browser->opened().at(0);
        const auto redirect = testing::query_value(opened.substr(opened.find('?') + 1), "redirect_to").value_or("");
        return std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
    }
    // Plays the browser: one request, the whole reply.
    static std::string send(int port, const std::string& target) {
        // A failed connect gives an empty reply, so the callers' find checks fail rather than
        // throw.
        auto connection = connect_loopback(static_cast<std::uint16_t>(port), 2s);
        if (!connection) return "";
        connection->set_timeouts(5s);
        connection->send_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string reply;
        // The reply ends when the connection closes or a read yields nothing; no length header is
        // parsed.
        while (auto more = connection->receive_once(65536)) {
            if (more->empty()) break;
            reply += *more;
        }
        return reply;
    }
    // The session file the sign-in writes in the roaming folder; tests check whether it exists.
    fs::path file() const { return *t.app->dirs.roaming / "account.enc"; }

    // Declared before t, so it is destroyed after the App and the fake servers and sealed tables
    // stay alive for any App thread still running.
    testing::AccountFakes fakes;
    testing::TestApp t;
    std::thread worker;
};

TEST_F(BrowserSignIn, TheBrowserWalksThroughAndTheUserIsSignedIn) {
    // With a referral code set, the fake website's connect page redirects the browser back to the
    // local hand-off.
    fakes.website.set_referral_code("FRIEND42");
    start();
    EXPECT_EQ(finish(), std::nullopt);

    // The authorisation address.
    const std::string opened = fakes.browser->opened().at(0);
    const std::string prefix = fakes.backend.url() + "/auth/v1/authorize?provider=google&redirect_to=";
    // rfind with position 0 only matches at the start, so this checks that the address begins with
    // the prefix.
    ASSERT_EQ(opened.rfind(prefix, 0), 0u) << opened;
    // No port is taken, so the first one, 53682, is used; its callback address is percent-encoded
    // inside the query.
    EXPECT_NE(opened.find("redirect_to=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&code_challenge="), std::string::npos);
    EXPECT_NE(opened.find("&code_challenge_method=s256"), std::string::npos);
    // 43 characters is a 32-byte SHA-256 digest in base64url without padding: 4 * ceil(32 / 3) =
    // 44, less one '='.
    EXPECT_EQ(testing::query_value(opened.substr(opened.find('?') + 1), "code_challenge")->size(), 43u);

    // The code exchange with the verifier (the fake checks it against the challenge).
    const auto exchange = fakes.backend.requests(BackendEndpoint::pkce_token);
    ASSERT_EQ(exchange.size(), 1u);
    const auto body = nlohmann::json::parse(exchange[0].body);
    // The verifier is 43 characters long as well; the fake accepted it only because its digest
    // matched the stored challenge.
    EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 43u);
    // The body's first key is auth_code, so the JSON keeps its key order.
    EXPECT_EQ(exchange[0].body.find("{\"auth_code\":"), 0u);
    // The exchange happens before any session exists, so it carries no bearer token.
    EXPECT_FALSE(exchange[0].header("Authorization"));

    // The session, in memory and on disk.
    const auto session = copy_session(t.app);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user_id, "user-1");
    EXPECT_EQ(session->email, "ada@example.com");
    EXPECT_EQ(session->name, "Ada Lovelace");
    EXPECT_EQ(session->avatar, "https://example.com/ada.png");
    // The stored access token is one the fake issued and has not revoked.
    EXPECT_TRUE(fakes.backend.access_token_live(session->access_token));
    EXPECT_TRUE(fs::exists(file()));

    // The browser went on to the connect page and handed the referral code back; it reaches
    // the backend with the new session.
    ASSERT_TRUE(fakes.browser->wait_visits(1));
    const auto visit = fakes.browser->visits().at(0);
    EXPECT_EQ(visit.status, 200);
    // Entries 2 and 3 of the redirect chain: the connect page receives the listening port as p,
    // and the website sends the browser back to that port's /handoff with the code.
    EXPECT_EQ(visit.chain.at(2), fakes.website.url("/connect?p=53682"));
    EXPECT_EQ(visit.chain.at(3), "http://127.0.0.1:53682/handoff?code=FRIEND42");
    EXPECT_NE(visit.body.find("You're signed in."), std::string::npos);
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::referral_function, 1));
    const auto referral = fakes.backend.requests(BackendEndpoint::referral_function).at(0);
    EXPECT_EQ(referral.body, R"({"ref":"FRIEND42"})");
    EXPECT_EQ(referral.header("Authorization"), "Bearer " + session->access_token);
    // Once the code has been sent, it is no longer held as pending.
    EXPECT_FALSE(t.app->account.pending_referral.get());
}

// With 53682 and 53683 held by the test, the sign-in moves on to the next port, 53684.
TEST_F(BrowserSignIn, TakenPortsAreSkipped) {
    auto first = LoopbackListener::open_nonblocking(53682);
    auto second = LoopbackListener::open_nonblocking(53683);
    ASSERT_TRUE(first && second);
    start();
    EXPECT_EQ(finish(), std::nullopt);
    EXPECT_NE(fakes.browser->opened().at(0).find("127.0.0.1%3A53684%2Fcallback"), std::string::npos);
}

// With every sign-in port held, the sign-in fails before any browser address is opened.
TEST_F(BrowserSignIn, AllPortsTakenEndsAtOnce) {
    std::vector<std::shared_ptr<LoopbackListener>> taken;
    for (std::uint16_t p : kSignInPorts) taken.push_back(LoopbackListener::open_nonblocking(p));
    for (auto& l : taken) ASSERT_TRUE(l);
    start();
    EXPECT_EQ(finish(), "Could not start the sign-in. Close other apps and try again.");
    EXPECT_TRUE(fakes.browser->opened().empty());
}

TEST_F(BrowserSignIn, OtherRequestsAreAnsweredWhileItWaits) {
    // In record_only mode the browser only records the address, and the test makes each request
    // itself.
    fakes.browser->set_mode(ScriptedBrowser::Mode::record_only);
    start();
    const int p = port();
    // An unknown path gets a 404, and the sign-in keeps waiting for the callback.
    EXPECT_NE(send(p, "/favicon.ico").find("HTTP/1.1 404 Error\r\n"), std::string::npos);
    // A hand-off before the callback is answered, and its code dropped.
    EXPECT_NE(send(p, "/handoff?code=EARLY").find("You're signed in."), std::string::npos);
    // The browser's own walk from the authorisation page on.
    const auto visit = testing::browse(fakes.browser->opened().at(0));
    EXPECT_EQ(visit.status, 200);
    EXPECT_EQ(finish(), std::nullopt);
    EXPECT_TRUE(copy_session(t.app));
    // Gives a referral call time to arrive, so the check below shows that none was sent.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fakes.backend.requests(BackendEndpoint::referral_function).empty());
    EXPECT_FALSE(t.app->account.pending_referral.get());
}

TEST_F(BrowserSignIn, TheBrowserComesBackWithoutACode) {
    struct Case {
        const char* target;
        const char* message;
    };
    // Three callbacks without a usable code: an error parameter, no query at all, and an empty
    // code.
    for (const Case c : {Case{"/callback?error=access_denied", "Sign-in was cancelled in your browser."},
                         Case{"/callback", "Sign-in did not complete. Try again."},
                         Case{"/callback?code=", "Sign-in did not complete. Try again."}}) {
        SCOPED_TRACE(c.target);
        // A new browser each round, so that opened().at(0) in port() is this round's address.
        fakes.browser = std::make_shared<ScriptedBrowser>(ScriptedBrowser::Mode::record_only);
        t.app->browser = fakes.browser;
        start();
        // Whatever the reason, the browser is shown the same page.
        EXPECT_NE(send(port(), c.target).find("Sign-in was not completed."), std::string::npos);
        EXPECT_EQ(finish(), c.message);
        EXPECT_FALSE(copy_session(t.app));
        // Without a code, no exchange is attempted.
        EXPECT_TRUE(fakes.backend.requests(BackendEndpoint::pkce_token).empty());
    }
    // The backend's own refusal page, through the browser.
    fakes.backend.set_authorize_error("access_denied");
    // A default browser follows the redirects itself, so the backend's error redirect becomes the
    // callback.
    fakes.browser = std::make_shared<ScriptedBrowser>();
    t.app->browser = fakes.browser;
    start();
    EXPECT_EQ(finish(), "Sign-in was cancelled in your browser.");
}

TEST_F(BrowserSignIn, ACancelEndsTheWaitWithAnEmptyMessage) {
    fakes.browser->set_mode(ScriptedBrowser::Mode::record_only);
    start();
    port();
    // Cancelled while waiting for the callback. The trouble is an empty string, not nullopt, and
    // the cancel flag is cleared again.
    t.app->account.cancel.store(true);
    EXPECT_EQ(finish(), "");
    EXPECT_FALSE(t.app->account.cancel.load());
    EXPECT_FALSE(copy_session(t.app));
}

TEST_F(BrowserSignIn, TheCodeIsExchangedExactlyAsReceived) {
    // The code holds a percent escape. The fake puts it into the callback unchanged, and the
    // exchange must send it back without decoding it.
    fakes.backend.set_next_code("a%41b");
    start();
    EXPECT_EQ(finish(), std::nullopt);
    const auto body = nlohmann::json::parse(fakes.backend.requests(BackendEndpoint::pkce_token).at(0).body);
    EXPECT_EQ(body["auth_code"], "a%41b");
}

TEST_F(BrowserSignIn, AHandOffDuringTheExchangeIsSentOnceSignedIn) {
    fakes.browser->set_mode(ScriptedBrowser::Mode::record_only);
    // A 400 ms token delay keeps the exchange running while the test sends the hand-off.
    fakes.backend.set_token_delay(400ms);
    start();
    const int p = port();
    const auto authorize = testing::browse(fakes.browser->opened().at(0)).chain;
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::pkce_token, 1));
    // The sign-in has the code and waits for the exchange; the hand-off worker owns the port.
    EXPECT_NE(send(p, "/handoff?code=" + std::string(32, 'k')).find("You're signed in."), std::string::npos);
    EXPECT_EQ(finish(), std::nullopt);
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::referral_function, 1));
    EXPECT_EQ(fakes.backend.requests(BackendEndpoint::referral_function).at(0).body,
              R"({"ref":")" + std::string(32, 'k') + R"("})");
}

// One character past the 32 accepted above: the page is still served, but the code is dropped.
TEST_F(BrowserSignIn, ATooLongHandOffCodeIsNotKept) {
    fakes.browser->set_mode(ScriptedBrowser::Mode::record_only);
    fakes.backend.set_token_delay(300ms);
    start();
    const int p = port();
    (void)testing::browse(fakes.browser->opened().at(0));
    ASSERT_TRUE(fakes.backend.wait_for(BackendEndpoint::pkce_token, 1));
    EXPECT_NE(send(p, "/handoff?code=" + std::string(33, 'k')).find("You're signed in."), std::string::npos);
    EXPECT_EQ(finish(), std::nullopt);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fakes.backend.requests(BackendEndpoint::referral_function).empty());
}

TEST_F(BrowserSignIn, ARefusedExchangeStoresNoSession) {
    // A single scripted reply, which the fake repeats for each exchange. A refusal with status 400
    // ends as "did not complete".
    fakes.backend.script(BackendEndpoint::pkce_token, FakeResponse::json(R"({"error":"invalid_grant"})", 400));
    start();
    EXPECT_EQ(finish(), "Sign-in did not complete. Try again.");
    EXPECT_FALSE(copy_session(t.app));
    EXPECT_FALSE(fs::exists(file()));

    // A 503 reply ends as unreachable instead, and again no session is stored.
    fakes.backend.script(BackendEndpoint::pkce_token, FakeResponse::json("{}", 503));
    start();
    EXPECT_EQ(finish(), "Could not reach your account. Try again in a moment.");
    EXPECT_FALSE(copy_session(t.app));
}

TEST_F(BrowserSignIn, EndsBeforeTheBrowser) {
    // A browser that refuses to open the address ends the sign-in.
    fakes.browser->set_mode(ScriptedBrowser::Mode::refuse);
    start();
    EXPECT_EQ(finish(), "Could not open your browser. Try again.");

    fakes.browser->set_mode(ScriptedBrowser::Mode::follow);
    // A failing random source stops the sign-in before any browser address is opened.
    t.random->fail = true;
    start();
    EXPECT_EQ(finish(), "Could not start the sign-in. Try again.");
    t.random->fail = false;

    // With no backend entry in the sealed table, nothing is opened or requested.
    fakes.attach(t.app, /*with_backend=*/false);
    start();
    EXPECT_EQ(finish(), "Accounts are not available in this build.");
    EXPECT_TRUE(fakes.browser->opened().empty());
    EXPECT_TRUE(fakes.backend.requests().empty());
}

TEST_F(BrowserSignIn, NoBrowserWithinTheTimeLimit) {
    // Each pause of the fake sleeper moves the fake clock on, so the limit passes without real
    // waiting.
    auto clock = std::make_shared<fakes::FakeClock>();
    t.app->clock = clock;
    t.app->sleeper = std::make_shared<fakes::FakeSleeper>(*clock); // each pause moves the clock on
    fakes.browser->set_mode(ScriptedBrowser::Mode::record_only);
    start();
    EXPECT_EQ(finish(), "Sign-in timed out. Try again when you are ready.");
    // The elapsed time lands at or past 300 s but under 300 s + 300 ms, which bounds how far the
    // sign-in waits beyond the limit.
    EXPECT_GE(clock->elapsed(), 300s);
    EXPECT_LT(clock->elapsed(), 300s + 300ms);
}

} // namespace
} // namespace qvn
