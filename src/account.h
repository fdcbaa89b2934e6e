#pragma once
// The user's account: the signed-in session.
#include <memory>
#include <optional>
#include <string>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// Whether this build can sign in at all: its sealed backend configuration is present.
// Seam: the sealed build-time configuration is read by its own module; until it is wired here
// the build counts as one without accounts (the default build has none).
bool accounts_available(const AppHandle& app);

// The signed-in user's id, or none when signed out.
// Seam: the session and the sign-in come with the account module; until then nobody is signed in.
std::optional<std::string> signed_in_user_id(const AppHandle& app);

} // namespace qvn
