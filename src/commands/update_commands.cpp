// Update commands.
#include "commands/bodies.h"

namespace qvn::commands {

// Commands whose behaviour is not built yet answer kNoBody, so the page gets
// "Command {} not found" exactly as for an unknown name.

Outcome updates(const AppHandle& /*app*/) { return kNoBody; }

Outcome check_for_updates(const AppHandle& /*app*/) { return kNoBody; }

Outcome install_update(const AppHandle& /*app*/) { return kNoBody; }

} // namespace qvn::commands
