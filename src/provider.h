#pragma once
// The provider registry: which AI command-line tools are on this computer and signed in.
#include "app.h"

namespace qvn {

// Starts a scan of the AI tools on a worker thread and returns at once.
// Seam: the scan comes with the provider registry; until then nothing is scanned.
void rescan_providers(const AppHandle& app);

} // namespace qvn
