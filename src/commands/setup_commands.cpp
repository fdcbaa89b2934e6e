// Setup commands.
#include "commands/bodies.h"

namespace qvn::commands {

// Commands whose behaviour is not built yet answer kNoBody, so the page gets
// "Command {} not found" exactly as for an unknown name.

Outcome wizard(const AppHandle& /*app*/) { return kNoBody; }

Outcome install_provider(const AppHandle& /*app*/, const std::string& /*id*/) { return kNoBody; }

Outcome authorize(const AppHandle& /*app*/, const std::string& /*id*/) { return kNoBody; }

Outcome send_sign_in_code(const AppHandle& /*app*/, const std::string& /*code*/) { return kNoBody; }

Outcome open_sign_in_page(const AppHandle& /*app*/) { return kNoBody; }

Outcome cancel_setup(const AppHandle& /*app*/) { return kNoBody; }

Outcome finish_setup(const AppHandle& /*app*/) { return kNoBody; }

Outcome open_setup(const AppHandle& /*app*/) { return kNoBody; }

Outcome open_test_quiz(const AppHandle& /*app*/) { return kNoBody; }

Outcome wizard_ready(const AppHandle& /*app*/) { return kNoBody; }

} // namespace qvn::commands
