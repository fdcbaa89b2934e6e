#pragma once
// Loopback stand-ins for the account backend and the product website, for tests of the account,
// the sign-in, the referral standing and the feedback (and the desktop tests, through
// fake_services). Both listen on 127.0.0.1 at a free port and record every request with its
// headers and body.
//
// The backend plays the real one's rules: the authorisation page sends the browser back to the
// redirect address with a code (or an error); the PKCE exchange checks the verifier against the
// challenge and spends the code; refresh tokens are single-use and rotate; logout ends the
// tokens; the data paths and functions want a live access token (else 401). Any endpoint can
// instead be scripted with fixed answers (status, body, delay, dropped connection, oversize
// body through FakeResponse::stream_size).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace qvn::testing {

enum class BackendEndpoint {
    authorize,         // GET /auth/v1/authorize
    pkce_token,        // POST /auth/v1/token?grant_type=pkce
    refresh_token,     // POST /auth/v1/token?grant_type=refresh_token
    logout,            // POST /auth/v1/logout
    snapshot,          // POST data prefix + snapshot path
    standing,          // POST data prefix + standing path
    feedback_data,     // POST data prefix + feedback path
    referral_function, // POST function prefix + referral function
    feedback_function, // POST function prefix + feedback function
    probe,             // GET probe path
};

struct FakeUser {
    std::string id = "user-1";
    std::string email = "ada@example.com";
    nlohmann::json metadata = {{"full_name", "Ada Lovelace"}, {"avatar_url", "https://example.com/ada.png"}};
};

// Tokens the backend handed out together.
struct FakeTokens {
    std::string access_token;
    std::string refresh_token;
};

class FakeBackend {
public:
    FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    static constexpr const char* kApiKey = "test-anon-key";

    // The base address (no trailing "/") and the sealed `backend` entry's text pointing at it.
    std::string url(std::string_view path = "") const { return server_.url(path); }
    std::string entry_text() const { return "url=" + url() + "\nkey=" + kApiKey + "\n"; }
    // The request path of an endpoint (the query too for the token endpoints).
    static std::string path_of(BackendEndpoint endpoint);

    FakeHttpServer& server() { return server_; }

    // Fixed answers for an endpoint instead of its behaviour: in turn, the last repeating.
    void script(BackendEndpoint endpoint, std::vector<FakeResponse> responses);
    void script(BackendEndpoint endpoint, FakeResponse response) { script(endpoint, std::vector{std::move(response)}); }
    void clear_script(BackendEndpoint endpoint);

    // Every request in arrival order, or those of one endpoint.
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::vector<RecordedRequest> requests(BackendEndpoint endpoint) const;
    // Waits until the endpoint got at least `count` requests.
    bool wait_for(BackendEndpoint endpoint, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // The user the tokens belong to.
    void set_user(FakeUser user);
    // expires_in of the token replies; none leaves the key out.
    void set_expires_in(std::optional<long long> seconds);
    // The authorisation page sends the browser back with ?error=<error> instead of a code.
    void set_authorize_error(std::optional<std::string> error);
    // How long the token endpoint thinks before answering (its real behaviour, not a script).
    void set_token_delay(std::chrono::milliseconds delay);
    // The next code the authorisation page hands out (as sent, e.g. with a %41 in it).
    void set_next_code(std::string code);

    // A live pair of tokens without a browser, for tests that start signed in.
    FakeTokens issue_tokens();
    bool access_token_live(const std::string& token) const;
    bool refresh_token_live(const std::string& token) const;

private:
    struct Override {
        std::vector<FakeResponse> responses;
        std::size_t next = 0;
    };
    std::optional<FakeResponse> overridden(BackendEndpoint endpoint);
    FakeResponse authorize(const RecordedRequest& request);
    FakeResponse token(const RecordedRequest& request);
    FakeResponse logout(const RecordedRequest& request);
    FakeResponse data(BackendEndpoint endpoint, const RecordedRequest& request);
    FakeResponse token_reply(const FakeTokens& tokens) const;
    FakeTokens issue_locked();
    bool authorized(const RecordedRequest& request) const;
    void handle(const std::string& method, const std::string& path, BackendEndpoint endpoint);

    mutable std::mutex mu_;
    std::map<BackendEndpoint, Override> overrides_;
    FakeUser user_;
    std::optional<long long> expires_in_ = 3600;
    std::optional<std::string> authorize_error_;
    std::optional<std::string> next_code_;
    std::map<std::string, std::string> challenges_; // code -> challenge
    std::set<std::string> access_tokens_;
    std::map<std::string, std::string> refresh_tokens_; // refresh -> its access token
    int counter_ = 0;
    std::chrono::milliseconds token_delay_{0};
    FakeHttpServer server_;
};

// The product website: /connect?p=N hands the browser back to the sign-in's loopback server at
// /handoff (with the referral code when one is set), as the real connect page does.
class FakeWebsite {
public:
    FakeWebsite();
    std::string url(std::string_view path = "") const { return server_.url(path); }
    std::string entry_text() const { return "url=" + url() + "\n"; }
    // The referral code /connect hands back; none: it shows a page and hands nothing back.
    void set_referral_code(std::optional<std::string> code);
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    FakeHttpServer& server() { return server_; }

private:
    mutable std::mutex mu_;
    std::optional<std::string> referral_code_;
    FakeHttpServer server_;
};

// Percent-decoding of a query value (as a browser-facing server reads it).
std::string percent_decode(std::string_view text);
// The value of a query parameter (decoded), or none.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

} // namespace qvn::testing
