// Answer-detail commands.
#include "commands/bodies.h"

namespace qvn::commands {

// Commands whose behaviour is not built yet answer kNoBody, so the page gets
// "Command {} not found" exactly as for an unknown name.

Outcome answer_detail(const AppHandle& /*app*/) { return kNoBody; }

Outcome copy_answer(const AppHandle& /*app*/) { return kNoBody; }

Outcome fit_details(const AppHandle& /*app*/, double /*height*/) { return kNoBody; }

} // namespace qvn::commands
