#include "account.h"

namespace qvn {

// Seam (see account.h): no session exists yet.
std::optional<std::string> signed_in_user_id(const AppHandle&) {
    return std::nullopt;
}

// Seam (see account.h).
bool load_session(const AppHandle&) { return false; }

// Seam (see account.h).
void refresh_account_at_start(const AppHandle&) {}

} // namespace qvn
