#include "setup/refresh.h"

namespace qvn {

// Seam: the refresh of the installed tools comes with the tool installer; until then the
// scheduler's one start of it per run does nothing.
void refresh_provider_tools(const AppHandle&) {}

} // namespace qvn
