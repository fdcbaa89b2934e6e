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

// The staged installer opened once as the image that will run, and whether the signature file
// beside it verifies, against the configured key, exactly the bytes of that image.
std::optional<ProgramImage> checked_installer(const AppHandle& app, const fs::path& dir, const std::string& file) {
    const auto config = update_config(app->sealed);
    if (!config) return std::nullopt;
    const auto signature = read_file_bytes(dir / signature_file_name(file));
    if (!signature) return std::nullopt;
    Blake2b512Hasher hasher;
    auto image = open_program_image(dir / file, app->limits.update.installer_cap,
                                    [&](std::string_view piece) { hasher.update(piece); });
    const auto digest = hasher.finish();
    if (!image || !digest || !verify_minisign_digest(config->key, *signature, *digest)) return std::nullopt;
    return image;
}

} // namespace

std::vector<std::string> installer_arguments() { return {"/S", "/UPDATE", "/R"}; }

std::optional<StagedStart> prepare_staged_start(const AppHandle& app) {
    const auto dir = stage_dir(app);
    if (!dir) return std::nullopt;
    const auto pending = read_pending(*dir);
    if (!pending) return std::nullopt;
    if (!is_newer_version(pending->version)) {
        clear_stage(*dir);
        return std::nullopt;
    }
    if (pending->attempts >= kInstallAttemptLimit) {
        clear_stage(*dir);
        set_update_state(app, UpdateState::failed, update_text::kWouldNotInstall);
        return std::nullopt;
    }
    auto checked = checked_installer(app, *dir, pending->file);
    if (!checked) {
        clear_stage(*dir);
        set_update_state(app, UpdateState::failed, update_text::kUnsafe);
        return std::nullopt;
    }
    // The attempt is counted before the start; when the count cannot be stored the installer is
    // not started, so a failing installer can never be started again and again.
    Pending counted = *pending;
    counted.attempts += 1;
    if (!write_pending(*dir, counted)) return std::nullopt;
    return StagedStart{*dir / pending->file, std::move(*checked)};
}

bool start_staged_installer(const StagedStart& staged) {
    SpawnSpec spec;
    spec.file = staged.installer;
    spec.program = &staged.program;
    spec.argv = {staged.installer.string()};
    for (auto& argument : installer_arguments()) spec.argv.push_back(std::move(argument));
    spec.environment = inherited_environment();
    return start_detached(spec);
}

bool apply_pending_update(const AppHandle& app) {
    // A check staging at the same time waits, and this waits for its staging.
    std::lock_guard stage(app->updates.stage_mu);
    const auto staged = prepare_staged_start(app);
    // A start that fails stays counted: there is no other way to start it on this system.
    return staged && start_staged_installer(*staged);
}

} // namespace qvn
