/*
 * Implements the run-wide setup record, a first-in-first-out channel that carries sign-in codes
 * from the wizard to a running sign-in, and the job lifecycle around the record. Each locked field
 * of Setup sits behind its own mutex. A job wins the record through a compare-and-swap on busy in
 * claim_setup, then reports progress through set_setup_job and emit_setup. It releases the record
 * through end_setup_job, which clears busy last. A watcher thread turns the Setup's cancel flag
 * into the run's own cancel flag, and the wizard window is either brought forward or created
 * hidden.
 */
#include "setup.h"

#include "app.h"
#include "app_context.h"
#include "platform/thread.h"
#include "setup/locator.h"
#include "setup/snapshot.h"
#include "window.h"

namespace qvn {

// ---- the code channel ------------------------------------------------------------------------------

bool CodeChannel::send(std::string code) {
    {
        // The code is queued under the lock and waiters are woken after the lock is released, so a
        // woken receiver does not block at once on the mutex.
        std::lock_guard lock(mu_);
        // A closed channel refuses the code without queuing it, so nothing collects after the
        // receiver has gone.
        if (closed_) return false;
        codes_.push_back(std::move(code));
    }
    cv_.notify_all();
    return true;
}

std::optional<std::string> CodeChannel::try_receive() {
    std::lock_guard lock(mu_);
    if (codes_.empty()) return std::nullopt;
    std::string code = std::move(codes_.front());
    codes_.pop_front();
    return code;
}

void CodeChannel::close() {
    // Waiting codes are swapped out under the lock into this local, so they are destroyed when the
    // function returns, after the lock is released.
    std::deque<std::string> dropped;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        dropped.swap(codes_);
    }
    cv_.notify_all();
}

std::optional<std::string> CodeChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wakeups; wait_until returns false only when the
    // deadline passes with the queue still empty, and that gives none.
    if (!cv_.wait_until(lock, deadline, [&] { return !codes_.empty(); })) return std::nullopt;
    std::string code = std::move(codes_.front());
    codes_.pop_front();
    return code;
}

// ---- the record ------------------------------------------------------------------------------------

std::optional<std::string> Setup::page() const {
    std::lock_guard lock(page_mu_);
    return page_;
}

void Setup::set_page(std::optional<std::string> page) {
    std::lock_guard lock(page_mu_);
    page_ = std::move(page);
}

bool Setup::set_page_if_empty(std::string page) {
    std::lock_guard lock(page_mu_);
    // Check and store happen under one lock, so when two callers race, only the first stores its
    // page.
    if (page_) return false;
    page_ = std::move(page);
    return true;
}

std::optional<ProgressJob> Setup::job() const {
    std::lock_guard lock(job_mu_);
    return job_;
}

void Setup::set_job(std::optional<ProgressJob> job) {
    std::lock_guard lock(job_mu_);
    job_ = std::move(job);
}

std::optional<std::string> Setup::trouble(ProviderId id) const {
    std::lock_guard lock(trouble_mu_);
    auto it = trouble_.find(id);
    if (it == trouble_.end()) return std::nullopt;
    return it->second;
}

void Setup::set_trouble(ProviderId id, std::string message) {
    std::lock_guard lock(trouble_mu_);
    trouble_[id] = std::move(message);
}

void Setup::remove_trouble(ProviderId id) {
    std::lock_guard lock(trouble_mu_);
    trouble_.erase(id);
}

void Setup::set_code_sender(std::shared_ptr<CodeChannel> sender) {
    std::lock_guard lock(code_mu_);
    code_sender_ = std::move(sender);
}

void Setup::drop_code_sender() {
    std::lock_guard lock(code_mu_);
    code_sender_.reset();
}

bool Setup::send_code(std::string code) {
    std::shared_ptr<CodeChannel> sender;
    {
        std::lock_guard lock(code_mu_);
        // The shared pointer is copied under code_mu_ and the send runs after that lock is
        // released. This keeps the channel alive if drop_code_sender runs meanwhile, and no lock
        // is held while the channel takes its own.
        sender = code_sender_;
    }
    if (!sender) return false;
    return sender->send(std::move(code));
}

void Setup::set_start_step(std::string step) {
    std::lock_guard lock(start_mu_);
    start_step_ = std::move(step);
}

std::optional<std::string> Setup::take_start_step() {
    std::lock_guard lock(start_mu_);
    // std::exchange returns the held step and leaves none, so each step is handed out at most
    // once.
    return std::exchange(start_step_, std::nullopt);
}

std::optional<ProviderId> Setup::target() const {
    std::lock_guard lock(target_mu_);
    return target_;
}

void Setup::set_target(std::optional<ProviderId> id) {
    std::lock_guard lock(target_mu_);
    target_ = id;
}

Setup& setup_state(const AppHandle& app) { return app->setup; }

// ---- jobs --------------------------------------------------------------------------------------------

bool claim_setup(Setup& setup, ProviderId id) {
    bool expected = false;
    // Only one caller can move busy from false to true; a loser returns before touching any other
    // field.
    if (!setup.busy.compare_exchange_strong(expected, true)) return false;
    // A cancel left from an earlier job, or sent while nothing ran, is forgotten.
    setup.cancel.store(false);
    setup.remove_trouble(id);
    setup.set_target(id);
    setup.set_page(std::nullopt);
    setup.wants_code.store(false);
    return true;
}

void end_setup_job(Setup& setup, ProviderId id, const SetupOutcome& outcome) {
    // Only a SetupFailed outcome records trouble; done and cancelled outcomes record none.
    if (const auto* failed = std::get_if<SetupFailed>(&outcome)) setup.set_trouble(id, failed->message);
    set_setup_job(setup, std::nullopt);
    setup.set_target(std::nullopt);
    setup.drop_code_sender();
    setup.set_page(std::nullopt);
    setup.wants_code.store(false);
    setup.cancel.store(false);
    // Last, so that a new claim sees everything else cleared.
    setup.busy.store(false);
}

void set_setup_job(Setup& setup, std::optional<ProgressJob> job) { setup.set_job(std::move(job)); }

void watch_setup_cancel(const AppHandle& app, std::shared_ptr<std::atomic<bool>> run_cancel) {
    auto& setup = setup_state(app);
    // Loops until the run's own flag is set by whoever finishes the run, polling the Setup's
    // cancel flag; on seeing it the watcher raises the run flag and returns.
    while (!run_cancel->load()) {
        if (setup.cancel.load()) {
            run_cancel->store(true);
            return;
        }
        app->sleeper->sleep_for(app->limits.setup.cancel_poll);
    }
}

std::optional<ProviderId> setup_target(const Setup& setup) { return setup.target(); }
std::optional<ProgressJob> setup_job(const Setup& setup) { return setup.job(); }
std::optional<std::string> setup_trouble(const Setup& setup, ProviderId id) { return setup.trouble(id); }
std::optional<std::string> pending_sign_in_url(const Setup& setup) { return setup.page(); }

std::string setup_doing_label(const Setup& setup, ProviderId id) {
    // Comparing an empty optional with id is false, so with no target set every provider gets "".
    if (setup.target() != id) return "";
    const auto job = setup.job();
    // No job yet counts as installing, as between claim_setup and the job's first set_setup_job.
    return !job || job->kind == "engine" ? "installing" : "signing-in";
}

bool node_available(const AppHandle& app) {
    // The lambda runs locate_node only on the first call in the run; later calls return the kept
    // answer.
    return setup_state(app).node_available([&] { return locate_node(app); });
}

// ---- pages and the wizard ----------------------------------------------------------------------------

void emit_setup(const AppHandle& app) {
    // Without a shell no setup event is sent, yet emit_providers is still called.
    if (app->shell) app->shell->emit("qvn://setup", setup_snapshot_value(build_setup_snapshot(app)));
    emit_providers(app);
}

void spawn_open_wizard(const AppHandle& app) {
    spawn_detached([app] { open_wizard(app); }, kWorkerStackSize);
}

void open_wizard(const AppHandle& app) {
    auto& shell = *app->shell;
    // An existing wizard is reused rather than created twice: it is unminimised, shown and
    // focused.
    if (shell.window_exists(kWizardWindow)) {
        shell.unminimize(kWizardWindow);
        shell.show(kWizardWindow);
        shell.set_focus(kWizardWindow);
        return;
    }
    WindowConfig config;
    config.label = kWizardWindow;
    config.page = "wizard.html";
    config.title = "Welcome to " + std::string(kProductName);
    config.inner_size = LogicalSize{720, 604};
    config.centred = true;
    config.resizable = false;
    // The page shows the window once it has painted (command wizard_ready); the page-load
    // handler is the fall-back.
    config.visible = false;
    config.decorations = false;
    config.transparent = true;
    config.skip_taskbar = false;
    (void)shell.create_window(config, deferred_show(app, DeferredShow::Wizard));
}

} // namespace qvn
