#pragma once
// The user's account: the signed-in session.
#include <memory>
#include <optional>
#include <string>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// The signed-in user's id, or none when signed out.
// Seam: the session and the sign-in come with the account module; until then nobody is signed in.
std::optional<std::string> signed_in_user_id(const AppHandle& app);

// Loads the sealed session file into the account state at start-up; true when a session was
// loaded (the caller then starts `refresh_account_at_start`).
// Seam: the session file comes with the account module; until then no session is ever loaded.
bool load_session(const AppHandle& app);

// The body of the start-up account refresh thread (refresh the session, load the snapshot).
// Seam: comes with the account module; until then it has nothing to refresh.
void refresh_account_at_start(const AppHandle& app);

} // namespace qvn
