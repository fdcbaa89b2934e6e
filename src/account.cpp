#include "account.h"

namespace qvn {

// Seam (see account.h): no session exists yet.
std::optional<std::string> signed_in_user_id(const AppHandle&) {
    return std::nullopt;
}

} // namespace qvn
