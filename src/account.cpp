/*
 * Holds the signed-in session behind session_mu_ and wipes its tokens whenever a Session is
 * overwritten or destroyed. Account methods only copy or swap the session under that lock. The
 * conditional ones first check, through holds, that the stored session still carries a given
 * token, so a worker's late result cannot undo a sign-out or a newer sign-in. The free functions
 * forward from an AppHandle to app->account. begin_account_task and finish_account_task bracket
 * one operation through the busy flag.
 */
#include "account.h"

#include <openssl/crypto.h>

#include "app.h"
#include "secure_buffer.h"

namespace qvn {

// The self-assignment check matters here: without it, a session would wipe its own tokens before
// copying them onto themselves.
Session& Session::operator=(const Session& other) {
    if (this != &other) {
        wipe_text(access_token);
        wipe_text(refresh_token);
        user_id = other.user_id;
        email = other.email;
        name = other.name;
        avatar = other.avatar;
        access_token = other.access_token;
        refresh_token = other.refresh_token;
        expires_at = other.expires_at;
    }
    return *this;
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        wipe_text(access_token);
        wipe_text(refresh_token);
        user_id = std::move(other.user_id);
        email = std::move(other.email);
        name = std::move(other.name);
        avatar = std::move(other.avatar);
        access_token = std::move(other.access_token);
        refresh_token = std::move(other.refresh_token);
        expires_at = other.expires_at;
    }
    return *this;
}

Session::~Session() {
    wipe_text(access_token);
    wipe_text(refresh_token);
}

namespace {

// An empty token never matches, so a session whose refresh token is empty is not taken to hold "".
bool holds(const std::optional<Session>& session, std::string_view token) {
    return session && !token.empty() && (session->access_token == token || session->refresh_token == token);
}

} // namespace

std::optional<Session> Account::copy_session() const {
    std::lock_guard lock(session_mu_);
    return session_;
}

std::optional<std::string> Account::user_id() const {
    std::lock_guard lock(session_mu_);
    if (!session_) return std::nullopt;
    return session_->user_id;
}

void Account::set_session(std::optional<Session> session) {
    std::optional<Session> old;
    {
        std::lock_guard lock(session_mu_);
        old = std::exchange(session_, std::move(session));
    }
    // `old` is wiped here, outside the lock.
}

bool Account::replace_session_if_holds(std::string_view token, Session next) {
    // `old` is declared before the lock guard, so it is destroyed after the lock is released, and
    // the replaced tokens are wiped outside the lock.
    std::optional<Session> old;
    std::lock_guard lock(session_mu_);
    if (!holds(session_, token)) return false;
    old = std::exchange(session_, std::move(next));
    return true;
}

bool Account::clear_session_if_holds(std::string_view token) {
    std::optional<Session> old;
    std::lock_guard lock(session_mu_);
    if (!holds(session_, token)) return false;
    old = std::exchange(session_, std::nullopt);
    return true;
}

// `action` runs with session_mu_ held, which is a non-recursive std::mutex. If `action` calls any
// session method of this Account, it deadlocks.
bool Account::while_session_holds(std::string_view token, const std::function<void()>& action) const {
    std::lock_guard lock(session_mu_);
    if (!holds(session_, token)) return false;
    action();
    return true;
}

Account& account_state(const AppHandle& app) { return app->account; }

std::optional<Session> copy_session(const AppHandle& app) { return app->account.copy_session(); }

std::optional<std::string> signed_in_user_id(const AppHandle& app) { return app->account.user_id(); }

void set_session(const AppHandle& app, std::optional<Session> session) {
    app->account.set_session(std::move(session));
}

bool session_holds(const AppHandle& app, std::string_view token) {
    // The empty action turns this into a plain check made under the lock.
    return app->account.while_session_holds(token, [] {});
}

bool while_session_holds(const AppHandle& app, std::string_view token, const std::function<void()>& action) {
    return app->account.while_session_holds(token, action);
}

bool begin_account_task(Account& account) {
    bool expected = false;
    // Only one caller can flip busy from false to true. A second caller sees true and returns
    // false, leaving cancel, trouble and notice untouched.
    if (!account.busy.compare_exchange_strong(expected, true)) return false;
    account.cancel.store(false);
    account.trouble.set(std::nullopt);
    account.notice.set(std::nullopt);
    return true;
}

void set_account_phase(Account& account, std::string phase) { account.phase.set(std::move(phase)); }

void finish_account_task(Account& account, std::optional<std::string> message) {
    account.trouble.set(std::move(message));
    account.phase.set(std::nullopt);
    account.cancel.store(false);
    // busy is cleared last, so a new task can only be claimed after the trouble, phase and cancel
    // of this one are settled.
    account.busy.store(false);
}

} // namespace qvn
