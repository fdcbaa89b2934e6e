#pragma once
// The user's account: the `Account` record (the signed-in session, the state of the running
// account operation, the loaded account details and a referral code waiting to be sent) and the
// small operations on it. The work itself lives in src/account/:
//   requests  the two backend request routines and their errors
//   endpoints every address of the account backend
//   vault     the session's token calls, refresh and sign-out, and the sealed account.enc
//   sign_in   the browser sign-in with its loopback server
//   snapshot  the account details and the account view
//
// Locks: each member has its own, held only while the value is copied or replaced, never across
// a request; the session lock is never held while another lock is taken, except by
// while_session_holds, which runs its action (taking the caller's lock) inside it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// A signed-in user: who it is and the two backend tokens. The tokens are wiped when a Session
// is destroyed or overwritten.
struct Session {
    std::string user_id;
    std::string email;                 // may be empty
    std::optional<std::string> name;   // display name
    std::optional<std::string> avatar; // address of the user's picture
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;       // Unix seconds

    Session() = default;
    Session(const Session&) = default;
    Session(Session&&) noexcept = default;
    Session& operator=(const Session& other);
    Session& operator=(Session&& other) noexcept;
    ~Session();

    bool operator==(const Session& other) const = default;
};

// The account details read from the backend.
struct Profile {
    std::string email;
    std::optional<std::string> full_name;
    std::optional<std::string> avatar_url;
    bool operator==(const Profile&) const = default;
};
struct Snapshot {
    Profile user;
    bool operator==(const Snapshot&) const = default;
};

// A value behind its own lock.
template <class T>
class Guarded {
public:
    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    // The value now held, leaving a default one.
    T take() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, T{});
    }
    // Runs `f` on the value under the lock.
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(mu_);
        return f(value_);
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mu_);
        return f(value_);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

// The managed state object of the account, one per run; nothing is held at start.
class Account {
public:
    Account() = default;
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    std::optional<Session> copy_session() const;
    std::optional<std::string> user_id() const;
    void set_session(std::optional<Session> session);
    // Replaces the held session with `next` only while it still holds `token` (its access or
    // refresh token): a worker's result never overwrites a sign-out or a newer sign-in.
    bool replace_session_if_holds(std::string_view token, Session next);
    // Drops the held session only while it still holds `token`.
    bool clear_session_if_holds(std::string_view token);
    // Runs `action` under the session lock when the held session still holds `token`; false
    // (action not run) otherwise. Workers store what they fetched this way, so a sign-out that
    // comes first is never undone (end_session clears after it has dropped the session).
    bool while_session_holds(std::string_view token, const std::function<void()>& action) const;

    // The step the running account operation is in; the last operation's failure message; a
    // note shown with the account (no operation sets it).
    Guarded<std::optional<std::string>> phase;
    Guarded<std::optional<std::string>> trouble;
    Guarded<std::optional<std::string>> notice;
    // A referral code from the website that waits to be sent to the backend.
    Guarded<std::optional<std::string>> pending_referral;
    // The last account details read; the view shows `loaded` while one is held.
    Guarded<std::optional<Snapshot>> snapshot;

    // An account operation runs (sign-in, refresh); claimed by begin_account_task.
    std::atomic<bool> busy{false};
    // The user asked the running sign-in to stop.
    std::atomic<bool> cancel{false};

    // Held by a token refresh from its second look at the expiry to the stored result, so two
    // workers never both spend the single-use refresh token.
    std::mutex refresh_mu;
    // Held while account.enc is written or deleted, so the file follows the session in memory.
    std::mutex vault_mu;
    // The machine identity, worked out once per run.
    std::once_flag identity_once;
    std::string identity;

private:
    mutable std::mutex session_mu_;
    std::optional<Session> session_;
};

Account& account_state(const AppHandle& app);

// A copy of the held session, or none when signed out.
std::optional<Session> copy_session(const AppHandle& app);
// The signed-in user's id, or none when signed out.
std::optional<std::string> signed_in_user_id(const AppHandle& app);
// Replaces the held session (a new sign-in, a loaded file, or none).
void set_session(const AppHandle& app, std::optional<Session> session);
// True while the held session still holds this access or refresh token.
bool session_holds(const AppHandle& app, std::string_view token);
// See Account::while_session_holds.
bool while_session_holds(const AppHandle& app, std::string_view token, const std::function<void()>& action);

// Claims the busy flag (false, nothing changed, when an operation already runs); on success
// clears the cancel flag, the trouble and the notice.
bool begin_account_task(Account& account);
// Replaces the phase text; no event.
void set_account_phase(Account& account, std::string phase);
// Ends an account operation: the message (none on success) becomes the trouble text, the phase
// is cleared, then the cancel and busy flags.
void finish_account_task(Account& account, std::optional<std::string> message);

} // namespace qvn

// The account's operations, for the callers that include this header.
#include "account/endpoints.h"
#include "account/requests.h"
#include "account/sign_in.h"
#include "account/snapshot.h"
#include "account/vault.h"
