#pragma once
// The program's own update: the `Updates` record (where the self-update stands, the progress of
// a download, the time of the last check, the busy flag that admits one check at a time) and the
// operations the rest of the program calls. The parts live in update/: the status record and
// configuration (status), the manifest and versions (manifest), the minisign check (signature),
// the stage folder (stage), one check (check), starting a staged installer (apply) and the
// scheduler (scheduler).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "progress_job.h"

namespace qvn {

// Where the self-update stands; the codes are fixed.
enum class UpdateState : std::uint8_t {
    unknown = 0,     // no check yet in this run, or no update configuration
    checking = 1,    // reading the manifest
    current = 2,     // the offered version is not newer
    downloading = 3, // the newer installer is downloading
    ready = 4,       // an installer for the offered version is staged
    failed = 5,      // the last check or install failed; trouble says why
};

// One per run. The status fields sit under one lock, the job under another; neither is held
// while the other is taken, nor across a request or a file operation.
class Updates {
public:
    struct Status {
        UpdateState state = UpdateState::unknown;
        std::optional<std::string> trouble;   // one of the fixed messages
        std::optional<std::string> available; // the offered newer version
        std::string notes;                    // its release notes
        std::optional<std::uint64_t> checked_at; // Unix seconds of the last manifest read
    };

    Updates() = default;
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    Status status() const {
        std::lock_guard lock(status_mu_);
        return status_;
    }
    // Unix seconds of the last update check, or none when no check has been made.
    std::optional<std::uint64_t> update_checked_at() const {
        std::lock_guard lock(status_mu_);
        return status_.checked_at;
    }
    // Records the time of the last check, replacing any earlier one.
    void set_update_checked_at(std::uint64_t unix_seconds) {
        std::lock_guard lock(status_mu_);
        status_.checked_at = unix_seconds;
    }
    // State and trouble together; no trouble clears the old message.
    void set_state(UpdateState state, std::optional<std::string> trouble) {
        std::lock_guard lock(status_mu_);
        status_.state = state;
        status_.trouble = std::move(trouble);
    }
    void set_available(std::optional<std::string> version, std::string notes) {
        std::lock_guard lock(status_mu_);
        status_.available = std::move(version);
        status_.notes = std::move(notes);
    }

    std::optional<ProgressJob> job() const {
        std::lock_guard lock(job_mu_);
        return job_;
    }
    void set_job(std::optional<ProgressJob> job) {
        std::lock_guard lock(job_mu_);
        job_ = std::move(job);
    }

    // A check runs: claimed by compare-and-swap, cleared with a store.
    std::atomic<bool> busy{false};
    // Held while a check touches the stage folder (never across its download) and while a
    // staged installer is checked, counted and started, so the two never interleave.
    std::mutex stage_mu;

private:
    mutable std::mutex status_mu_;
    Status status_;
    mutable std::mutex job_mu_;
    std::optional<ProgressJob> job_;
};

struct App;
using AppHandle = std::shared_ptr<App>;

// Builds the update status and sends it to every window as "qvn://update"; failures ignored.
void emit_update(const AppHandle& app);

// One update check on the calling thread: an automatic one (manual false) only while
// autoUpdate is on; none while another check runs. Ends with the job cleared, busy cleared and
// the status sent.
void run_update_check(const AppHandle& app, bool manual);
// run_update_check on a new detached thread; returns at once.
void spawn_update_check(const AppHandle& app, bool manual);

// Starts a staged update installer when one is pending and may still be tried; true only when
// an installer process was started (the caller then ends the program at once).
bool apply_pending_update(const AppHandle& app);

// The body of the update scheduler's thread for the whole run; never returns.
void run_update_scheduler(const AppHandle& app);

} // namespace qvn
