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

} // namespace qvn
