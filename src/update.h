#pragma once
// The program's own update state. For now it holds only the time of the last update check,
// which settings.json carries as `updateCheckedAt`; the update checks, downloads and staging join
// this object later.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qvn {

class Updates {
public:
    // Unix seconds of the last update check, or none when no check has been made.
    std::optional<std::uint64_t> update_checked_at() const {
        std::lock_guard lock(mu_);
        return checked_at_;
    }
    // Records the time of the last check, replacing any earlier one.
    void set_update_checked_at(std::uint64_t unix_seconds) {
        std::lock_guard lock(mu_);
        checked_at_ = unix_seconds;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::uint64_t> checked_at_;
};

struct App;
using AppHandle = std::shared_ptr<App>;

// Starts a staged update installer when one is pending; true only when an installer process
// was started (the caller then ends the program at once).
// Seam: staging comes with the self-update; until then nothing is ever pending and this is false.
bool apply_pending_update(const AppHandle& app);

// The body of the update scheduler's thread for the whole run.
// Seam: the checks come with the self-update; until then the thread has nothing to do and ends.
void run_update_scheduler(const AppHandle& app);

} // namespace qvn
