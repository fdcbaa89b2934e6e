#pragma once
// The setup wizard's state as the rest of the program reaches it.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

class Setup {
public:
    // The wizard step at which the wizard is to open; each setup snapshot takes it (reads it
    // and leaves it empty).
    void set_start_step(std::string step) {
        std::lock_guard lock(mu_);
        start_step_ = std::move(step);
    }
    std::optional<std::string> take_start_step() {
        std::lock_guard lock(mu_);
        return std::exchange(start_step_, std::nullopt);
    }

    // Set when the setup is finished; taken (read and cleared) by the ready notice, so it shows
    // once however many callers finish the setup.
    std::atomic<bool> ready_notice_owed{false};

private:
    std::mutex mu_;
    std::optional<std::string> start_step_;
};

// Brings the setup wizard to the front.
// Seam: creating the wizard window comes with the setup module; until then an existing wizard is
// unminimised, shown and focused, and nothing happens without one.
void open_wizard(const AppHandle& app);
// Runs `open_wizard` on a thread of its own and returns at once.
void spawn_open_wizard(const AppHandle& app);

} // namespace qvn
