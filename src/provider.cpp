#include "provider.h"

namespace qvn {

// Seam (see provider.h).
void rescan_providers(const AppHandle&) {}

} // namespace qvn
