// Local-model commands: the offline-answers section's record, and the three long jobs (server
// install, server start, model download) on worker threads, which report through "qvn://ollama".
#include "commands/bodies.h"

#include "fallback.h"
#include "ollama.h"
#include "setup/ollama_install.h"
#include "setup/ollama_pull.h"

namespace qvn::commands {

Outcome ollama_panel(const AppHandle& app) {
    return CommandReply{ollama_page_value(build_ollama_page(app))};
}

Outcome install_ollama(const AppHandle& app) {
    start_worker([app] { run_ollama_install(app); });
    return CommandReply{nullptr};
}

Outcome start_ollama(const AppHandle& app) {
    start_worker([app] { run_start_ollama(app); });
    return CommandReply{nullptr};
}

Outcome download_ollama_model(const AppHandle& app, const std::string& name) {
    start_worker([app, name] { pull_ollama_model(app, name); });
    return CommandReply{nullptr};
}

Outcome cancel_ollama_job(const AppHandle& app) {
    // Only raised here: the running download or install reads it, and every Ollama job clears
    // it when it starts and ends.
    ollama_state(app).cancel.exchange(true);
    return CommandReply{nullptr};
}

} // namespace qvn::commands
