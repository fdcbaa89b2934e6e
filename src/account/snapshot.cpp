#include "account/snapshot.h"

namespace qvn {

// Seams (see snapshot.h).
std::optional<std::string> fetch_snapshot(const AppHandle&) { return std::nullopt; }
void emit_account(const AppHandle&) {}
void refresh_account_at_start(const AppHandle&) {}

} // namespace qvn
