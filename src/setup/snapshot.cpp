#include "setup/snapshot.h"

namespace qvn {

// Seam (see snapshot.h).
void emit_setup(const AppHandle&) {}

} // namespace qvn
