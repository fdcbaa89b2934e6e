#include "account/snapshot.h"

#include <array>

#include <openssl/evp.h>

#include "account.h"
#include "account/endpoints.h"
#include "app.h"
#include "events.h"
#include "fatal.h"
#include "feedback.h"
#include "platform/thread.h"
#include "sealed.h"
#include "text.h"
#include "tray.h"

namespace qvn {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The fingerprint's label: the short name and the format version.
constexpr std::string_view kFingerprintLabel = "QVN-device-v1";
static_assert(kFingerprintLabel.size() == 13);

// A member that is absent or null is none; a text is kept; anything else refuses the reply.
bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

} // namespace

std::optional<Snapshot> read_snapshot(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto user = reply.find("user");
    if (user == reply.end() || !user->is_object()) return std::nullopt;
    auto email = user->find("email");
    if (email == user->end() || !email->is_string()) return std::nullopt;
    Snapshot snapshot;
    snapshot.user.email = email->get<std::string>();
    if (!read_optional_text(*user, "fullName", snapshot.user.full_name)) return std::nullopt;
    if (!read_optional_text(*user, "avatarUrl", snapshot.user.avatar_url)) return std::nullopt;
    return snapshot;
}

// ---- the view ---------------------------------------------------------------------------------

AccountView build_account_view(const AppHandle& app) {
    auto& account = app->account;
    const auto session = copy_session(app);
    const auto snapshot = account.snapshot.get();
    AccountView v;
    v.available = backend_config(app->sealed).has_value();
    v.busy = account.busy.load();
    // The three texts are read at one moment (phase, then trouble, then notice), with the
    // referral part inside them.
    account.phase.with([&](const std::optional<std::string>& phase) {
        account.trouble.with([&](const std::optional<std::string>& trouble) {
            account.notice.with([&](const std::optional<std::string>& notice) {
                v.phase = phase;
                v.trouble = trouble;
                v.notice = notice;
                v.affiliate = build_affiliate_view(app);
            });
        });
    });
    v.signed_in = session.has_value();
    if (snapshot) {
        v.email = snapshot->user.email;
    } else if (session) {
        v.email = session->email;
    }
    if (snapshot && snapshot->user.full_name) {
        v.name = snapshot->user.full_name;
    } else if (session) {
        v.name = session->name;
    }
    if (snapshot && snapshot->user.avatar_url) {
        v.avatar = snapshot->user.avatar_url;
    } else if (session) {
        v.avatar = session->avatar;
    }
    v.loaded = snapshot.has_value();
    return v;
}

ordered_json account_view_json(const AccountView& v) {
    ordered_json j = ordered_json::object();
    j["available"] = v.available;
    j["signedIn"] = v.signed_in;
    j["busy"] = v.busy;
    j["phase"] = text_or_null(v.phase);
    j["trouble"] = text_or_null(v.trouble);
    j["notice"] = text_or_null(v.notice);
    j["email"] = text_or_null(v.email);
    j["name"] = text_or_null(v.name);
    j["avatar"] = text_or_null(v.avatar);
    j["loaded"] = v.loaded;
    j["affiliate"] = affiliate_view_json(v.affiliate);
    return j;
}

void emit_account(const AppHandle& app) {
    send_event(app, PageEvent::Account, account_view_json(build_account_view(app)));
    refresh_tray(app);
    emit_feedback(app);
}

std::string device_fingerprint(const AppHandle& app) {
    // The machine identity is worked out once per run, so the fingerprint is the same all run.
    const std::string identity = machine_identity(app);
    std::string input(kFingerprintLabel);
    input.push_back('\0');
    input += identity;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        fatal_stop("QVN: SHA-256 is not available");
    }
    return hex_lower(std::span(digest.data(), length));
}

// ---- the snapshot -----------------------------------------------------------------------------

std::optional<std::string> fetch_snapshot(const AppHandle& app) {
    auto session = copy_session(app);
    if (!session) return backend_error_message(BackendError::SignedOut);
    json body = json::object();
    body["p_fingerprint"] = device_fingerprint(app);
    auto reply = backend_request(app, session->access_token, snapshot_path(), body);
    if (!reply) {
        if (reply.error() == BackendError::SignedOut && !end_session_if_holds(app, session->access_token) &&
            signed_in_user_id(app)) {
            // The refused token is no longer the held one (refreshed, or another sign-in): the
            // session now held was not refused.
            return std::nullopt;
        }
        return backend_error_message(reply.error());
    }
    auto snapshot = read_snapshot(reply.value());
    if (!snapshot) return std::string(kSnapshotUnreadable);
    // Stored only while the session still holds the token the request was made with: a sign-out
    // (which drops the details after the session) or a newer sign-in must not get them back.
    while_session_holds(app, session->access_token, [&] { app->account.snapshot.set(std::move(*snapshot)); });
    return std::nullopt;
}

// ---- refreshes --------------------------------------------------------------------------------

void start_account_thread(std::function<void()> body) {
    if (!spawn_detached(std::move(body), kWorkerStackSize)) {
        fatal_stop("QVN could not start a thread.");
    }
}

void reload_account(const AppHandle& app) {
    std::optional<std::string> message = ensure_fresh_session(app);
    if (!message) message = fetch_snapshot(app);
    finish_account_task(app->account, std::move(message));
    emit_account(app);
}

void spawn_account_refresh(const AppHandle& app) {
    if (!signed_in_user_id(app)) return;
    if (!begin_account_task(app->account)) return;
    start_account_thread([app] { reload_account(app); });
}

void refresh_account_at_start(const AppHandle& app) {
    if (!begin_account_task(app->account)) return;
    std::optional<std::string> message = ensure_fresh_session(app);
    if (!message) message = fetch_snapshot(app);
    // At start-up a failure shows only when it ended the session (no internet stays quiet).
    if (message && signed_in_user_id(app)) message.reset();
    finish_account_task(app->account, std::move(message));
    emit_account(app);
}

} // namespace qvn
