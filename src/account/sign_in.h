#pragma once
// The browser sign-in: OAuth with PKCE (S256) through the default browser, a small HTTP server
// of our own on 127.0.0.1 (ports 53682 to 53684, the first free one) that the browser comes back
// to with a code, the code exchanged for tokens, the session stored and the account details
// loaded. After the callback the browser goes on to the website's connect page, which may hand a
// referral code back to the same server (/handoff); the code is sent once the user is signed in.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "secure_buffer.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;
struct Session;
class LoopbackConnection;
class LoopbackListener;
class Random;

inline constexpr std::array<std::uint16_t, 3> kSignInPorts{53682, 53683, 53684};

// The sign-in worker; the busy flag is already claimed (begin_account_task). Ends with
// finish_account_task (its failure message, empty after a cancel, none on success) and
// emit_account.
void sign_in_with_browser(const AppHandle& app);

// What one loopback request was.
struct LoopbackVisit {
    enum class Kind {
        code,             // /callback with a non-empty code
        browser_error,    // /callback with an error and no code
        callback_without, // /callback with neither
        handoff,          // /handoff, with or without a usable code
        other,            // anything else
    };
    Kind kind = Kind::other;
    // The callback's code, or the hand-off's code (empty: none usable). Wiped storage: the
    // callback's is the authorisation code, which gets the tokens.
    SecureBuffer code;
};

// Reads one request from the connection (one read, 4096 bytes at most, 5 s), answers it and
// closes it; the request's text is wiped once read. `port` is the one named in the redirect to
// the website's connect page.
LoopbackVisit serve_loopback_request(const AppHandle& app, std::unique_ptr<LoopbackConnection> connection,
                                     std::uint16_t port);

// The hand-off worker: keeps the listener for 20 s for the website's /handoff, then closes it.
void await_handoff(const AppHandle& app, std::shared_ptr<LoopbackListener> listener);

// Sends the pending referral code when someone is signed in; otherwise it waits for the next call.
void send_pending_referral(const AppHandle& app);
// Sends a referral code to the backend; the result is not looked at.
void attribute_referral(const AppHandle& app, const std::string& code, const Session& session);

// Opens an http or https address in the default browser; false for any other address, without a
// browser, or when the desktop could not start one.
bool open_url(const AppHandle& app, const std::string& address);

// RFC 3986: A-Z a-z 0-9 - . _ ~ kept, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// Base64 with "-" and "_", without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// The PKCE verifier: 32 bytes from the random source, Base64url (43 characters), in wiped
// storage; none when the random source fails (the sign-in then does not start).
std::optional<SecureBuffer> make_pkce_verifier(Random& random);
// Base64url of the SHA-256 of the verifier text.
std::string pkce_challenge(std::string_view verifier);

// The two pages the loopback server shows.
std::string signed_in_page();
std::string not_completed_page();

} // namespace qvn
