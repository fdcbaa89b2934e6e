#pragma once
// One running instance per user. The running instance listens on a loopback port and writes
// instance.lock (the port and a random token, one per line); a later start hands that token to
// it and quits when it answers "ok". Every failure of that exchange makes the new start take
// over. Also here: the start-at-login entry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "platform/loopback.h"

namespace qvn {

// The two lines of instance.lock.
struct InstanceLock {
    std::uint16_t port = 0;
    std::string token;
};

// <roaming>/instance.lock, or none when the roaming folder is unknown.
std::optional<std::filesystem::path> instance_lock_path(const App& app);

// Reads the file's text: valid UTF-8; line 1 trimmed is a decimal port (an optional "+"),
// line 2 trimmed is a non-empty token; later lines are ignored. None otherwise.
std::optional<InstanceLock> parse_instance_lock(std::string_view text);
// The file's text: port, "\n", token, "\n".
std::string instance_lock_text(const InstanceLock& lock);

// The second-start side: reads instance.lock and hands its token to the instance listening on
// its port. True only when that instance answered "ok" (this start should then quit). Every
// time limit of the exchange is `Limits::Instance::exchange`.
bool reach_running_instance(const App& app);

// A fresh token: 12 random bytes as 24 lower-case hex digits. When no randomness is to be
// had, the first 8 bytes are the time in nanoseconds since 1970 (little-endian, 0 before) and
// the last 4 are zero, so the program still starts.
std::string new_instance_token(const App& app);

// What the running instance keeps for its listener thread.
struct RunningInstance {
    std::shared_ptr<LoopbackListener> listener;
    std::string token;
};

// Becomes the running instance: listens on a loopback port the system picks, writes
// instance.lock (mode 0600, written whole) and sets `lock_written`, also when the write
// failed. None when listening failed: then there is no file and no listener.
std::optional<RunningInstance> become_running_instance(App& app);

// Called on the listener thread each time a later start handed over the right token, after
// it got its "ok". The program brings its window forward and shows the already-running notice.
using InstanceRequestHandler = std::function<void()>;

// The listener thread's body: answers "ok" to peers that send the token (white space around
// it is ignored) and nothing to any other peer. Runs until the listener is shut down, which
// the program never does.
void serve_instance_requests(AppHandle app, std::shared_ptr<LoopbackListener> listener,
                             std::string token, InstanceRequestHandler on_handed_over);

// What the running instance does when a later start handed over: its setup wizard, else its
// settings window, comes to the front, and the notice "Quorvane is already running." opens the
// overview section when clicked. Any thread.
void bring_instance_forward(const AppHandle& app);

// The run-event handler: the final exit deletes instance.lock when this run wrote it; an exit
// request without a code (the last window went away) is refused, so the program stays in the
// tray; one with a code (quit, an update) goes ahead.
void on_run_event(const AppHandle& app, RunEvent& event);

// The exit paths' clean-up: swaps `lock_written` to false and, when it was true, deletes
// instance.lock (errors ignored). Safe to call from several exit paths.
void release_instance_lock(App& app);

// The start-up notice: with the answer hotkey's key text (keys joined with " + ") it names the
// keys; without one (the hotkey is held by another application) it asks to pick a new one.
std::string startup_notice_text(const std::optional<std::string>& key_text);
// The body of the start-up notice's thread: waits `Limits::Instance::startup_notice`, shows the
// settings window and the notice, which opens the hotkeys section when clicked.
void announce_startup(const AppHandle& app);

// The start-at-login entry: <config>/autostart/com.quorvane.app.desktop, where <config> is the
// folder that holds the roaming folder ($XDG_CONFIG_HOME). None without a roaming folder.
std::optional<std::filesystem::path> autostart_entry_path(const App& app);
// The entry's text for the program at `program`, started with "--startup".
std::string autostart_entry_text(const std::filesystem::path& program);
// Writes the entry when `on`, removes it otherwise. Nothing changes when the program runs from
// below a folder named "target" (a build folder: its folder or one of the three above it) or
// when its path is unknown or not UTF-8. Failures are silent.
void apply_start_at_login_entry(const App& app, bool on);
// The entry as the `startAtLogin` setting wants it.
void apply_start_at_login(const AppHandle& app);

} // namespace qvn
