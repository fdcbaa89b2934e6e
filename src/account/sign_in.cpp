/*
 * Runs the browser sign-in on a worker thread. It opens a loopback listener on the first free
 * fixed port, sends the browser to the authorize address with a PKCE challenge, and polls until
 * the browser returns to /callback with a code. That code and the verifier are exchanged for a
 * session, which is saved before the snapshot is fetched. After the callback, the same listener
 * moves to a detached worker that waits for a /handoff visit with a referral code; the code goes
 * into pending_referral and is sent with a session copy through the referral function. Each
 * loopback request is read, answered with a small page or redirect, and wiped.
 */
#include "account/sign_in.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "account.h"
#include "account/endpoints.h"
#include "affiliate.h"
#include "app.h"
#include "platform/loopback.h"
#include "platform/thread.h"
#include "sealed.h"
#include "text.h"

namespace qvn {

namespace {

constexpr const char* kOpeningPhase = "Opening your browser\u2026";
constexpr const char* kWaitingPhase = "Waiting for you to finish in your browser\u2026";
constexpr const char* kSigningInPhase = "Signing you in\u2026";
constexpr const char* kSettingUpPhase = "Setting up this computer\u2026";
// A hand-off code that is longer than this, or empty, is ignored rather than truncated.
constexpr std::size_t kHandoffCodeMax = 32;

std::string page(std::string_view first, std::string_view second) {
    // Callers here pass fixed texts, which are inserted as given.
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvane</title></head>"
        "<body style=\"margin:0;display:grid;place-items:center;height:100vh;background:#0f1115;color:#e7e9ee;"
        "font:16px system-ui,sans-serif\"><div style=\"text-align:center\">"
        "<p style=\"font-size:20px;margin:0 0 8px\">";
    html += first;
    html += "</p><p style=\"opacity:.65;margin:0\">";
    html += second;
    html += "</p></div></body></html>";
    return html;
}

std::string normal_reply(int status, std::string_view body) {
    // Any status other than 200 gets the reason "Error"; for example, 404 goes out as "HTTP/1.1
    // 404 Error".
    std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    reply += "Content-Type: text/html; charset=utf-8\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The connection is closed after each reply, matching the single receive_once per visit.
    reply += "Connection: close\r\n\r\n";
    reply += body;
    return reply;
}

std::string redirect_reply(std::string_view location) {
    // Sends the browser on with an empty body; the location is inserted as given.
    std::string reply = "HTTP/1.1 302 Found\r\nLocation: ";
    reply += location;
    reply += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return reply;
}

// Length in bytes of the UTF-8 sequence starting at `i` (1 for an ill-formed lead byte; the
// text here is already valid UTF-8).
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // A lead byte of 0xE2 gives 3, for example, while a stray continuation byte (0x80 to 0xBF)
    // gives 1, so the scan always advances.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The length is clamped so that a sequence cut off at the end never reads past the text.
    return std::min(length, text.size() - i);
}

// The words of the text, split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        // A sequence counts as space when trimming white space leaves nothing, so multibyte spaces
        // split words just as ASCII ones do.
        const bool space = trim_white_space(text.substr(i, length)).empty();
        if (space && start != std::string_view::npos) {
            // For example, "GET /callback?code=x HTTP/1.1" yields three words, and the second is
            // the request target.
            out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

struct QueryPair {
    std::string_view name;
    std::string_view value;
};

std::vector<QueryPair> query_pairs(std::string_view query) {
    std::vector<QueryPair> pairs;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Pairs without '=' are dropped and values are not percent-decoded. For example,
        // "code=ab&x&error=" gives code "ab" and error "", and an empty query gives none.
        if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
            pairs.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

void emit(const AppHandle& app, const char* phase) {
    // The phase text is set first and the account state is then published, so observers see the
    // new phase.
    set_account_phase(app->account, phase);
    emit_account(app);
}

// The sign-in up to its outcome; `handed_off` is set once the listener went to the hand-off
// worker.
std::optional<std::string> run_sign_in(const AppHandle& app, std::shared_ptr<LoopbackListener>& listener) {
    const Limits::Account& limits = app->limits.account;
    // The first port that opens wins; if every port fails, listener stays null for the check
    // below.
    for (const std::uint16_t port : kSignInPorts) {
        listener = LoopbackListener::open_nonblocking(port);
        if (listener) break;
    }
    if (!listener) return "Could not start the sign-in. Close other apps and try again.";
    const std::uint16_t port = listener->port();
    // A reported port of 0 cannot form the redirect address, so the sign-in stops here.
    if (port == 0) return "Could not start the sign-in. Try again.";
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";

    // Without the system's random source there is no sign-in: a guessable verifier would let
    // anyone who sees the code exchange it.
    const std::optional<SecureBuffer> verifier = app->random ? make_pkce_verifier(*app->random) : std::nullopt;
    if (!verifier) return "Could not start the sign-in. Try again.";
    // The challenge is the base64url SHA-256 of the verifier text. Only the challenge goes to the
    // browser; the verifier stays here for the code exchange.
    const std::string challenge = pkce_challenge(verifier->view());

    auto config = backend_config(app->sealed);
    if (!config) return backend_error_message(BackendError::NotConfigured);
    // open_url refuses anything but http or https, so a malformed base address also ends the
    // sign-in here.
    if (!open_url(app, authorize_url(*config, redirect, challenge))) return "Could not open your browser. Try again.";
    emit(app, kWaitingPhase);

    // The deadline bounds the whole wait by browser_wait, however many unrelated visits arrive.
    const MonoTime deadline = app->clock->now() + limits.browser_wait;
    SecureBuffer code;
    while (true) {
        if (app->clock->now() >= deadline) return "Sign-in timed out. Try again when you are ready.";
        // A cancel returns an empty message instead of an error text.
        if (app->account.cancel.load()) return std::string();
        auto polled = listener->try_accept();
        if (polled.failed) return "Sign-in did not complete. Try again.";
        if (!polled.connection) {
            // The listener is non-blocking, so the loop sleeps accept_poll between tries and then
            // rechecks the deadline and the cancel flag.
            app->sleeper->sleep_for(limits.accept_poll);
            continue;
        }
        // The real port is passed so that a code visit can redirect the browser to the site's
        // connect page with it.
        LoopbackVisit visit = serve_loopback_request(app, std::move(polled.connection), port);
        if (visit.kind == LoopbackVisit::Kind::code) {
            code = std::move(visit.code);
            break;
        }
        if (visit.kind == LoopbackVisit::Kind::browser_error) return "Sign-in was cancelled in your browser.";
        if (visit.kind == LoopbackVisit::Kind::callback_without) return "Sign-in did not complete. Try again.";
        // A hand-off before the callback, or anything else: answered, and the wait goes on.
    }

    // The website may hand a referral code back to this listener; a worker of its own keeps it.
    std::shared_ptr<LoopbackListener> handed = std::move(listener);
    // The listener was moved from, so this reset only pins its state; the caller's later reset
    // finds nothing to close.
    listener.reset();
    // If no worker starts, the hand-off listener is dropped and closed here.
    if (!spawn_detached([app, handed] { await_handoff(app, handed); }, kWorkerStackSize)) handed.reset();
    emit(app, kSigningInPhase);

    // The config is read again after the browser wait, because the sealed entry is read at each
    // use.
    config = backend_config(app->sealed);
    if (!config) return backend_error_message(BackendError::NotConfigured);
    // The code and the verifier each have one copy in the body, wiped once it is sent.
    nlohmann::json body = {{"auth_code", code.view()}, {"code_verifier", verifier->view()}};
    auto reply = post_token(app, *config, kPkceTokenPath, body, limits.code_exchange, TokenClassifier::sign_in);
    // The body is wiped right after the exchange, whether or not it succeeded.
    wipe_json(body);
    if (!reply) return backend_error_message(reply.error());
    // The session is set and saved before the snapshot, so a failed snapshot fetch still leaves
    // the user signed in.
    set_session(app, session_from_reply(reply.value(), nullptr, unix_now_or_zero(*app->clock)));
    save_session(app);
    emit(app, kSettingUpPhase);

    // A snapshot error becomes the outcome, and the referral is then not sent on this path.
    if (auto message = fetch_snapshot(app)) return message;
    // Sends any referral code that arrived earlier, now that a session exists.
    send_pending_referral(app);
    return std::nullopt;
}

} // namespace

void sign_in_with_browser(const AppHandle& app) {
    std::shared_ptr<LoopbackListener> listener;
    std::optional<std::string> message = run_sign_in(app, listener);
    // If the hand-off worker took the listener, this pointer is already empty.
    listener.reset(); // closed here unless the hand-off worker has it
    // The task is finished before the final publish, so observers see the outcome.
    finish_account_task(app->account, std::move(message));
    emit_account(app);
}

LoopbackVisit serve_loopback_request(const AppHandle& app, std::unique_ptr<LoopbackConnection> connection,
                                     std::uint16_t port) {
    const Limits::Account& limits = app->limits.account;
    (void)connection->set_blocking(true);
    (void)connection->set_receive_timeout(limits.receive_limit);
    // The request carries the authorisation code: its text is read into buffers that are wiped
    // after parsing, the decoded one reserved so that it never grows (a bad byte becomes three).
    std::string received = connection->receive_once(limits.request_read).value_or(std::string());
    std::string text;
    // For example, 200 received bytes reserve 600, enough even if every byte is replaced.
    text.reserve(3 * received.size());
    append_utf8_lossy(received, text);
    wipe_text(received);

    LoopbackVisit visit;
    std::string reply;
    const auto parts = words(text);
    // Fewer than two words means there is no request target, for example after an empty read or a
    // timeout.
    if (parts.size() < 2) {
        reply = normal_reply(400, "Bad request");
    } else {
        const std::string_view target = parts[1];
        const std::size_t mark = target.find('?');
        const std::string_view path = target.substr(0, mark);
        // With no '?', the query is empty, so a bare "/callback" yields neither a code nor an
        // error.
        const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
        if (path == "/callback") {
            std::optional<std::string_view> code;
            std::optional<std::string_view> error;
            for (const auto& pair : query_pairs(query)) {
                if (pair.name == "code") code = pair.value;
                if (pair.name == "error") error = pair.value;
            }
            // An empty value, as in "code=&x=1", counts as no code.
            if (code && !code->empty()) {
                visit.kind = LoopbackVisit::Kind::code;
                visit.code = SecureBuffer(*code);
                // When the site has a connect page, the browser goes there with the listener port
                // as p; otherwise the signed-in page is shown.
                if (auto connect = site_url(app, "/connect")) {
                    reply = redirect_reply(*connect + "?p=" + std::to_string(port));
                } else {
                    reply = normal_reply(200, signed_in_page());
                }
            } else {
                // Any "error" pair, even an empty one, marks a browser error; otherwise the
                // callback carried nothing usable.
                visit.kind = error ? LoopbackVisit::Kind::browser_error : LoopbackVisit::Kind::callback_without;
                reply = normal_reply(200, not_completed_page());
            }
        } else if (path == "/handoff") {
            visit.kind = LoopbackVisit::Kind::handoff;
            for (const auto& pair : query_pairs(query)) {
                if (pair.name != "code") continue;
                // Only the first "code" pair is checked; an unusable value leaves a hand-off visit
                // with an empty code.
                if (!pair.value.empty() && pair.value.size() <= kHandoffCodeMax) visit.code = SecureBuffer(pair.value);
                break;
            }
            reply = normal_reply(200, signed_in_page());
        } else {
            // Any other path gets a 404 and leaves visit as it was default-constructed.
            reply = normal_reply(404, "Not found");
        }
    }
    // The parsed views point into text, so it is wiped only after the reply is built; visit.code
    // already holds its own copy.
    wipe_text(text);
    (void)connection->send_all(reply);
    return visit; // the connection closes here
}

void await_handoff(const AppHandle& app, std::shared_ptr<LoopbackListener> listener) {
    const Limits::Account& limits = app->limits.account;
    // This wait runs on its own worker for up to handoff_wait, separate from the sign-in's
    // deadline.
    const MonoTime deadline = app->clock->now() + limits.handoff_wait;
    std::string code;
    while (app->clock->now() < deadline) {
        auto polled = listener->try_accept();
        if (polled.failed) break;
        if (!polled.connection) {
            app->sleeper->sleep_for(limits.accept_poll);
            continue;
        }
        const LoopbackVisit visit = serve_loopback_request(app, std::move(polled.connection), 0);
        if (visit.kind == LoopbackVisit::Kind::handoff) {
            // A hand-off with an unusable code still ends the wait, and then nothing is stored.
            code = std::string(visit.code.view());
            break;
        }
    }
    if (!code.empty()) {
        // The code is stored first so that send_pending_referral can take it, and it waits there
        // if no one is signed in.
        app->account.pending_referral.set(code);
        send_pending_referral(app);
    }
    listener.reset();
}

void send_pending_referral(const AppHandle& app) {
    // Without a backend config, the pending code stays where it is.
    if (!backend_config(app->sealed)) return;
    std::optional<std::string> code = app->account.pending_referral.take();
    if (!code) return;
    if (auto session = copy_session(app)) {
        // The code and the session copy are captured by value, so the detached worker owns its own
        // copies.
        spawn_detached([app, code = *code, session = *session] { attribute_referral(app, code, session); },
                       kWorkerStackSize);
        return;
    }
    // Nobody signed in: the code waits for the next call (unless a newer one came meanwhile).
    app->account.pending_referral.with([&](std::optional<std::string>& slot) {
        // take() emptied the slot. If a newer code was set in the meantime, the newer one is kept
        // and this one is dropped.
        if (!slot) slot = std::move(code);
    });
}

// The result is discarded, so the attribution is sent once with no retry.
void attribute_referral(const AppHandle& app, const std::string& code, const Session& session) {
    (void)call_backend_rpc(app, session, referral_function(), nlohmann::json{{"ref", code}});
}

bool open_url(const AppHandle& app, const std::string& address) {
    auto starts = [&](std::string_view scheme) {
        if (address.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            const auto c = static_cast<unsigned char>(address[i]);
            if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) != scheme[i]) return false;
        }
        return true;
    };
    if (!starts("http://") && !starts("https://")) return false;
    // Without a browser, the open fails.
    return app->browser && app->browser->open(address);
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Three bytes per input byte is the worst case, with every byte written as %XX.
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Only unreserved characters pass through unchanged; ':' becomes "%3A", for example, and a
        // space becomes "%20".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock writes 4 characters per 3-byte group plus a terminating NUL, hence the +1;
    // 32 bytes, for example, need 44 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::optional<SecureBuffer> make_pkce_verifier(Random& random) {
    std::array<std::uint8_t, 32> bytes{};
    // A failed random fill gives no verifier, and that stops the sign-in.
    if (!random.fill(bytes)) return std::nullopt;
    std::string text = base64url_encode(bytes);
    // The raw bytes and the plain text are both wiped once the verifier is held in a SecureBuffer.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    SecureBuffer verifier(text);
    wipe_text(text);
    return verifier;
}

std::string pkce_challenge(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // Hashes the verifier's ASCII text, matching the s256 method named in the authorize address.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(digest);
}

// Shown after a code callback when there is no connect page, and after each hand-off.
std::string signed_in_page() { return page("You're signed in.", "You can close this tab and go back to Quorvane."); }

std::string not_completed_page() {
    return page("Sign-in was not completed.", "You can close this tab and try again from Quorvane.");
}

} // namespace qvn
