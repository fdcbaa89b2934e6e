#pragma once
// Start-up: `run` wires the core into the application shell and runs it; `setup_app`, the setup
// hook, brings the running program into its working state in a fixed order once the event loop
// is ready; `quit_app` is the orderly exit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app.h"

namespace qvn {

// Installs the command handler, the setup hook, the window-event handler and the run-event
// handler, builds the application context on its own 8 MiB stack from the embedded pages and runs
// the shell's event loop on the calling thread. Never returns: when the loop is over the process
// ends with its exit code (`end_process`). `attach_desktop` gives the app its tray, hotkey and
// notification backends; it runs on the main thread once the shell has set up the desktop
// toolkit, right before the hotkey press handler is installed and the setup hook runs.
[[noreturn]] void run(const AppHandle& app, std::function<void(App&)> attach_desktop = {});

// Ends the process with `code`: the tray icon is withdrawn, the standard streams are flushed and
// the process ends at once. Worker threads are detached and may be inside an HTTP request or a
// tool run at this moment, so the libraries' exit handlers (OpenSSL's clean-up, static
// destructors) must not run under them; whatever an orderly exit owes (the lock file) is done
// before this is called.
[[noreturn]] void end_process(const AppHandle& app, int code);

// The operations of other modules that the setup hook calls, in the order it calls them. The
// defaults are the real ones; tests replace some to watch the order or to play a case.
struct StartupSteps {
    // Starts a named thread body on a detached thread; false when no thread could be made.
    std::function<bool(const char* name, std::function<void()> body)> spawn;
    std::function<bool(const AppHandle&)> apply_pending_update;
    std::function<std::optional<std::string>(const AppHandle&)> create_tray_icon;
    std::function<void(const AppHandle&)> promote_tray_later;  // thread body
    std::function<void(const AppHandle&)> register_hotkeys;
    std::function<void(const AppHandle&)> set_tray_idle;
    std::function<bool(const AppHandle&)> load_session;
    std::function<void(const AppHandle&)> refresh_account_at_start;  // thread body
    std::function<void(const AppHandle&)> run_update_scheduler;      // thread body
    std::function<void(const AppHandle&)> rescan_providers;
    std::function<void(const AppHandle&)> spawn_open_wizard;
    std::function<void(const AppHandle&)> apply_start_at_login;
    std::function<void(const AppHandle&)> announce_startup;  // thread body
    std::function<void(const AppHandle&)> spawn_feedback_prompt;
};
StartupSteps default_startup_steps();

// The setup hook: runs once on the main thread when the loop is ready. An error text stops the
// program. The steps: settings, one running instance (a second start hands over and quits), a
// pending update (its installer starts and the program quits), the picture cache, the corner
// radius, the tray icon and its promotion, the hotkeys, the tray's idle status, the stored
// session, the update scheduler, the provider scan, the wizard while setup is not done, start at
// login, the start-up notice (a start by hand, set up), and the first-run time or the rating
// prompt check.
std::optional<std::string> setup_app(const AppHandle& app);
std::optional<std::string> setup_app(const AppHandle& app, const StartupSteps& steps);

// Asks the event loop to exit with code 0 and returns. When the loop no longer takes requests
// the tray icon is removed and the process ends with 0 at once.
void quit_app(const AppHandle& app);

// Deletes the plain files in the picture cache; sub-folders and links stay; errors are ignored.
void empty_picture_cache(const AppHandle& app);

// `cornerRadius`: recorded at most once per run by the setup hook (8 or 0); 0 while unset.
std::uint32_t corner_radius(const App& app);
void record_corner_radius(App& app, std::uint32_t radius);

} // namespace qvn
