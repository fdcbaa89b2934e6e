/*
 * Keeps the signed-in session: reads the backend's token replies, refreshes a session close to
 * expiry, ends sessions, and stores the session on disk as an AES-256-GCM sealed file whose key
 * comes from the machine identity. A refresh goes post_token, then take_token_reply and
 * read_token_reply, then session_from_reply, which merges the reply into the previous session,
 * then replace_session_if_holds and save_session. A save goes session_json, seal_record, file;
 * load_session runs the reverse. Shared state lives in Account: the session, refresh_mu for one
 * refresh at a time, vault_mu for one file access at a time, and identity_once.
 */
#include "account/vault.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <limits>

#include "account/endpoints.h"
#include "affiliate.h"
#include "app.h"
#include "platform/files.h"
#include "sealed.h"
#include "text.h"

namespace qvn {

namespace {

// Sealed file layout: the 4-byte magic, a 12-byte nonce, ciphertext as long as the plaintext, then
// the 16-byte tag. The header is 4 + 12 = 16 bytes, so a 100-byte record becomes 16 + 100 + 16 =
// 132 bytes.
constexpr std::string_view kMagic = "QVN1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = kMagic.size() + kNonceSize;
// Never changes between versions: files written earlier would no longer open.
constexpr std::string_view kKeyLabel = "QVN account vlt1";
// The label goes before a zero byte and the machine identity in the material that local_key hashes
// into the AES key.
static_assert(kKeyLabel.size() == 16);

constexpr const char* kSignedOutMessage = "You have been signed out. Sign in again to continue.";

// Absent or null gives none. A non-text value also gives none but sets `wrong`, which is only ever
// set here, never cleared, so one flag can gather the checks of several members.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key, bool& wrong) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        wrong = true;
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Lenient, unlike text_member: metadata that is not an object, or a member that is not text, just
// gives none and never refuses the reply.
std::optional<std::string> metadata_text(const nlohmann::json& metadata, const char* key) {
    if (!metadata.is_object()) return std::nullopt;
    auto found = metadata.find(key);
    if (found == metadata.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Clamps `now` to the int64 range, then adds. A positive sum that would overflow gives the
// maximum: now 1000 and 3600 seconds give 4600. Since the base is never negative, a negative
// `seconds` cannot underflow.
std::int64_t saturating_add(std::uint64_t now, std::int64_t seconds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const auto base = static_cast<std::int64_t>(std::min<std::uint64_t>(now, static_cast<std::uint64_t>(max)));
    if (seconds > 0 && base > max - seconds) return max;
    return base + seconds;
}

// Classifies a refresh failure. 408 and 429 count as passing trouble (Unreachable); any other 4xx
// means the refresh token was refused (SignedOut, which ends the session); everything else is
// Unreachable. So 400 gives SignedOut and 503 gives Unreachable.
BackendError refresh_status_kind(long status) {
    if (status == 408 || status == 429) return BackendError::Unreachable;
    return status >= 400 && status <= 499 ? BackendError::SignedOut : BackendError::Unreachable;
}

// During sign-in any 4xx is Rejected and the rest Unreachable; neither outcome ends a session.
BackendError sign_in_status_kind(long status) {
    return status >= 400 && status <= 499 ? BackendError::Rejected : BackendError::Unreachable;
}

// The error is dropped: a file that does not exist counts the same as one deleted.
void delete_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Clears what belongs to the signed-in user once the session is gone, and lets the file follow.
void after_session_ended(const AppHandle& app) {
    Account& account = app->account;
    // The session is already cleared by the caller, so the details and notice dropped here cannot
    // be reloaded for it.
    account.snapshot.set(std::nullopt);
    account.notice.set(std::nullopt);
    reset_affiliate_standing(app);
    save_session(app); // deletes the file unless a newer sign-in holds a session by now
}

std::uint64_t now_seconds(const AppHandle& app) { return unix_now_or_zero(*app->clock); }

} // namespace

// Both tokens are wiped whenever a reply is destroyed, including one that read_token_reply refuses
// after it has already copied the tokens in.
TokenReply::~TokenReply() {
    wipe_text(access_token);
    wipe_text(refresh_token);
}

// Strict reading. access_token and refresh_token must both be text. expires_in may be absent or
// null; otherwise it must be an integer, so 3600.0, which parses as a float, refuses the whole
// reply. user may be absent or null; otherwise it must be an object with a text id, and its email
// must be text, null or absent.
std::optional<TokenReply> read_token_reply(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    TokenReply reply;
    auto access = value.find("access_token");
    auto refresh = value.find("refresh_token");
    if (access == value.end() || !access->is_string() || refresh == value.end() || !refresh->is_string()) {
        return std::nullopt;
    }
    reply.access_token = access->get<std::string>();
    reply.refresh_token = refresh->get<std::string>();
    if (auto expires = value.find("expires_in"); expires != value.end() && !expires->is_null()) {
        // Unsigned values are tried first so that anything above the int64 maximum clamps to it
        // instead of wrapping; a negative integer is kept as it is.
        if (expires->is_number_unsigned()) {
            const auto seconds = expires->get<std::uint64_t>();
            reply.expires_in = static_cast<std::int64_t>(
                std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
        } else if (expires->is_number_integer()) {
            reply.expires_in = expires->get<std::int64_t>();
        } else {
            return std::nullopt;
        }
    }
    if (auto user = value.find("user"); user != value.end() && !user->is_null()) {
        if (!user->is_object()) return std::nullopt;
        auto id = user->find("id");
        if (id == user->end() || !id->is_string()) return std::nullopt;
        AuthUser auth;
        auth.id = id->get<std::string>();
        bool wrong = false;
        auth.email = text_member(*user, "email", wrong);
        if (wrong) return std::nullopt;
        // Only the texts the session keeps are taken: user_metadata is the user's own, of any
        // shape and depth.
        if (auto metadata = user->find("user_metadata"); metadata != user->end()) {
            auth.name = metadata_text(*metadata, "full_name");
            if (!auth.name) auth.name = metadata_text(*metadata, "name");
            auth.avatar = metadata_text(*metadata, "avatar_url");
            if (!auth.avatar) auth.avatar = metadata_text(*metadata, "picture");
        }
        reply.user = std::move(auth);
    }
    return reply;
}

// Parses without exceptions and wipes the caller's body right after parsing, whether or not the
// parse worked. The parsed tree is wiped once the reply has been read out of it.
std::optional<TokenReply> take_token_reply(std::string& body) {
    auto value = nlohmann::json::parse(body, nullptr, false);
    wipe_text(body);
    if (value.is_discarded()) return std::nullopt;
    auto token = read_token_reply(value);
    wipe_json(value);
    return token;
}

// Transport and HTTP errors go through the chosen classifier, so only a refresh can come back as
// SignedOut. A 3xx reply and a body that is not a valid token reply both give Unreachable, so a
// garbled answer never signs the user out.
BackendResult<TokenReply> post_token(const AppHandle& app, const BackendConfig& config, std::string_view path,
                                     const nlohmann::json& body, std::chrono::milliseconds limit,
                                     TokenClassifier classifier) {
    // The body holds a refresh token or a code verifier: written into wiped storage, then into
    // the request's body in one piece, which the request wipes.
    const SecureBuffer text = compact_json_wiped(body);
    auto request = HttpRequest::post(auth_url(config, path), std::string(text.view()));
    request.header("apikey", config.key);
    request.header("Content-Type", "application/json");
    auto reply = send_to_backend(app, std::move(request), TimeLimit(limit));
    if (!reply) {
        return classify_http_error(reply.error(), classifier == TokenClassifier::refresh ? refresh_status_kind
                                                                                         : sign_in_status_kind);
    }
    if (reply->status >= 300 && reply->status < 400) return BackendError::Unreachable;
    auto token = take_token_reply(reply->body);
    if (!token) return BackendError::Unreachable;
    return std::move(*token);
}

// Each identity field prefers the reply's user and falls back to the previous session field by
// field. Name and avatar come from the reply only when it has them, so a reply without metadata
// keeps the old name. With no user and no previous session, user_id and email keep Session's
// defaults. The tokens always come from the reply, and expiry defaults to 3600 s: now 1000 gives
// 4600.
Session session_from_reply(const TokenReply& reply, const Session* previous, std::uint64_t now) {
    Session session;
    const AuthUser* user = reply.user ? &*reply.user : nullptr;
    if (user) {
        session.user_id = user->id;
    } else if (previous) {
        session.user_id = previous->user_id;
    }
    if (user && user->email) {
        session.email = *user->email;
    } else if (previous) {
        session.email = previous->email;
    }
    if (user) session.name = user->name;
    if (!session.name && previous) session.name = previous->name;
    if (user) session.avatar = user->avatar;
    if (!session.avatar && previous) session.avatar = previous->avatar;
    session.access_token = reply.access_token;
    session.refresh_token = reply.refresh_token;
    session.expires_at = saturating_add(now, reply.expires_in.value_or(3600));
    return session;
}

// Fresh means expires_at is strictly later than now plus the margin. With now 1000 and margin 60,
// an expires_at of 1061 is fresh and 1060 refreshes. Returns none when fresh or refreshed, else
// the message to show. The first check runs without the lock so the common case never waits.
std::optional<std::string> ensure_fresh_session(const AppHandle& app) {
    Account& account = app->account;
    const auto margin = app->limits.account.refresh_margin.count();
    auto fresh = [&](const Session& session) {
        return session.expires_at > saturating_add(now_seconds(app), margin);
    };
    {
        auto session = account.copy_session();
        if (!session) return kSignedOutMessage;
        if (fresh(*session)) return std::nullopt;
    }
    // One refresh at a time; whoever waited looks again, since the one before may have
    // refreshed the token already.
    std::lock_guard refreshing(account.refresh_mu);
    auto session = account.copy_session();
    if (!session) return kSignedOutMessage;
    if (fresh(*session)) return std::nullopt;
    const auto config = backend_config(app->sealed);
    if (!config) return backend_error_message(BackendError::NotConfigured);
    // The body holds the refresh token, so it is wiped as soon as the request is done.
    nlohmann::json body = {{"refresh_token", session->refresh_token}};
    auto reply = post_token(app, *config, kRefreshTokenPath, body, app->limits.account.request,
                            TokenClassifier::refresh);
    wipe_json(body);
    if (!reply) {
        // Ends the session only if it still holds the refused refresh token, so a sign-in made
        // meanwhile survives. The signed-out message is returned either way.
        if (reply.error() == BackendError::SignedOut) {
            end_session_if_holds(app, session->refresh_token);
            return kSignedOutMessage;
        }
        return backend_error_message(reply.error());
    }
    Session next = session_from_reply(reply.value(), &*session, now_seconds(app));
    // The swap happens only while the session still holds the refresh token that was used; a newer
    // session is left alone.
    if (!account.replace_session_if_holds(session->refresh_token, std::move(next))) {
        // Signed out meanwhile, or signed in anew: the old session's tokens are not brought back.
        return account.copy_session() ? std::nullopt : std::optional<std::string>(kSignedOutMessage);
    }
    // Saved after the swap, so the file gets the new tokens; a failed save is not reported.
    save_session(app);
    return std::nullopt;
}

// Unconditional, unlike end_session_if_holds.
void end_session(const AppHandle& app) {
    app->account.set_session(std::nullopt);
    after_session_ended(app);
}

// Callers pass either an access token or a refresh token. When the held session no longer matches,
// nothing is cleared and false is returned, so the caller can tell that the session was replaced
// rather than refused.
bool end_session_if_holds(const AppHandle& app, std::string_view token) {
    if (!app->account.clear_session_if_holds(token)) return false;
    after_session_ended(app);
    return true;
}

// Best effort only: without a backend config nothing is sent, the reply is ignored, and the local
// session is not touched here.
void revoke_session(const AppHandle& app, const Session& session) {
    const auto config = backend_config(app->sealed);
    if (!config) return;
    auto request = HttpRequest::post(auth_url(*config, kLogoutPath), std::string());
    request.header("apikey", config->key);
    request.bearer(session.access_token);
    (void)send_to_backend(app, std::move(request), TimeLimit(app->limits.account.request));
}

// Keys come out in a fixed order: userId, email, name, avatar, accessToken, refreshToken,
// expiresAt. A missing name or avatar is written as null, which read_session_json reads back as
// none.
SecureBuffer session_json(const Session& session) {
    // Written member by member straight into wiped storage: no container of the whole record
    // holds the tokens (a growing one copies its members and frees the copies unwiped, and how
    // often depends on how many there are), and each value's own copy is wiped once written.
    SecureBuffer out;
    auto member = [&](std::string_view key, nlohmann::json value) {
        out.append(out.empty() ? "{" : ",");
        append_compact_json_wiped(out, nlohmann::json(key));
        out.append(":");
        append_compact_json_wiped(out, value);
        wipe_json(value);
    };
    member("userId", session.user_id);
    member("email", session.email);
    member("name", session.name ? nlohmann::json(*session.name) : nlohmann::json(nullptr));
    member("avatar", session.avatar ? nlohmann::json(*session.avatar) : nlohmann::json(nullptr));
    member("accessToken", session.access_token);
    member("refreshToken", session.refresh_token);
    member("expiresAt", session.expires_at);
    out.append("}");
    return out;
}

// Needs text userId, email, accessToken and refreshToken plus an integer expiresAt. Name and
// avatar may be null or absent, but any other type refuses the record. Unsigned expiry above the
// int64 maximum clamps to it.
std::optional<Session> read_session_json(std::string_view text) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    std::optional<Session> out;
    auto text_of = [&](const char* key) -> const std::string* {
        auto found = value.find(key);
        return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    auto optional_text = [&](const char* key, bool& wrong) -> std::optional<std::string> {
        auto found = value.find(key);
        if (found == value.end() || found->is_null()) return std::nullopt;
        if (!found->is_string()) wrong = true;
        return found->is_string() ? std::optional<std::string>(found->get<std::string>()) : std::nullopt;
    };
    // These pointers point into the parsed tree, so their copies into the session must happen
    // before wipe_json clears it.
    const std::string* user_id = text_of("userId");
    const std::string* email = text_of("email");
    const std::string* access = text_of("accessToken");
    const std::string* refresh = text_of("refreshToken");
    auto expires = value.find("expiresAt");
    bool wrong = false;
    Session session;
    session.name = optional_text("name", wrong);
    session.avatar = optional_text("avatar", wrong);
    if (user_id && email && access && refresh && expires != value.end() && expires->is_number_integer() &&
        !wrong) {
        session.user_id = *user_id;
        session.email = *email;
        session.access_token = *access;
        session.refresh_token = *refresh;
        session.expires_at = expires->is_number_unsigned()
                                 ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                       expires->get<std::uint64_t>(),
                                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                                 : expires->get<std::int64_t>();
        out = std::move(session);
    }
    wipe_json(value);
    return out;
}

// SHA-256 of the label, a zero byte and the machine identity gives the 32-byte AES-256 key. The
// same identity gives the same key on every run; if the identity changes, unsealing fails and
// load_session deletes the file.
SecureBuffer local_key(const AppHandle& app) {
    const std::string identity = machine_identity(app);
    SecureBuffer material;
    material.append(kKeyLabel);
    material.append(std::string_view("\0", 1));
    material.append(identity);
    SecureBuffer key(static_cast<std::size_t>(SHA256_DIGEST_LENGTH));
    SHA256(material.data(), material.size(), key.data());
    return key;
}

// COMPUTERNAME, then HOSTNAME, then /etc/hostname trimmed, else empty. A variable that is set but
// empty is returned as it is, without trying the next one.
std::string computer_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        if (const char* value = std::getenv(name)) return value;
    }
    if (auto text = read_file_bytes("/etc/hostname")) return std::string(trim_white_space(*text));
    return {};
}

// Worked out once per run under call_once. A machine id that is present and non-empty after
// trimming wins. Otherwise the identity becomes "fallback:", the computer name, ":" and USERNAME
// or USER, so a computer named box with neither variable set gives "fallback:box:".
std::string machine_identity(const AppHandle& app) {
    Account& account = app->account;
    std::call_once(account.identity_once, [&] {
        std::optional<std::string> id = app->machine_id ? app->machine_id->get() : std::nullopt;
        if (id) id = std::string(trim_white_space(*id));
        if (id && !id->empty()) {
            account.identity = *id;
            return;
        }
        const char* user = std::getenv("USERNAME");
        if (user == nullptr) user = std::getenv("USER");
        account.identity = "fallback:" + computer_name() + ":" + (user ? user : "");
    });
    return account.identity;
}

// Each seal draws a fresh 12-byte nonce. Without a random source, or when filling fails, nothing
// is sealed and none is returned, so save_session writes nothing. Any OpenSSL step that fails also
// gives none.
std::optional<SecureBuffer> seal_record(const AppHandle& app, std::span<const std::uint8_t> plaintext) {
    std::uint8_t nonce[kNonceSize];
    if (!app->random || !app->random->fill(nonce)) return std::nullopt;
    const SecureBuffer key = local_key(app);
    SecureBuffer out(kHeaderSize + plaintext.size() + kTagSize);
    std::copy(kMagic.begin(), kMagic.end(), out.data());
    std::copy(std::begin(nonce), std::end(nonce), out.data() + kMagic.size());
    bool ok = false;
    if (EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new()) {
        int written = 0;
        int final_written = 0;
        std::uint8_t spare = 0; // EVP wants a valid pointer even for an empty text
        const std::uint8_t* in = plaintext.empty() ? &spare : plaintext.data();
        std::uint8_t* cipher = out.data() + kHeaderSize;
        ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
             EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
             EVP_EncryptUpdate(ctx, cipher, &written, in, static_cast<int>(plaintext.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx, cipher + written, &final_written) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                 out.data() + kHeaderSize + plaintext.size()) == 1;
        EVP_CIPHER_CTX_free(ctx);
    }
    if (!ok) return std::nullopt;
    return out;
}

// Refuses anything shorter than the 32-byte header plus tag, or with the wrong magic. The tag is
// the last 16 bytes. DecryptFinal fails on a wrong key or altered bytes, giving none. An exactly
// 32-byte file opens to an empty record.
std::optional<SecureBuffer> unseal_record(const AppHandle& app, std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kHeaderSize + kTagSize ||
        !std::equal(kMagic.begin(), kMagic.end(), sealed.begin(), sealed.begin() + kMagic.size())) {
        return std::nullopt;
    }
    const std::size_t cipher_size = sealed.size() - kHeaderSize - kTagSize;
    const SecureBuffer key = local_key(app);
    SecureBuffer out(cipher_size);
    bool ok = false;
    if (EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new()) {
        int written = 0;
        int final_written = 0;
        std::uint8_t spare = 0;
        std::uint8_t* plain = cipher_size == 0 ? &spare : out.data();
        std::uint8_t tag[kTagSize];
        std::copy(sealed.end() - kTagSize, sealed.end(), tag);
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
             EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), sealed.data() + kMagic.size()) == 1 &&
             EVP_DecryptUpdate(ctx, plain, &written, sealed.data() + kHeaderSize, static_cast<int>(cipher_size)) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
             EVP_DecryptFinal_ex(ctx, plain + written, &final_written) == 1;
        EVP_CIPHER_CTX_free(ctx);
    }
    if (!ok) return std::nullopt;
    return out;
}

// The file lives in the roaming directory; none means there is nowhere to keep a session.
std::optional<std::filesystem::path> session_path(const AppHandle& app) {
    return app->dirs.roaming_file("account.enc");
}

// With no session, the file is deleted. If sealing fails or the directory cannot be made, the old
// file stays as it is. The write result is ignored, and the file is owner-only (0600).
void save_session(const AppHandle& app) {
    const auto path = session_path(app);
    if (!path) return;
    std::lock_guard writing(app->account.vault_mu);
    // Read under the file lock, so whichever save comes last writes the latest session.
    const auto session = app->account.copy_session();
    if (!session) {
        delete_file(*path);
        return;
    }
    const SecureBuffer plaintext = session_json(*session);
    const auto sealed = seal_record(app, plaintext.bytes());
    if (!sealed) return;
    if (!ensure_private_dir(path->parent_path())) return;
    (void)write_file_whole(*path, sealed->view(), 0600);
}

// A missing file gives false and leaves nothing behind. A file that will not open (wrong key,
// altered bytes, bad JSON) is deleted, and false is returned. Otherwise the session is set, and
// nothing is written back.
bool load_session(const AppHandle& app) {
    const auto path = session_path(app);
    if (!path) return false;
    std::lock_guard reading(app->account.vault_mu);
    const auto bytes = read_file_bytes(*path);
    if (!bytes) return false;
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    const auto plaintext = unseal_record(app, view);
    std::optional<Session> session = plaintext ? read_session_json(plaintext->view()) : std::nullopt;
    if (!session) {
        delete_file(*path);
        return false;
    }
    app->account.set_session(std::move(session));
    return true;
}

} // namespace qvn
