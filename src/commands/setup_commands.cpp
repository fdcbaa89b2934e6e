// Setup commands: the wizard's snapshot, installing and signing in the AI tools, the sign-in
// code and page, cancelling the running step, finishing the setup and the wizard window. No
// command waits for a job: installs and sign-ins run on workers and report through
// "qvn://setup" and "qvn://providers".
#include "commands/bodies.h"

#include "account/sign_in.h"
#include "affiliate.h"
#include "setup.h"
#include "setup/installer.h"
#include "setup/sign_in.h"
#include "setup/snapshot.h"
#include "window.h"

namespace qvn::commands {

namespace {

// The three installable AI tools, by their exact ids; the local model server has its own commands.
std::optional<ProviderId> tool_provider(const std::string& id) {
    auto provider = provider_from_text(id);
    if (!provider || *provider == ProviderId::ollama) return std::nullopt;
    return provider;
}

CommandReply null_reply() { return CommandReply{nlohmann::ordered_json(nullptr)}; }

} // namespace

Outcome wizard(const AppHandle& app) { return CommandReply{setup_snapshot_value(build_setup_snapshot(app))}; }

Outcome install_provider(const AppHandle& app, const std::string& id) {
    if (auto provider = tool_provider(id)) start_worker([app, p = *provider] { run_provider_install(app, p); });
    return null_reply();
}

Outcome authorize(const AppHandle& app, const std::string& id) {
    if (auto provider = tool_provider(id)) start_worker([app, p = *provider] { run_provider_sign_in(app, p); });
    return null_reply();
}

Outcome send_sign_in_code(const AppHandle& app, const std::string& code) {
    return CommandReply{nlohmann::ordered_json(qvn::send_sign_in_code(setup_state(app), code))};
}

Outcome open_sign_in_page(const AppHandle& app) {
    auto address = pending_sign_in_url(setup_state(app));
    return CommandReply{nlohmann::ordered_json(address && open_url(app, *address))};
}

Outcome cancel_setup(const AppHandle& app) {
    setup_state(app).cancel.store(true);
    return null_reply();
}

Outcome finish_setup(const AppHandle& app) {
    (void)complete_setup(app);
    announce_ready(app);
    if (app->shell->window_exists(kWizardWindow)) (void)app->shell->close(kWizardWindow);
    show_main(app);
    return null_reply();
}

Outcome open_setup(const AppHandle& app) {
    if (app->shell->window_exists(kMainWindow)) (void)app->shell->hide(kMainWindow);
    spawn_open_wizard(app);
    return null_reply();
}

Outcome open_test_quiz(const AppHandle& app) {
    auto address = site_url(app, "/quiz");
    if (!address || !open_url(app, *address)) return CommandReply{nlohmann::ordered_json(false)};
    if (complete_setup(app)) emit_setup(app);
    announce_ready(app);
    return CommandReply{nlohmann::ordered_json(true)};
}

Outcome wizard_ready(const AppHandle& app) {
    auto& shell = *app->shell;
    if (shell.window_exists(kWizardWindow)) {
        (void)shell.show(kWizardWindow);
        (void)shell.set_focus(kWizardWindow);
        first_show_repaint(app, kWizardWindow);
    }
    return null_reply();
}

} // namespace qvn::commands
