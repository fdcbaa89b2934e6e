// The two backend request routines against the fake backend: how every kind of reply and
// failure is classified, the headers they send, and that nothing leaves without a backend or
// for another host.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "account.h"
#include "app.h"
#include "fallback.h"
#include "platform/loopback.h"
#include "support/account_fakes.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using testing::BackendEndpoint;
using testing::FakeResponse;
using namespace std::chrono_literals;

constexpr std::size_t kCap = 10 * 1024 * 1024;

std::string closed_address() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address is zeroed, so its port is 0 and bind lets the kernel choose any free loopback
    // port, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket is already closed when the URL is built, so nothing listens on that port and a
    // connect to it is refused; AClosedPortIsOffline relies on that.
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Only the streamed size goes past kCap, by one byte (10,485,760 + 1), and the content type still
// says JSON, so the size is the only thing wrong with this reply.
FakeResponse oversize() {
    FakeResponse response;
    response.stream_size = kCap + 1;
    response.content_type = "application/json";
    return response;
}

// Clears the content type, so the reply carries a status and nothing that announces JSON; the
// tables use it for bare 200 and 500 replies.
FakeResponse empty(int status) {
    FakeResponse response;
    response.status = status;
    response.content_type.clear();
    return response;
}

class BackendRequests : public ::testing::Test {
protected:
    // sign_in runs against the fakes attached on the line before, and its session supplies the
    // token and the Session that both helpers below send.
    void SetUp() override {
        fakes.attach(t.app);
        session = fakes.sign_in(t.app);
    }

    // Every data call goes to the snapshot path with the body {"p_fingerprint":"f"}, so tests that
    // rescript the snapshot endpoint decide what this call sees.
    BackendResult<nlohmann::json> data_call() {
        return backend_request(t.app, session.access_token, snapshot_path(), nlohmann::json{{"p_fingerprint", "f"}});
    }
    // Unlike data_call, this passes the whole Session rather than only the access token; its body
    // is {"rating":5}, which CallsCarryTheKey checks byte for byte.
    RpcResult function_call() {
        return call_backend_rpc(t.app, session, feedback_function(), nlohmann::json{{"rating", 5}});
    }
    // Swaps in a sealed store whose backend entry names the given URL and the key "k";
    // HeadersGoOutInTheirOrder looks for that exact key on the wire.
    void point_backend_at(const std::string& url) {
        store = std::make_unique<testing::TestSealedStore>(
            testing::EntryTexts{{"backend", "url=" + url + "\nkey=k\n"}}, testing::test_prompts());
        t.app->sealed = store->store();
    }

    testing::AccountFakes fakes;
    // Declared before t, so this store is destroyed after the application that took t.app->sealed
    // from it.
    std::unique_ptr<testing::TestSealedStore> store;
    testing::TestApp t;
    Session session;
};

TEST_F(BackendRequests, DataCallsAreClassifiedByTheirReply) {
    struct Case {
        const char* name;
        FakeResponse reply;
        std::optional<BackendError> error; // none: success
    };
    // Only a 200 reply with a JSON body succeeds; 401 means signed out, a connection dropped
    // without an answer means offline, and every other status, a non-JSON or empty body and an
    // oversized one all collapse into Unreachable.
    const std::vector<Case> cases = {
        {"401", FakeResponse::json(R"({"message":"JWT expired"})", 401), BackendError::SignedOut},
        {"403", FakeResponse::json(R"({"message":"no"})", 403), BackendError::Unreachable},
        {"429", FakeResponse::json(R"({"error":"too_much"})", 429), BackendError::Unreachable},
        {"500 empty", empty(500), BackendError::Unreachable},
        {"200 not JSON", FakeResponse::text("<html>hi</html>"), BackendError::Unreachable},
        {"200 empty", empty(200), BackendError::Unreachable},
        {"oversize", oversize(), BackendError::Unreachable},
        {"dropped", [] {
             FakeResponse r;
             r.close_without_answer = true;
             return r;
         }(), BackendError::Offline},
        {"200 JSON", FakeResponse::json(R"({"user":{"email":"a@b"}})"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rescripts the same endpoint and reuses the session from SetUp, so the cases
        // run one after another against one sign-in.
        fakes.backend.script(BackendEndpoint::snapshot, c.reply);
        auto result = data_call();
        // ASSERT ends the whole test at the first case whose success or failure is wrong, before
        // value() or error() is read from the wrong side.
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.value()["user"]["email"], "a@b");
        }
    }
}

// Unlike data calls, a function call takes its code and message from the reply body: a string
// error and message are used as they stand, non-string ones are ignored and replaced by refused
// with the unreachable text, and 401 always gives the fixed signed-out pair whatever the body
// says.
TEST_F(BackendRequests, FunctionCallsReadTheStatusAndTheReplysOwnCode) {
    struct Case {
        const char* name;
        FakeResponse reply;
        std::optional<RpcError> error;
        // A success without a JSON body is expected to yield JSON null, which is why this defaults
        // to nullptr and the 200 empty and 200 not JSON cases keep it.
        nlohmann::json value = nullptr;
    };
    // The same text that ErrorKindsHaveTheirMessagesAndCodes expects for
    // BackendError::Unreachable.
    const std::string unreachable = "Could not reach your account. Try again in a moment.";
    const std::vector<Case> cases = {
        {"401", FakeResponse::json(R"({"error":"whatever"})", 401),
         RpcError{"signed_out", "You have been signed out. Sign in again to continue."}},
        {"429 with error and message", FakeResponse::json(R"({"error":"too_much","message":"Slow down."})", 429),
         RpcError{"too_much", "Slow down."}},
        {"500 empty", empty(500), RpcError{"refused", unreachable}},
        {"400 numeric error", FakeResponse::json(R"({"error":5,"message":7})", 400), RpcError{"refused", unreachable}},
        {"403 message only", FakeResponse::json(R"({"message":"Nope."})", 403), RpcError{"refused", "Nope."}},
        {"oversize", oversize(), RpcError{"refused", unreachable}},
        {"200 empty", empty(200), std::nullopt, nullptr},
        {"200 not JSON", FakeResponse::text("thanks"), std::nullopt, nullptr},
        {"201 JSON", FakeResponse::json(R"({"ok":true})", 201), std::nullopt, nlohmann::json{{"ok", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.backend.script(BackendEndpoint::feedback_function, c.reply);
        auto result = function_call();
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.value(), c.value);
        }
    }
}

// A refused connect is classified as offline by both routines, like a connection dropped without
// an answer, and not as unreachable.
TEST_F(BackendRequests, AClosedPortIsOffline) {
    point_backend_at(closed_address());
    auto data = data_call();
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error(), BackendError::Offline);
    auto function = function_call();
    ASSERT_FALSE(function.ok());
    EXPECT_EQ(function.error(), (RpcError{"offline", "No internet connection. Try again once you are back online."}));
}

TEST_F(BackendRequests, WithoutABackendNothingIsSent) {
    // Re-attaching without a backend after SetUp has signed in leaves a valid session, so
    // NotConfigured can only come from the missing backend entry.
    fakes.attach(t.app, /*with_backend=*/false);
    auto data = data_call();
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error(), BackendError::NotConfigured);
    auto function = function_call();
    ASSERT_FALSE(function.ok());
    EXPECT_EQ(function.error(), (RpcError{"not_configured", "Accounts are not available in this build."}));
    // An empty request log shows that both failures are decided before anything is sent.
    EXPECT_TRUE(fakes.backend.requests().empty());
}

TEST_F(BackendRequests, CallsCarryTheKeyTheTokenAndCompactSortedJson) {
    ASSERT_TRUE(backend_request(t.app, session.access_token, snapshot_path(),
                                nlohmann::json{{"zeta", 1}, {"alpha", "\u00e9"}})
                    .ok());
    ASSERT_TRUE(function_call().ok());
    // at(0) throws if the fake recorded no snapshot request, which fails the test instead of
    // reading past the end.
    const auto data = fakes.backend.requests(BackendEndpoint::snapshot).at(0);
    EXPECT_EQ(data.method, "POST");
    EXPECT_EQ(data.header("apikey"), testing::FakeBackend::kApiKey);
    EXPECT_EQ(data.header("Authorization"), "Bearer " + session.access_token);
    EXPECT_EQ(data.header("Content-Type"), "application/json");
    EXPECT_EQ(data.body, "{\"alpha\":\"\u00e9\",\"zeta\":1}");
    const auto function = fakes.backend.requests(BackendEndpoint::feedback_function).at(0);
    EXPECT_EQ(function.header("Authorization"), "Bearer " + session.access_token);
    EXPECT_EQ(function.body, R"({"rating":5})");
}

// The header order is only visible on the wire: a raw listener reads the request as sent.
TEST_F(BackendRequests, HeadersGoOutInTheirOrder) {
    // The order of the headers can only be seen on the wire, so a raw loopback listener stands in
    // for the fake backend.
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener);
    point_backend_at("http://127.0.0.1:" + std::to_string(listener->port()));
    std::vector<std::string> seen;
    // The thread serves exactly two connections, first the data call and then the function call,
    // so seen[0] and seen[1] line up with them.
    std::thread server([&] {
        for (int i = 0; i < 2; ++i) {
            auto accepted = listener->accept();
            // If accept fails, the thread stops early; the size check after join then reports the
            // missing request.
            if (!accepted.connection) return;
            accepted.connection->set_timeouts(5s);
            std::string text;
            // Reading stops at the blank line that ends the headers, since only the header block
            // is compared; the body is not needed.
            while (text.find("\r\n\r\n") == std::string::npos) {
                auto more = accepted.connection->receive_once(4096);
                // A timeout or a closed connection also stops the loop, so a stalled client cannot
                // hang the thread for longer than the 5 s timeout set above.
                if (!more || more->empty()) break;
                text += *more;
            }
            seen.push_back(text);
            accepted.connection->send_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
        }
    });
    (void)data_call();
    (void)function_call();
    // Join before reading seen: only the server thread writes it, and join makes those writes
    // visible here.
    server.join();
    ASSERT_EQ(seen.size(), 2u);
    // Each pattern starts with CRLF, so it can only match at the start of a header line; a header
    // that is missing gives npos, the largest size_t.
    auto order = [](const std::string& text) {
        return std::vector<std::size_t>{text.find("\r\napikey: k\r\n"), text.find("\r\nContent-Type: application/json\r\n"),
                                        text.find("\r\nAuthorization: Bearer ")};
    };
    const auto data = order(seen[0]);
    // The data call sends apikey, then Content-Type, then Authorization; since npos compares
    // greatest, the strict order together with the last position not being npos proves all three
    // headers are present.
    EXPECT_LT(data[0], data[1]);
    EXPECT_LT(data[1], data[2]);
    EXPECT_NE(data[2], std::string::npos);
    const auto function = order(seen[1]);
    // The function call puts Authorization before Content-Type, the reverse of the data call, and
    // its last check again rules out npos.
    EXPECT_LT(function[0], function[2]);
    EXPECT_LT(function[2], function[1]);
    EXPECT_NE(function[1], std::string::npos);
}

TEST_F(BackendRequests, ARedirectNeverTakesTheKeyOrTokenToAnotherHost) {
    testing::FakeHttpServer elsewhere;
    // Both POST and GET are answered, so a redirect that is followed by either method would show
    // up in the log of elsewhere.
    elsewhere.on("POST", "*", FakeResponse::json(R"({"user":{"email":"x"}})"));
    elsewhere.on("GET", "*", FakeResponse::json(R"({"user":{"email":"x"}})"));
    // Each redirect status is tried on both routines: the data call must end as Unreachable and
    // the function call as refused, and elsewhere must never get a request.
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        fakes.backend.script(BackendEndpoint::snapshot, FakeResponse::redirect(elsewhere.url("/steal"), status));
        fakes.backend.script(BackendEndpoint::feedback_function, FakeResponse::redirect(elsewhere.url("/steal"), status));
        auto data = data_call();
        ASSERT_FALSE(data.ok());
        EXPECT_EQ(data.error(), BackendError::Unreachable);
        auto function = function_call();
        ASSERT_FALSE(function.ok());
        EXPECT_EQ(function.error().code, "refused");
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

// A redirect counts as a reply, so the probe reports the backend as reachable without following
// it, and the key is seen by the backend alone.
TEST_F(BackendRequests, TheProbeKeepsItsKeyAtHome) {
    testing::FakeHttpServer elsewhere;
    elsewhere.on("GET", "*", FakeResponse::text("ok"));
    fakes.backend.script(BackendEndpoint::probe, FakeResponse::redirect(elsewhere.url("/health"), 302));
    // A redirect is a reply: the backend is there.
    EXPECT_EQ(probe_backend(t.app), ProbeOutcome::reachable);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(fakes.backend.requests(BackendEndpoint::probe).at(0).header("apikey"), testing::FakeBackend::kApiKey);
}

// A 307 that stays on the backend's own host is followed, keeping the POST method, the bearer
// token and the original body.
TEST_F(BackendRequests, ARedirectWithinTheBackendIsFollowedWithItsHeaders) {
    fakes.backend.script(BackendEndpoint::snapshot,
                         FakeResponse::redirect(fakes.backend.url(testing::FakeBackend::path_of(BackendEndpoint::standing)), 307));
    fakes.backend.script(BackendEndpoint::standing, FakeResponse::json(R"({"moved":true})"));
    auto result = data_call();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value()["moved"], true);
    const auto moved = fakes.backend.requests(BackendEndpoint::standing).at(0);
    EXPECT_EQ(moved.method, "POST");
    EXPECT_EQ(moved.header("Authorization"), "Bearer " + session.access_token);
    EXPECT_EQ(moved.body, R"({"p_fingerprint":"f"})");
}

TEST_F(BackendRequests, ErrorKindsHaveTheirMessagesAndCodes) {
    // Rejected and Unreachable share the code "refused" and differ only in their messages.
    const std::vector<std::tuple<BackendError, std::string, std::string>> table = {
        {BackendError::Offline, "offline", "No internet connection. Try again once you are back online."},
        {BackendError::SignedOut, "signed_out", "You have been signed out. Sign in again to continue."},
        {BackendError::NotConfigured, "not_configured", "Accounts are not available in this build."},
        {BackendError::Rejected, "refused", "Sign-in did not complete. Try again."},
        {BackendError::Unreachable, "refused", "Could not reach your account. Try again in a moment."},
    };
    for (const auto& [kind, code, message] : table) {
        EXPECT_EQ(backend_error_message(kind), message);
        EXPECT_EQ(rpc_error_from(kind), (RpcError{code, message}));
    }
}

TEST_F(BackendRequests, DeeplyNestedRepliesAreReadWithoutTrouble) {
    // 200,000 opening brackets followed by 200,000 closing ones form one array nested 200,000
    // deep, a 400,000-byte body that is still far below kCap.
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    fakes.backend.script(BackendEndpoint::snapshot, FakeResponse::json(deep));
    EXPECT_TRUE(data_call().ok());
}

} // namespace
} // namespace qvn
