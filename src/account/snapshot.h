#pragma once
// The account details and the account view: reading the user's details from the backend (the
// snapshot), the refresh on a worker thread and at start-up, the bracket of an account operation
// (busy flag, phase, trouble), and the `AccountView` record that the settings window's account
// section shows and that "qvn://account" carries.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account.h"
#include "affiliate.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;
struct Snapshot;

// The messages of an account operation that this module shows itself.
inline constexpr const char* kSnapshotUnreadable = "Could not read your account. Try again in a moment.";

// A snapshot reply read strictly: an object whose `user` is an object with a text `email`;
// `fullName` and `avatarUrl` are texts or null (null and absent both mean none). Other keys are
// ignored. None when unreadable.
std::optional<Snapshot> read_snapshot(const nlohmann::json& reply);

struct AccountView {
    bool available = false;
    bool signed_in = false;
    bool busy = false;
    std::optional<std::string> phase;
    std::optional<std::string> trouble;
    std::optional<std::string> notice;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> avatar;
    bool loaded = false;
    AffiliateView affiliate;
    bool operator==(const AccountView&) const = default;
};

AccountView build_account_view(const AppHandle& app);
// Keys in their fixed order: available, signedIn, busy, phase, trouble, notice, email, name,
// avatar, loaded, affiliate.
nlohmann::ordered_json account_view_json(const AccountView& view);
// Sends the view as "qvn://account" to every window, then refreshes the tray and sends the
// feedback view. Any thread.
void emit_account(const AppHandle& app);

// The device fingerprint: 64 lower-case hex digits, SHA-256 of a fixed label, a zero byte and
// the machine identity; computed once per run.
std::string device_fingerprint(const AppHandle& app);

// Reads the snapshot for the held session and stores it; none on success, else the message to
// show. A backend that no longer knows the session ends it (only while it is still the session
// the request was made with). A reply that arrives after a sign-out or another sign-in is
// dropped.
std::optional<std::string> fetch_snapshot(const AppHandle& app);

// The body of the account refresh worker (busy already claimed): the session refresh, then the
// snapshot; then the task ends and the view goes out.
void reload_account(const AppHandle& app);
// Starts `reload_account` on a thread of its own when someone is signed in and no account
// operation runs; otherwise does nothing.
void spawn_account_refresh(const AppHandle& app);
// The body of the start-up refresh thread (started after a stored session was loaded): like
// `reload_account`, but a failure is shown only when it ended the session.
void refresh_account_at_start(const AppHandle& app);

// Starts an account worker (a detached thread); a thread that cannot be created stops the
// program.
void start_account_thread(std::function<void()> body);

} // namespace qvn
