#pragma once
// Start-up: `run` wires the core into the application shell and runs it; the handlers it
// installs live here until their own modules take them over.
#include <cstdint>
#include <optional>
#include <string>

#include "app.h"

namespace qvn {

// Installs the command handler, the setup hook, the window-event handler and the run-event
// handler in app.shell, builds the application context on its own 8 MiB stack from the embedded
// pages and runs the shell's event loop on the calling thread. Returns the loop's exit code.
int run(const AppHandle& app);

// The setup hook: runs once on the main thread when the loop is ready. An error text stops the
// program.
std::optional<std::string> setup_app(const AppHandle& app);

// The window-event handler.
void on_window_event(const AppHandle& app, const std::string& label, WindowEvent& event);

// The run-event handler: an exit request without a code (the last window went away) is refused,
// so the program stays in the tray; one with a code goes ahead.
void on_run_event(const AppHandle& app, RunEvent& event);

// `cornerRadius`: recorded at most once per run by the setup hook (8 or 0); 0 while unset.
std::uint32_t corner_radius(const App& app);
void record_corner_radius(App& app, std::uint32_t radius);

} // namespace qvn
