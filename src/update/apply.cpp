#include "update/apply.h"

#include "app.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/stage.h"
#include "update/status.h"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// The staged installer still is the file whose signature was checked when it was staged: its
// signature file beside it verifies against the configured key.
bool still_verified(const AppHandle& app, const fs::path& dir, const std::string& file) {
    const auto config = update_config(app->sealed);
    if (!config) return false;
    const auto signature = read_file_bytes(dir / signature_file_name(file));
    if (!signature) return false;
    const auto digest = blake2b512_file(dir / file);
    return digest && verify_minisign_digest(config->key, *signature, *digest);
}

} // namespace

std::vector<std::string> installer_arguments() { return {"/S", "/UPDATE", "/R"}; }

bool apply_pending_update(const AppHandle& app) {
    // A check staging at the same time waits, and this waits for its staging.
    std::lock_guard stage(app->updates.stage_mu);
    const auto dir = stage_dir(app);
    if (!dir) return false;
    const auto pending = read_pending(*dir);
    if (!pending) return false;
    if (!is_newer_version(pending->version)) {
        clear_stage(*dir);
        return false;
    }
    if (pending->attempts >= kInstallAttemptLimit) {
        clear_stage(*dir);
        set_update_state(app, UpdateState::failed, update_text::kWouldNotInstall);
        return false;
    }
    if (!still_verified(app, *dir, pending->file)) {
        clear_stage(*dir);
        set_update_state(app, UpdateState::failed, update_text::kUnsafe);
        return false;
    }
    // The attempt is counted before the start; when the count cannot be stored the installer is
    // not started, so a failing installer can never be started again and again.
    Pending counted = *pending;
    counted.attempts += 1;
    if (!write_pending(*dir, counted)) return false;

    const fs::path installer = *dir / pending->file;
    SpawnSpec spec;
    spec.file = installer;
    spec.argv = {installer.string()};
    for (auto& argument : installer_arguments()) spec.argv.push_back(std::move(argument));
    spec.environment = inherited_environment();
    // A start that fails stays counted: there is no other way to start it on this system.
    return start_detached(spec);
}

} // namespace qvn
