/*
 * Plays the account backend and the website over loopback servers that record every request.
 * FakeBackend routes each endpoint to a handler; a scripted override answers first, otherwise a
 * small code-exchange flow runs: authorize keeps a challenge per code and redirects, token checks
 * the verifier or rotates a refresh token, and data endpoints need the API key and a live bearer
 * token. One mutex, mu_, guards the codes, tokens, counter, settings and scripts. FakeWebsite's
 * connect page sends the browser back to the local hand-off with a referral code.
 */
#include "support/fake_backend.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "hidden_texts.h"
#include "sealed.h"

namespace qvn::testing {

namespace {

// EVP_EncodeBlock writes standard base64 plus a null byte, hence 4 * ceil(size / 3) + 1. For 32
// bytes it returns 44; dropping the single '=' leaves 43, and '+' and '/' become '-' and '_'.
std::string b64url(const unsigned char* bytes, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// The S256 challenge: base64url of the verifier's SHA-256 digest, compared with the code_challenge
// that authorize stored.
std::string challenge_of(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return b64url(digest, sizeof digest);
}

FakeResponse json_reply(const nlohmann::json& value, int status = 200) {
    return FakeResponse::json(value.dump(), status);
}

FakeResponse invalid_grant(const std::string& why) {
    return json_reply({{"error", "invalid_grant"}, {"error_description", why}}, 400);
}

} // namespace

// A %XX escape is decoded only when two hex digits follow; otherwise the '%' stays as it is, so
// "%4" remains unchanged. '+' becomes a space.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

// Returns the first pair whose name matches. A bare name gives an empty string, and an absent name
// nullopt; e.g. "a=1&b=x%20y" with name b gives "x y".
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Both token grants share one path and differ by query. Each hidden endpoint joins two revealed
// hidden texts.
std::string FakeBackend::path_of(BackendEndpoint endpoint) {
    switch (endpoint) {
    case BackendEndpoint::authorize: return "/auth/v1/authorize";
    case BackendEndpoint::pkce_token: return "/auth/v1/token?grant_type=pkce";
    case BackendEndpoint::refresh_token: return "/auth/v1/token?grant_type=refresh_token";
    case BackendEndpoint::logout: return "/auth/v1/logout";
    case BackendEndpoint::snapshot: return reveal_text(hidden::kDataPrefix) + reveal_text(hidden::kSnapshotPath);
    case BackendEndpoint::standing: return reveal_text(hidden::kDataPrefix) + reveal_text(hidden::kStandingPath);
    case BackendEndpoint::feedback_data: return reveal_text(hidden::kDataPrefix) + reveal_text(hidden::kFeedbackPath);
    case BackendEndpoint::referral_function:
        return reveal_text(hidden::kFunctionPrefix) + reveal_text(hidden::kReferralFunction);
    case BackendEndpoint::feedback_function:
        return reveal_text(hidden::kFunctionPrefix) + reveal_text(hidden::kFeedbackFunction);
    case BackendEndpoint::probe: return reveal_text(hidden::kProbePath);
    }
    return "/";
}

FakeBackend::FakeBackend() {
    handle("GET", path_of(BackendEndpoint::authorize), BackendEndpoint::authorize);
    // Both grants share one path; token() tells them apart by the query.
    server_.on_handler("POST", "/auth/v1/token", [this](const RecordedRequest& request) { return token(request); });
    handle("POST", path_of(BackendEndpoint::logout), BackendEndpoint::logout);
    for (auto endpoint : {BackendEndpoint::snapshot, BackendEndpoint::standing, BackendEndpoint::feedback_data,
                          BackendEndpoint::referral_function, BackendEndpoint::feedback_function}) {
        handle("POST", path_of(endpoint), endpoint);
    }
    handle("GET", path_of(BackendEndpoint::probe), BackendEndpoint::probe);
}

// A scripted response takes priority over each endpoint's built-in behaviour.
void FakeBackend::handle(const std::string& method, const std::string& path, BackendEndpoint endpoint) {
    server_.on_handler(method, path, [this, endpoint](const RecordedRequest& request) {
        if (auto fixed = overridden(endpoint)) return *fixed;
        switch (endpoint) {
        case BackendEndpoint::authorize: return authorize(request);
        case BackendEndpoint::logout: return logout(request);
        case BackendEndpoint::probe: return json_reply({{"status", "ok"}});
        default: return data(endpoint, request);
        }
    });
}

// Replaces any earlier script for the endpoint and starts again from its first response.
void FakeBackend::script(BackendEndpoint endpoint, std::vector<FakeResponse> responses) {
    std::lock_guard lock(mu_);
    overrides_[endpoint] = Override{std::move(responses), 0};
}

void FakeBackend::clear_script(BackendEndpoint endpoint) {
    std::lock_guard lock(mu_);
    overrides_.erase(endpoint);
}

// Responses are given in order, then the last one repeats: with three, the calls get 0, 1, 2, 2,
// 2, because next stops at the list size and min clamps it to 2. An empty list counts as
// unscripted.
std::optional<FakeResponse> FakeBackend::overridden(BackendEndpoint endpoint) {
    std::lock_guard lock(mu_);
    auto found = overrides_.find(endpoint);
    if (found == overrides_.end() || found->second.responses.empty()) return std::nullopt;
    Override& o = found->second;
    FakeResponse response = o.responses[std::min(o.next, o.responses.size() - 1)];
    if (o.next < o.responses.size()) ++o.next;
    return response;
}

// Matches on path. The query must also match only when the endpoint has one, which keeps the two
// token grants apart.
std::vector<RecordedRequest> FakeBackend::requests(BackendEndpoint endpoint) const {
    const std::string full = path_of(endpoint);
    const std::size_t mark = full.find('?');
    const std::string path = full.substr(0, mark);
    const std::string query = mark == std::string::npos ? std::string() : full.substr(mark + 1);
    std::vector<RecordedRequest> out;
    for (auto& request : server_.requests()) {
        if (request.path != path) continue;
        if (!query.empty() && request.query != query) continue;
        out.push_back(request);
    }
    return out;
}

bool FakeBackend::wait_for(BackendEndpoint endpoint, std::size_t count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Polls the recorded requests every 5 ms until enough match or the timeout passes.
    while (requests(endpoint).size() < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeBackend::set_user(FakeUser user) {
    std::lock_guard lock(mu_);
    user_ = std::move(user);
}

void FakeBackend::set_expires_in(std::optional<long long> seconds) {
    std::lock_guard lock(mu_);
    expires_in_ = seconds;
}

void FakeBackend::set_authorize_error(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    authorize_error_ = std::move(error);
}

void FakeBackend::set_token_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    token_delay_ = delay;
}

void FakeBackend::set_next_code(std::string code) {
    std::lock_guard lock(mu_);
    next_code_ = std::move(code);
}

FakeTokens FakeBackend::issue_tokens() {
    std::lock_guard lock(mu_);
    return issue_locked();
}

// Needs mu_ held. The counter is shared with authorisation codes, so after "code-1" the tokens are
// "access-2" and "refresh-2". Each refresh token maps to its access token so logout can revoke the
// pair.
FakeTokens FakeBackend::issue_locked() {
    ++counter_;
    FakeTokens tokens{"access-" + std::to_string(counter_), "refresh-" + std::to_string(counter_)};
    access_tokens_.insert(tokens.access_token);
    refresh_tokens_[tokens.refresh_token] = tokens.access_token;
    return tokens;
}

bool FakeBackend::access_token_live(const std::string& token) const {
    std::lock_guard lock(mu_);
    return access_tokens_.count(token) > 0;
}

bool FakeBackend::refresh_token_live(const std::string& token) const {
    std::lock_guard lock(mu_);
    return refresh_tokens_.count(token) > 0;
}

// Needs the exact API key and a "Bearer " header whose token, after those 7 characters, is still
// live.
bool FakeBackend::authorized(const RecordedRequest& request) const {
    if (request.header("apikey") != std::optional<std::string>(kApiKey)) return false;
    const auto bearer = request.header("Authorization");
    if (!bearer || bearer->rfind("Bearer ", 0) != 0) return false;
    return access_token_live(bearer->substr(7));
}

FakeResponse FakeBackend::authorize(const RecordedRequest& request) {
    const auto redirect = query_value(request.query, "redirect_to");
    const auto challenge = query_value(request.query, "code_challenge");
    // The method must be exactly "s256".
    if (!redirect || !challenge || query_value(request.query, "code_challenge_method") != "s256") {
        return FakeResponse::text("bad authorisation request", 400);
    }
    std::lock_guard lock(mu_);
    if (authorize_error_) {
        // A set error goes back to the redirect address in place of a code, giving the app's
        // callback its cancelled case.
        return FakeResponse::redirect(*redirect + "?error=" + *authorize_error_ + "&error_description=denied");
    }
    // A code set with set_next_code is used once; otherwise a numbered code is made.
    std::string code = next_code_ ? *next_code_ : "code-" + std::to_string(++counter_);
    next_code_.reset();
    challenges_[code] = *challenge;
    return FakeResponse::redirect(*redirect + "?code=" + code);
}

FakeResponse FakeBackend::token(const RecordedRequest& request) {
    const bool pkce = request.query == "grant_type=pkce";
    const bool refresh = request.query == "grant_type=refresh_token";
    if (!pkce && !refresh) return invalid_grant("unsupported grant");
    // A scripted reply wins even before the API key check.
    if (auto fixed = overridden(pkce ? BackendEndpoint::pkce_token : BackendEndpoint::refresh_token)) return *fixed;
    if (request.header("apikey") != std::optional<std::string>(kApiKey)) {
        return json_reply({{"message", "no api key"}}, 401);
    }
    // Parsing with exceptions turned off gives a discarded value for bad JSON, which fails
    // is_object.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return invalid_grant("body is not JSON");
    // The delay is read under the lock but slept after releasing it, so other requests are served
    // during the wait.
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mu_);
        delay = token_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    if (pkce) {
        const auto code = body.value("auth_code", std::string());
        const auto verifier = body.value("code_verifier", std::string());
        auto found = challenges_.find(code);
        if (found == challenges_.end()) return invalid_grant("unknown code");
        const std::string challenge = found->second;
        challenges_.erase(found); // a code is spent by its first use
        // The code is already erased, so a wrong verifier also spends it.
        if (challenge_of(verifier) != challenge) return invalid_grant("code verifier does not match");
        return token_reply(issue_locked());
    }
    // A refresh token that is unknown or already rotated is refused.
    const auto old = body.value("refresh_token", std::string());
    auto found = refresh_tokens_.find(old);
    if (found == refresh_tokens_.end()) return invalid_grant("refresh token already used");
    refresh_tokens_.erase(found); // single use: it rotates
    return token_reply(issue_locked());
}

FakeResponse FakeBackend::token_reply(const FakeTokens& tokens) const {
    nlohmann::json reply = {{"access_token", tokens.access_token},
                            {"refresh_token", tokens.refresh_token},
                            {"token_type", "bearer"},
                            {"user", {{"id", user_.id}, {"email", user_.email}, {"user_metadata", user_.metadata}}}};
    // expires_in is included only when set, so the app's handling of a missing value can be
    // tested.
    if (expires_in_) reply["expires_in"] = *expires_in_;
    return json_reply(reply);
}

// Revokes the access token and every refresh token mapped to it, then answers 204 with no content
// type.
FakeResponse FakeBackend::logout(const RecordedRequest& request) {
    if (!authorized(request)) return json_reply({{"message", "invalid token"}}, 401);
    const std::string access = request.header("Authorization")->substr(7);
    std::lock_guard lock(mu_);
    access_tokens_.erase(access);
    for (auto it = refresh_tokens_.begin(); it != refresh_tokens_.end();) {
        it = it->second == access ? refresh_tokens_.erase(it) : std::next(it);
    }
    FakeResponse response;
    response.status = 204;
    response.content_type.clear();
    return response;
}

FakeResponse FakeBackend::data(BackendEndpoint endpoint, const RecordedRequest& request) {
    if (!authorized(request)) return json_reply({{"message", "JWT expired"}}, 401);
    std::lock_guard lock(mu_);
    switch (endpoint) {
    case BackendEndpoint::snapshot: {
        nlohmann::json user = {{"email", user_.email}};
        // Missing metadata keys come back as JSON null.
        user["fullName"] = user_.metadata.value("full_name", nlohmann::json(nullptr));
        user["avatarUrl"] = user_.metadata.value("avatar_url", nlohmann::json(nullptr));
        return json_reply({{"user", user}});
    }
    // The standing endpoint answers with a bare JSON null.
    case BackendEndpoint::standing: return FakeResponse::json("null");
    case BackendEndpoint::feedback_data: return json_reply({{"ok", true}, {"problem", nullptr}});
    case BackendEndpoint::referral_function: return json_reply({{"ok", true}});
    case BackendEndpoint::feedback_function: return json_reply({{"ok", true}});
    default: return FakeResponse::text("not found", 404);
    }
}

FakeWebsite::FakeWebsite() {
    server_.on_handler("GET", "/connect", [this](const RecordedRequest& request) {
        const auto port = query_value(request.query, "p");
        std::lock_guard lock(mu_);
        // The redirect happens only when both the port and a referral code are present; otherwise
        // a plain page is served.
        if (port && referral_code_) {
            return FakeResponse::redirect("http://127.0.0.1:" + *port + "/handoff?code=" + *referral_code_);
        }
        return FakeResponse::text("<!doctype html><title>Connected</title>");
    });
    // Fixed pages that only need to load.
    for (const char* path : {"/quiz", "/affiliate", "/affiliate/dashboard"}) {
        server_.on("GET", path, FakeResponse::text("<!doctype html><title>Quorvane</title>"));
    }
}

void FakeWebsite::set_referral_code(std::optional<std::string> code) {
    std::lock_guard lock(mu_);
    referral_code_ = std::move(code);
}

} // namespace qvn::testing
