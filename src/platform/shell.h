#pragma once
// The application shell as the core sees it: the main-thread queue, the windows that host the
// pages, the events sent to the pages, the command bridge's entry point and the exit request.
// No GTK or WebKit type appears here. The GTK3 + WebKitGTK backend lives in
// platform/linux/gtk_shell.*, the recording test backend in tests/fakes/fake_shell.h.
//
// Threads: every member may be called from any thread. Window operations made off the main
// thread are posted to it in order; queries made off the main thread wait for the main thread's
// answer (they give "unknown" once the event loop has ended). The handlers below are always
// called on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn {

struct AppContext; // app_context.h

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// The usable area of a monitor (without panels and docks), in physical pixels, with the
// monitor's scale factor.
struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
};

// How a window is created. Options not named here are off.
struct WindowConfig {
    std::string label;
    std::string page;  // page map key without the leading "/", e.g. "index.html"
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    bool centred = true;
    bool visible = true;        // false: created hidden
    bool decorations = true;    // false: frameless, the page draws its own title bar
    bool transparent = false;   // window and web view; only where the screen is composited
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus_on_show = true;  // false: neither the window nor its view takes the focus
    bool resizable = true;
    bool maximizable = true;
};

enum class WindowEventKind {
    CloseRequested,    // preventable: see WindowEvent::prevent_close
    Destroyed,
    Focused,
    FocusLost,
    PageLoadStarted,
    PageLoadFinished,
    Moved,
    Resized,           // also maximise and restore
};

struct WindowEvent {
    WindowEventKind kind;
    // Set by the handler on CloseRequested to keep the window open.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

enum class RunEventKind {
    Ready,          // the loop runs; sent right after the setup hook returned success
    ExitRequested,  // preventable: see RunEvent::prevent_exit
    Exit,           // the loop has ended; last event of the run
};

struct RunEvent {
    RunEventKind kind;
    // ExitRequested: the code asked for, or none when the last window went away.
    std::optional<int> exit_code = std::nullopt;
    bool exit_prevented = false;
    void prevent_exit() { exit_prevented = true; }
};

// One call of a program command from a page.
struct CommandCall {
    std::string name;
    // The arguments as the page sent them: a JSON value (normally an object), or raw bytes.
    std::variant<nlohmann::json, std::vector<std::uint8_t>> args = nlohmann::json::object();
    std::string window_label;
};

struct CommandError {
    std::string message;
    bool operator==(const CommandError&) const = default;
};

// A command's answer: a JSON value that resolves the page's call, or an error text that
// rejects it (the page's promise rejects with that plain string). ordered_json keeps a record's
// fixed key order; a plain json (keys in byte order) converts to it.
using CommandReply = std::variant<nlohmann::ordered_json, CommandError>;

// The handlers the core installs before the shell runs.
struct ShellHandlers {
    // Program commands. None: not one of the program's commands; the shell then rejects the
    // call with "Command {name} not found".
    std::function<std::optional<CommandReply>(const CommandCall&)> command;
    // Runs once when the loop is ready, before RunEventKind::Ready. An error text stops the
    // program with that text.
    std::function<std::optional<std::string>()> setup;
    std::function<void(const std::string& label, WindowEvent& event)> window_event;
    std::function<void(RunEvent& event)> run_event;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Installs the handlers; call before run.
    virtual void set_handlers(ShellHandlers handlers) = 0;
    // Creates window `main` from the context (hidden as configured), serves the context's
    // pages, calls the setup hook and runs the event loop on the calling thread (which becomes
    // the main thread) until an exit request passes. Returns the exit code.
    virtual int run(std::shared_ptr<const AppContext> context) = 0;

    // Runs the task on the main thread. Tasks posted by one thread run in the order posted.
    // False when the loop has ended (the task is dropped).
    virtual bool post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Asks the loop to end. With a code the exit goes ahead unless the run-event handler
    // prevents it; without one it is the "last window gone" request that the program refuses.
    virtual void request_exit(std::optional<int> code) = 0;

    // Events to the pages: to every window, or to the one window with that label. The payload
    // is serialised with the JSON library (a plain json converts, keeping its byte order).
    // Undeliverable sends are dropped.
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event,
                         const nlohmann::ordered_json& payload) = 0;

    // Windows. A label with no window makes an operation return false (or none) and do nothing.
    // Creating a label that exists is refused. The page-load handler, when given, runs on
    // every page-load event of that window (in addition to the window-event handler).
    using PageLoadHandler = std::function<void(const std::string& label, WindowEventKind kind)>;
    virtual bool create_window(const WindowConfig& config, PageLoadHandler on_page_load = {}) = 0;
    virtual bool window_exists(const std::string& label) = 0;
    virtual bool show(const std::string& label) = 0;
    virtual bool hide(const std::string& label) = 0;
    // A close request: the window-event handler sees CloseRequested and may prevent it.
    virtual bool close(const std::string& label) = 0;
    // Ends the window at once, without a close request.
    virtual bool destroy(const std::string& label) = 0;
    virtual bool set_focus(const std::string& label) = 0;
    virtual bool unminimize(const std::string& label) = 0;
    virtual std::optional<bool> is_visible(const std::string& label) = 0;
    virtual std::optional<bool> is_minimized(const std::string& label) = 0;
    // Whether the window's screen is composited and has an RGBA visual, so a transparent page
    // can draw its own rounded corners.
    virtual std::optional<bool> composited_with_alpha(const std::string& label) = 0;
    virtual bool set_inner_size(const std::string& label, LogicalSize size) = 0;
    virtual bool set_inner_size(const std::string& label, PhysicalSize size) = 0;
    virtual std::optional<PhysicalSize> inner_size(const std::string& label) = 0;
    virtual std::optional<PhysicalSize> outer_size(const std::string& label) = 0;
    // The work area of the monitor that the window is on.
    virtual std::optional<WorkArea> monitor_work_area(const std::string& label) = 0;
    // Moves the window's outer top-left corner.
    virtual bool set_position(const std::string& label, PhysicalPosition position) = 0;

    // Puts plain text on the system clipboard. The text stays available to other programs
    // while this program runs. False when the clipboard refused it.
    virtual bool set_clipboard_text(const std::string& text) = 0;
};

} // namespace qvn
