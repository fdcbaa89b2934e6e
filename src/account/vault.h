#pragma once
// The session's life: the token requests (the sign-in's code exchange and the refresh), keeping
// the access token fresh, signing out, and the sealed session file account.enc ("QVN1", a 12-byte
// nonce, the session's compact JSON under AES-256-GCM, the tag), whose key is derived from a fixed
// label and this machine's identity and never stored. The file follows the session in memory:
// written whole (0600, in a 0700 folder) after each new or refreshed session, deleted when the
// session ends or cannot be opened.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account.h"
#include "account/requests.h"
#include "secure_buffer.h"

namespace qvn {

struct BackendConfig;

struct AuthUser {
    std::string id;
    std::optional<std::string> email;
    // All that is kept of user_metadata: its full_name, else its name; its avatar_url, else its
    // picture (texts only).
    std::optional<std::string> name;
    std::optional<std::string> avatar;
};

// The backend's answer to a token request.
struct TokenReply {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<AuthUser> user;

    TokenReply() = default;
    TokenReply(const TokenReply&) = default;
    TokenReply(TokenReply&&) noexcept = default;
    TokenReply& operator=(const TokenReply&) = default;
    TokenReply& operator=(TokenReply&&) noexcept = default;
    ~TokenReply();
};

// Reads a token reply (other keys ignored); none when a required key is missing or a key has
// the wrong type.
std::optional<TokenReply> read_token_reply(const nlohmann::json& value);
// read_token_reply of a reply's body. The body is overwritten, and so is every string value of
// the parsed reply (its keys are not: they name the fields); the tokens taken are wiped by the
// TokenReply when it goes. Beyond reach: the JSON library's lexer reads each text into buffers
// of its own and frees them without overwriting, so parts of the texts read, tokens included,
// may stay in freed memory. Nesting of any depth is read within a worker's stack.
std::optional<TokenReply> take_token_reply(std::string& body);

// How a refused token request (a 4xx status) is named: the refresh's refusal ends the session,
// the sign-in's is a failed sign-in. 408 and 429 are neither: the backend was not reached
// properly, so the refresh treats them as Unreachable and the session stays.
enum class TokenClassifier { refresh, sign_in };

// POSTs a token request (apikey and Content-Type, no Authorization) to base + path.
BackendResult<TokenReply> post_token(const AppHandle& app, const BackendConfig& config, std::string_view path,
                                     const nlohmann::json& body, std::chrono::milliseconds limit,
                                     TokenClassifier classifier);

// The new session from a token reply; the previous session fills what the reply leaves out.
Session session_from_reply(const TokenReply& reply, const Session* previous, std::uint64_t now);

// Makes the held session's access token usable, refreshing it when it expires within the
// margin; none on success, else the message to show. A refresh refused by the backend ends the
// session. Refreshes are serialised, and a refresh's result is kept only while the session still
// holds the refresh token it started from.
std::optional<std::string> ensure_fresh_session(const AppHandle& app);

// Signs out on this computer: drops the session, the account details, the notice and the
// referral standing, and deletes account.enc. Emits nothing.
void end_session(const AppHandle& app);
// end_session only while the held session still holds `token` (a worker whose token was refused
// must not sign out a newer sign-in); true when it ended the session.
bool end_session_if_holds(const AppHandle& app, std::string_view token);

// Tells the backend that the session has ended (logout); the outcome is ignored.
void revoke_session(const AppHandle& app, const Session& session);

// Writes the held session to account.enc, or deletes the file when signed out.
void save_session(const AppHandle& app);
// Reads account.enc into the held session at start-up; true when a session was loaded. A file
// that is too short, has the wrong magic, does not verify or does not parse is deleted.
bool load_session(const AppHandle& app);

// The session as the file holds it (compact JSON, keys in the session's order) and back.
SecureBuffer session_json(const Session& session);
std::optional<Session> read_session_json(std::string_view text);

// "QVN1", a fresh nonce, the ciphertext and the tag; none when no nonce can be had.
std::optional<SecureBuffer> seal_record(const AppHandle& app, std::span<const std::uint8_t> plaintext);
// The plaintext of sealed file bytes, or none when they do not open under this machine's key.
std::optional<SecureBuffer> unseal_record(const AppHandle& app, std::span<const std::uint8_t> sealed);

// SHA-256 of the fixed 16-character label, a zero byte and the machine identity.
SecureBuffer local_key(const AppHandle& app);
// The machine id, else "fallback:{computer name}:{user name}"; worked out once per run.
std::string machine_identity(const AppHandle& app);
// COMPUTERNAME, else HOSTNAME, else /etc/hostname trimmed, else empty.
std::string computer_name();
// <roaming>/account.enc, or none without a roaming folder.
std::optional<std::filesystem::path> session_path(const AppHandle& app);

} // namespace qvn
