// Local-model commands.
#include "commands/bodies.h"

namespace qvn::commands {

// Commands whose behaviour is not built yet answer kNoBody, so the page gets
// "Command {} not found" exactly as for an unknown name.

Outcome ollama_panel(const AppHandle& /*app*/) { return kNoBody; }

Outcome install_ollama(const AppHandle& /*app*/) { return kNoBody; }

Outcome start_ollama(const AppHandle& /*app*/) { return kNoBody; }

Outcome download_ollama_model(const AppHandle& /*app*/, const std::string& /*name*/) { return kNoBody; }

Outcome cancel_ollama_job(const AppHandle& /*app*/) { return kNoBody; }

} // namespace qvn::commands
