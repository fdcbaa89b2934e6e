// The sign-in's loopback server, one request at a time: what each request is taken for and the
// exact reply; and the small encoders of the sign-in.
#include <gtest/gtest.h>

#include <thread>

#include "account.h"
#include "app.h"
#include "platform/loopback.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using Kind = LoopbackVisit::Kind;

struct Served {
    LoopbackVisit visit;
    std::string reply;
};

class SignInServer : public ::testing::Test {
protected:
    void use_site(std::optional<std::string> url) {
        testing::EntryTexts entries;
        if (url) entries.emplace_back("site", "url=" + *url + "\n");
        store = std::make_unique<testing::TestSealedStore>(entries, testing::test_prompts());
        t.app->sealed = store->store();
    }
    void SetUp() override { use_site("https://quorvane.example/"); }

    // Sends `request` (none: nothing, the connection stays open) and serves it.
    Served serve(const std::optional<std::string>& request, std::uint16_t port = 53682) {
        // The listener picks its own free port. The `port` argument is only the number handed to
        // serve_loopback_request, which the redirect then carries as `p=`. So every redirect in
        // RequestsAndTheirReplies reads p=53682, whatever port was actually bound.
        auto listener = LoopbackListener::open();
        // The client connects before accept is called, all on one thread. This works because the
        // connection waits in the listener's backlog until it is accepted.
        auto client = connect_loopback(listener->port(), 2s);
        EXPECT_TRUE(client);
        // With no request, nothing is written and the client keeps its end open. The server's read
        // can then end only through its own receive limit, as
        // AConnectionThatSendsNothingIsABadRequest relies on.
        if (request) client->send_all(*request);
        auto accepted = listener->accept();
        Served out;
        // The accepted connection is moved into the server call, which both classifies the request
        // and writes the reply before returning.
        out.visit = serve_loopback_request(t.app, std::move(accepted.connection), port);
        // Reads until receive_once yields nothing or an empty chunk. The 2 s timeouts keep a
        // server side that never closes from hanging the test.
        client->set_timeouts(2s);
        while (auto more = client->receive_once(65536)) {
            if (more->empty()) break;
            out.reply += *more;
        }
        return out;
    }
    // A minimal HTTP/1.1 request carrying only a Host header, so each case varies only in its
    // target.
    static std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
    // Builds the exact expected bytes of an HTML reply. The reason phrase is "OK" only for 200;
    // 400 and 404 both get "Error". Content-Length counts bytes, so "Not found" gives 9.
    static std::string page_reply(int status, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
               "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    std::unique_ptr<testing::TestSealedStore> store;
    // Declared after `store`, so the app is destroyed before the store whose contents it was
    // given.
    testing::TestApp t;
};

TEST_F(SignInServer, RequestsAndTheirReplies) {
    // The reply to a code when the site is https: a 302 to the site's connect page, with the port
    // passed to serve, here the default 53682, and an empty body.
    const std::string connect = "HTTP/1.1 302 Found\r\nLocation: https://quorvane.example/connect?p=53682\r\n"
                                "Content-Length: 0\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        Kind kind;
        std::string code;
        std::string reply;
    };
    // What the cases pin down: a code is kept percent-encoded exactly as received. On /callback
    // the last code wins and a code beside an error still counts as a code. On /handoff only the
    // first code counts, and one longer than 32 bytes is dropped while the signed-in page is still
    // sent. The method is never checked, only the target.
    const std::vector<Case> cases = {
        {"a code", get("/callback?code=abc"), Kind::code, "abc", connect},
        {"a code as received, not decoded", get("/callback?state=1&code=a%41b&x"), Kind::code, "a%41b", connect},
        {"the later code wins", get("/callback?code=one&code=two"), Kind::code, "two", connect},
        {"a code and an error", get("/callback?error=x&code=c"), Kind::code, "c", connect},
        {"an error", get("/callback?error=access_denied&error_description=no"), Kind::browser_error, "",
         page_reply(200, not_completed_page())},
        {"an empty error", get("/callback?error="), Kind::browser_error, "", page_reply(200, not_completed_page())},
        {"no query", get("/callback"), Kind::callback_without, "", page_reply(200, not_completed_page())},
        {"an empty code", get("/callback?code="), Kind::callback_without, "", page_reply(200, not_completed_page())},
        {"a pair without =", get("/callback?code"), Kind::callback_without, "", page_reply(200, not_completed_page())},
        {"favicon", get("/favicon.ico"), Kind::other, "", page_reply(404, "Not found")},
        {"hand-off of 32 bytes", get("/handoff?code=" + std::string(32, 'r')), Kind::handoff, std::string(32, 'r'),
         page_reply(200, signed_in_page())},
        {"hand-off of 33 bytes", get("/handoff?code=" + std::string(33, 'r')), Kind::handoff, "",
         page_reply(200, signed_in_page())},
        {"hand-off, the first code counts", get("/handoff?code=&code=late"), Kind::handoff, "",
         page_reply(200, signed_in_page())},
        {"hand-off without a code", get("/handoff"), Kind::handoff, "", page_reply(200, signed_in_page())},
        {"one word", "GET\r\n\r\n", Kind::other, "", page_reply(400, "Bad request")},
        {"any method", "BREW /callback?code=k HTTP/1.1\r\n\r\n", Kind::code, "k", connect},
    };
    // Each case gets a fresh listener and connection through serve, and SCOPED_TRACE prefixes any
    // failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Served served = serve(c.request);
        EXPECT_EQ(served.visit.kind, c.kind);
        // An empty view means no code was taken from the request.
        EXPECT_EQ(served.visit.code.view(), c.code);
        EXPECT_EQ(served.reply, c.reply);
    }
}

TEST_F(SignInServer, WithoutAWebsiteTheCallbackShowsTheSignedInPage) {
    // Both with no site entry and with a plain http site, a code gets the signed-in page instead
    // of a redirect.
    for (const std::optional<std::string> site : {std::optional<std::string>(), std::optional<std::string>("http://quorvane.example")}) {
        use_site(site);
        const Served served = serve(get("/callback?code=abc"));
        EXPECT_EQ(served.visit.kind, Kind::code);
        EXPECT_EQ(served.reply, page_reply(200, signed_in_page()));
    }
    // An http site on the loopback address is redirected to, and the trailing slashes collapse
    // into one before connect. Passing port 0 shows that `p=` copies whatever number the server
    // was given.
    use_site("http://127.0.0.1:4000//");
    EXPECT_NE(serve(get("/callback?code=abc"), 0).reply.find("Location: http://127.0.0.1:4000/connect?p=0\r\n"),
              std::string::npos);
}

TEST_F(SignInServer, AConnectionThatSendsNothingIsABadRequest) {
    // Shortens the server's wait so the silent connection turns into a 400 after 100 ms, not after
    // the default limit.
    t.app->limits.account.receive_limit = 100ms;
    const Served served = serve(std::nullopt);
    EXPECT_EQ(served.visit.kind, Kind::other);
    EXPECT_EQ(served.reply, page_reply(400, "Bad request"));
}

TEST_F(SignInServer, OnlyTheFirstReadCountsAndBadBytesDoNotStopIt) {
    // Past 4096 bytes the rest of the request is not read: a code there is never seen.
    const Served long_one = serve("GET /callback?pad=" + std::string(5000, 'x') + "&code=late HTTP/1.1\r\n\r\n");
    EXPECT_EQ(long_one.visit.kind, Kind::callback_without);
    // Bytes that are not valid UTF-8 are replaced, not rejected, and the code is still accepted.
    const Served bad_bytes = serve("GET /callback?code=\xff\xfe HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bad_bytes.visit.kind, Kind::code);
    EXPECT_EQ(bad_bytes.visit.code.view(), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(SignInServer, ThePagesAreSmallDocumentsNamingTheProduct) {
    // Checks a few fixed markers of each page instead of the whole text, so other wording and
    // markup can change freely.
    const std::string page = signed_in_page();
    EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Quorvane</title>"), std::string::npos);
    EXPECT_NE(page.find("You're signed in."), std::string::npos);
    EXPECT_NE(page.find("You can close this tab and go back to Quorvane."), std::string::npos);
    EXPECT_NE(page.find("background:#0f1115"), std::string::npos);
    const std::string failed = not_completed_page();
    EXPECT_NE(failed.find("Sign-in was not completed."), std::string::npos);
    EXPECT_NE(failed.find("You can close this tab and try again from Quorvane."), std::string::npos);
}

TEST(SignInEncoders, PercentEncodingKeepsOnlyTheUnreservedBytes) {
    // Every byte outside letters, digits and -._~ becomes an uppercase %XX escape, including ':'
    // and '/', and each byte of a multi-byte character is escaped on its own.
    EXPECT_EQ(percent_encode("http://127.0.0.1:53682/callback"), "http%3A%2F%2F127.0.0.1%3A53682%2Fcallback");
    EXPECT_EQ(percent_encode("aZ09-._~ +/\xc3\xa9"), "aZ09-._~%20%2B%2F%C3%A9");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(SignInEncoders, Base64UrlAndThePkcePair) {
    // Base64url uses '-' and '_' where standard base64 has '+' and '/', and it drops padding. So 1
    // byte gives 2 characters and 2 bytes give 3.
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{'f'}), "Zg");
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{'f', 'o'}), "Zm8");
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    fakes::FakeRandom random;
    // A verifier is 43 characters, as is its challenge. When the random source fails, no verifier
    // is made at all.
    const auto verifier = make_pkce_verifier(random);
    ASSERT_TRUE(verifier);
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_EQ(pkce_challenge(verifier->view()).size(), 43u);
    random.fail = true;
    EXPECT_FALSE(make_pkce_verifier(random));
}

TEST(SignInEncoders, OnlyWebAddressesAreOpened) {
    // Records each address it is asked to open and always reports success, so open_url's own
    // checks decide the outcome.
    struct Recorder final : Browser {
        std::vector<std::string> opened;
        bool open(const std::string& address) override {
            opened.push_back(address);
            return true;
        }
    };
    testing::TestApp t;
    EXPECT_FALSE(open_url(t.app, "https://example.com")); // no browser at all
    auto browser = std::make_shared<Recorder>();
    t.app->browser = browser;
    // Only http and https schemes pass, compared without regard to case. Refused addresses never
    // reach the browser, which is why `opened` holds only the two accepted ones.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "", "httpx://y", "/path"}) {
        EXPECT_FALSE(open_url(t.app, bad)) << bad;
    }
    EXPECT_TRUE(open_url(t.app, "http://127.0.0.1:1/x"));
    EXPECT_TRUE(open_url(t.app, "HTTPS://example.com"));
    EXPECT_EQ(browser->opened, (std::vector<std::string>{"http://127.0.0.1:1/x", "HTTPS://example.com"}));
}

} // namespace
} // namespace qvn
