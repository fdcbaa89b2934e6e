#pragma once
// The run-wide window records that the window module keeps (see window.h). Each member has its
// own lock, held only for one read or update.
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/clock.h"

namespace qvn {

struct WindowMemory {
    // Labels that had their first-show repaint in this run (each at most once).
    std::mutex first_shown_mu;
    std::set<std::string> first_shown;
    // When the details window was first revealed since it was last created.
    std::mutex details_mu;
    std::optional<MonoTime> details_shown_at;
    // Windows whose page turned hotkey capture on and has not turned it off again.
    std::mutex capture_mu;
    std::set<std::string> capturing_hotkeys;
};

} // namespace qvn
