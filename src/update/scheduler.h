#pragma once
// When update checks run: the scheduler thread's first check 25 s after start, then a look every
// 900 s that starts a check when no check has read a manifest yet or the last one is a day old;
// with its first check it starts, once per run, the refresh of the installed AI tools.
#include <cstdint>
#include <functional>
#include <optional>

#include "update.h"

namespace qvn {

// What the scheduler starts; the defaults are spawn_update_check and the AI tool refresh on a
// thread of its own. Tests put recorders in their place.
struct UpdateSchedulerSteps {
    std::function<void(const AppHandle&, bool manual)> spawn_check;
    std::function<void(const AppHandle&)> start_tool_refresh;
};
UpdateSchedulerSteps default_update_scheduler_steps();

void run_update_scheduler(const AppHandle& app, const UpdateSchedulerSteps& steps);

// Whether a periodic check is due: no last check, or a clock not before 1970 that reads at least
// `age` seconds after it (a clock set back below it counts as 0 seconds).
bool periodic_check_due(std::optional<std::uint64_t> checked_at, std::int64_t now_unix, std::uint64_t age);

} // namespace qvn
