/*
 * Decides when update checks run and keeps them from overlapping. run_update_scheduler sleeps,
 * then starts the first check and the tool refresh through UpdateSchedulerSteps, and after that
 * wakes every check_wake and starts a check whenever periodic_check_due allows. Each check runs on
 * a detached thread through run_update_check, and the busy flag lets only one run at a time.
 */
#include "update/scheduler.h"

#include "app.h"
#include "fatal.h"
#include "platform/thread.h"
#include "setup/refresh.h"
#include "update/check.h"

namespace qvn {

void run_update_check(const AppHandle& app, bool manual) {
    if (!manual && !app->state.auto_update_on()) return;
    bool expected = false;
    // While another check runs, this one returns without doing anything, manual or not; only the
    // auto-update setting above is skipped for a manual request.
    if (!app->updates.busy.compare_exchange_strong(expected, true)) return;
    check_and_stage_update(app);
    // Job first, then busy, so the last event of a check shows neither.
    app->updates.set_job(std::nullopt);
    app->updates.busy.store(false);
    emit_update(app);
}

void spawn_update_check(const AppHandle& app, bool manual) {
    if (!spawn_detached([app, manual] { run_update_check(app, manual); }, kWorkerStackSize)) {
        fatal_stop("unable to start a thread for an update check");
    }
}

UpdateSchedulerSteps default_update_scheduler_steps() {
    UpdateSchedulerSteps steps;
    steps.spawn_check = spawn_update_check;
    steps.start_tool_refresh = [](const AppHandle& app) {
        if (!spawn_detached([app] { refresh_provider_tools(app); }, kWorkerStackSize)) {
            fatal_stop("unable to start a thread for the AI tool refresh");
        }
    };
    return steps;
}

bool periodic_check_due(std::optional<std::uint64_t> checked_at, std::int64_t now_unix, std::uint64_t age) {
    if (!checked_at) return true;
    if (now_unix < 0) return false;
    const auto now = static_cast<std::uint64_t>(now_unix);
    // A clock set back below the last check counts as 0 elapsed: with checked_at 1000 and now 900,
    // a check is due only when age is 0.
    const std::uint64_t elapsed = now > *checked_at ? now - *checked_at : 0;
    return elapsed >= age;
}

void run_update_scheduler(const AppHandle& app, const UpdateSchedulerSteps& steps) {
    const Limits::Update& limits = app->limits.update;
    app->sleeper->sleep_for(limits.first_check);
    // The first check does not look at the last check's time.
    steps.spawn_check(app, false);
    steps.start_tool_refresh(app);
    // The loop never returns; each pass sleeps first, then looks at the time of the last check.
    for (;;) {
        app->sleeper->sleep_for(limits.check_wake);
        if (periodic_check_due(app->updates.update_checked_at(), app->clock->unix_seconds(), limits.check_age)) {
            steps.spawn_check(app, false);
        }
    }
}

void run_update_scheduler(const AppHandle& app) {
    run_update_scheduler(app, default_update_scheduler_steps());
}

} // namespace qvn
