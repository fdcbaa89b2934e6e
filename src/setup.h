#pragma once
// The setup of the AI command-line tools while the program runs: the `Setup` record (which
// provider is being installed or signed in, the progress of that job, the last failure text of
// each provider, the sign-in page and code channel of a running sign-in, and the flags that admit
// one job at a time and let the user cancel it), pushing the setup snapshot to the pages, the
// cancel watcher of a job's child process, and the setup wizard window.
//
// A job calls claim_setup; on true any number of set_setup_job and emit_setup; then
// end_setup_job with its outcome; then it starts a provider rescan and calls emit_setup. On false
// it does nothing at all.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "progress_job.h"
#include "provider/ids.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// Where a sign-in code typed in the wizard travels to the running sign-in: first in, first out,
// unbounded, so sending never waits.
class CodeChannel {
public:
    // False (the code dropped) once the receiving side has closed the channel.
    bool send(std::string code);
    // The next code, or none when the deadline passes first.
    std::optional<std::string> receive_until(std::chrono::steady_clock::time_point deadline);
    // The next code when one is waiting; never waits.
    std::optional<std::string> try_receive();
    // The receiving side is gone: later sends are refused and waiting codes dropped.
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> codes_;
    bool closed_ = false;
};

// How a setup job ended.
struct SetupDone {};
struct SetupCancelled {};
struct SetupFailed {
    std::string message;
};
using SetupOutcome = std::variant<SetupDone, SetupCancelled, SetupFailed>;

// Managed state object for the whole run, never saved. Each locked field has its own lock, held
// only while it is read or replaced; no lock is held while another is taken.
class Setup {
public:
    Setup() = default;
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    // The sign-in page address caught from a running sign-in.
    std::optional<std::string> page() const;
    void set_page(std::optional<std::string> page);
    // Sets the page only while none is held; true when it was set.
    bool set_page_if_empty(std::string page);

    std::optional<ProgressJob> job() const;
    void set_job(std::optional<ProgressJob> job);

    std::optional<std::string> trouble(ProviderId id) const;
    void set_trouble(ProviderId id, std::string message);
    void remove_trouble(ProviderId id);

    // The sending end of the running sign-in's code channel.
    void set_code_sender(std::shared_ptr<CodeChannel> sender);
    void drop_code_sender();
    // Sends the code to the running sign-in; false when no sign-in holds the channel or its
    // receiving side has closed it.
    bool send_code(std::string code);

    // The wizard step at which the wizard is to open (set by a notification's wizard action);
    // each setup snapshot takes it (reads it and leaves none).
    void set_start_step(std::string step);
    std::optional<std::string> take_start_step();

    std::optional<ProviderId> target() const;
    void set_target(std::optional<ProviderId> id);

    // Whether a Node.js runtime is found (in the program folder's `runtime`, else on the PATH);
    // worked out by `find` the first time it is asked in the run, then kept.
    template <typename Find>
    bool node_available(Find&& find) {
        std::call_once(node_once_, [&] { node_available_ = find(); });
        return node_available_;
    }

    // The running sign-in waits for a code typed in the wizard.
    std::atomic<bool> wants_code{false};
    // The setup was completed and its ready notice is still owed.
    std::atomic<bool> ready_notice_owed{false};
    // A job holds the Setup: from claim_setup to the end of end_setup_job.
    std::atomic<bool> busy{false};
    // The user asked to cancel the running job.
    std::atomic<bool> cancel{false};

private:
    mutable std::mutex page_mu_;
    std::optional<std::string> page_;
    mutable std::mutex job_mu_;
    std::optional<ProgressJob> job_;
    mutable std::mutex trouble_mu_;
    std::map<ProviderId, std::string> trouble_;
    mutable std::mutex code_mu_;
    std::shared_ptr<CodeChannel> code_sender_;
    mutable std::mutex start_mu_;
    std::optional<std::string> start_step_;
    mutable std::mutex target_mu_;
    std::optional<ProviderId> target_;
    std::once_flag node_once_;
    bool node_available_ = false;
};

Setup& setup_state(const AppHandle& app);

// Takes the Setup for a job on the provider: false (nothing changed) when another job holds it.
// Forgets an earlier cancel, removes the provider's trouble text, sets the target and clears the
// page and wants-code.
bool claim_setup(Setup& setup, ProviderId id);
// Releases the Setup: a failed outcome leaves its message as the provider's trouble text; the
// job, target, code channel, page, wants-code and cancel are cleared, busy last.
void end_setup_job(Setup& setup, ProviderId id, const SetupOutcome& outcome);
void set_setup_job(Setup& setup, std::optional<ProgressJob> job);

// Runs until the run's flag is set: raises it when the Setup's cancel flag is seen, looking every
// limits.setup.cancel_poll. The child-process runner ends the child when it sees the run's flag.
void watch_setup_cancel(const AppHandle& app, std::shared_ptr<std::atomic<bool>> run_cancel);

// Readers of the Setup, each taking the member's lock only for the copy.
std::optional<ProviderId> setup_target(const Setup& setup);
std::optional<ProgressJob> setup_job(const Setup& setup);
std::optional<std::string> setup_trouble(const Setup& setup, ProviderId id);
std::optional<std::string> pending_sign_in_url(const Setup& setup);
// "" when the provider is not the target; else "installing" while there is no job or an
// "engine" job, "signing-in" for any other job.
std::string setup_doing_label(const Setup& setup, ProviderId id);

// Whether a Node.js runtime can be found, worked out once per run.
bool node_available(const AppHandle& app);

// Builds the setup snapshot (taking the wizard's start step), emits it as "qvn://setup" to every
// window, then the provider cards as "qvn://providers"; failures are ignored.
void emit_setup(const AppHandle& app);

// Starts a thread that runs open_wizard and returns at once.
void spawn_open_wizard(const AppHandle& app);
// Brings an existing wizard window forward (unminimise, show, focus), or creates it hidden
// with its page, which shows it once painted (with a fall-back show 1.2 s after its page loads).
void open_wizard(const AppHandle& app);

} // namespace qvn
