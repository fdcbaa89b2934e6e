#include "update.h"

namespace qvn {

bool apply_pending_update(const AppHandle&) { return false; }

void run_update_scheduler(const AppHandle&) {}

} // namespace qvn
