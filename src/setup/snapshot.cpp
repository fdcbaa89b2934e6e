#include "setup/snapshot.h"

namespace qvn {

// Seam (see snapshot.h).
void emit_setup(const AppHandle&) {}

// Seam (see snapshot.h).
void emit_providers(const AppHandle&) {}

} // namespace qvn
