/*
 * Keeps one running instance per user with a lock file and a loopback exchange, and writes or
 * removes the login autostart entry. become_running_instance opens a listener, makes a token and
 * writes the port and token to the lock file. serve_instance_requests then loops on that listener
 * and answers the right token. A later start runs reach_running_instance, which reads the same
 * file, sends the token and succeeds only on the exact reply. The lock_written flag, shared with
 * release_instance_lock, decides whether exit deletes the file.
 */
#include "instance.h"

#include <array>
#include <charconv>
#include <vector>

#include "notification.h"
#include "platform/app_dirs.h"
#include "platform/files.h"
#include "text.h"
#include "window.h"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// 12 bytes give 24 hex digits in the token.
constexpr std::size_t kTokenBytes = 12;
// The second start reads exactly this many bytes, so both sides must agree on the text.
constexpr std::string_view kHandedOver = "ok";

// A decimal unsigned 16-bit number with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint16_t port = 0;
    // "70000" fails with result_out_of_range, and "0" is accepted as port 0.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// The lines of a text split at "\n", each without a "\r" before it; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        // A "\r" is dropped only before a "\n": "8080\r\ntok\n" gives {"8080", "tok"}.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

} // namespace

std::optional<fs::path> instance_lock_path(const App& app) {
    return app.dirs.roaming_file("instance.lock");
}

std::optional<InstanceLock> parse_instance_lock(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    const auto lines = split_lines(text);
    // Needs both lines. An empty second line is caught below as an empty token.
    if (lines.size() < 2) return std::nullopt;
    const auto port = parse_port(trim_white_space(lines[0]));
    const auto token = trim_white_space(lines[1]);
    if (!port || token.empty()) return std::nullopt;
    return InstanceLock{*port, std::string(token)};
}

std::string instance_lock_text(const InstanceLock& lock) {
    return std::to_string(lock.port) + "\n" + lock.token + "\n";
}

bool reach_running_instance(const App& app) {
    const auto path = instance_lock_path(app);
    if (!path) return false;
    const auto text = read_file_bytes(*path);
    if (!text) return false;
    const auto lock = parse_instance_lock(*text);
    if (!lock) return false;

    // One limit covers the connect and every later send and receive.
    const auto limit = app.limits.instance.exchange;
    const auto conn = connect_loopback(lock->port, limit);
    if (!conn) return false;
    // X11 has no foreground lock to lift for the running instance: it presents its own window.
    conn->set_timeouts(limit);
    if (!conn->send_all(lock->token + "\n")) return false;
    const auto reply = conn->receive_exact(kHandedOver.size());
    // Any failure returns false, and the caller then takes over as the running instance.
    return reply && *reply == kHandedOver;
}

std::string new_instance_token(const App& app) {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    // Fallback when there is no random source or fill fails. The low byte of the clock's
    // nanoseconds goes first, the last 4 bytes stay zero, and without a clock the token is all
    // zeros.
    if (!app.random || !app.random->fill(bytes)) {
        bytes.fill(0);
        const std::uint64_t nanos = app.clock ? app.clock->unix_nanos() : 0;
        for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nanos >> (8 * i));
    }
    return hex_lower(bytes);
}

std::optional<RunningInstance> become_running_instance(App& app) {
    auto listener = LoopbackListener::open();
    if (!listener) return std::nullopt;
    RunningInstance running{listener, new_instance_token(app)};
    if (const auto path = instance_lock_path(app)) {
        // The folder is made private before the token is written into it with mode 0600.
        ensure_private_dir(path->parent_path());
        write_file_whole(*path, instance_lock_text({listener->port(), running.token}), 0600);
        // Set even when the write failed, as the exit paths expect.
        app.lock_written.store(true);
    }
    return running;
}

void serve_instance_requests(AppHandle app, std::shared_ptr<LoopbackListener> listener,
                             std::string token, InstanceRequestHandler on_handed_over) {
    const auto limits = app->limits.instance;
    for (;;) {
        auto accepted = listener->accept();
        if (accepted.closed) return;
        if (!accepted.connection) {
            // A failed accept on an open listener waits before the next try, so a lasting error
            // does not spin the thread.
            app->sleeper->sleep_for(limits.accept_retry);
            continue;
        }
        auto conn = std::move(accepted.connection);
        // Non-inet peers are dropped without a reply.
        if (!conn->peer_is_inet()) continue;
        conn->set_timeouts(limits.exchange);
        const auto request = conn->receive_once(limits.request_max);
        // A wrong or missing token ends the connection with no reply, because conn is destroyed at
        // the end of the iteration.
        if (!request || trim_white_space(*request) != token) continue;
        conn->send_all(kHandedOver);
        // The connection is closed before the handler runs, so the waiting start is not held open
        // while the window comes forward.
        conn.reset();
        if (on_handed_over) on_handed_over();
    }
}

void bring_instance_forward(const AppHandle& app) {
    auto& shell = *app->shell;
    // The setup wizard takes precedence when its window exists. Otherwise the settings window is
    // shown.
    if (shell.window_exists(kWizardWindow)) {
        shell.unminimize(kWizardWindow);
        shell.show(kWizardWindow);
        shell.set_focus(kWizardWindow);
        first_show_repaint(app, kWizardWindow);
    } else {
        show_main(app);
    }
    ToastRequest notice;
    notice.action = ToastAction::Page;
    notice.page = "overview";
    notice.body = "Quorvane is already running.";
    notify(app, std::move(notice));
}

void on_run_event(const AppHandle& app, RunEvent& event) {
    switch (event.kind) {
    case RunEventKind::Exit:
        release_instance_lock(*app);
        break;
    case RunEventKind::ExitRequested:
        // An exit without a code is refused. One with a code goes ahead.
        if (!event.exit_code) event.prevent_exit();
        break;
    case RunEventKind::Ready:
        break;
    }
}

void release_instance_lock(App& app) {
    // The exchange lets only the first caller that finds the flag true delete the file, and every
    // later call returns here.
    if (!app.lock_written.exchange(false)) return;
    if (const auto path = instance_lock_path(app)) {
        std::error_code ec;
        // The error_code overload keeps a missing file or a failed removal from throwing.
        fs::remove(*path, ec);
    }
}

std::string startup_notice_text(const std::optional<std::string>& key_text) {
    if (!key_text)
        return "Quorvane is online, but another app is using its answer key. Open Settings to "
               "pick a new one.";
    return "Quorvane is online. Press " + *key_text + " to get answers.";
}

void announce_startup(const AppHandle& app) {
    // Blocks the calling thread for the whole delay.
    app->sleeper->sleep_for(app->limits.instance.startup_notice);
    show_main(app);
    std::optional<std::string> keys;
    // Key text is given only when the answer hotkey registered, so a failed registration gets the
    // pick-a-new-one text.
    if (app->state.hotkeys_registered().answer)
        keys = hotkey_display_text(app->state.hotkey_bindings().answer, " + ");
    ToastRequest notice;
    notice.action = ToastAction::Page;
    notice.page = "hotkeys";
    notice.body = startup_notice_text(keys);
    notify(app, std::move(notice));
}

// ---- start at login ------------------------------------------------------------------------

std::optional<fs::path> autostart_entry_path(const App& app) {
    if (!app.dirs.roaming) return std::nullopt;
    // The autostart folder sits beside the roaming folder, under the roaming folder's parent.
    return app.dirs.roaming->parent_path() / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

std::string autostart_entry_text(const fs::path& program) {
    // Exec quoting: inside double quotes, " ` $ and \ take a backslash; % is doubled (field
    // codes). Then the key file's own escapes apply on top: \ doubles, control characters
    // become \n, \t, \r.
    std::string quoted = "\"";
    // Trace: "/opt/a b/q$1" becomes "/opt/a b/q\$1" here, then the key-file pass doubles the
    // backslash, which gives Exec="/opt/a b/q\\$1" --startup. A "50%" becomes "50%%".
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\" --startup";
    std::string exec;
    for (char c : quoted) {
        switch (c) {
        case '\\': exec += "\\\\"; break;
        case '\n': exec += "\\n"; break;
        case '\t': exec += "\\t"; break;
        case '\r': exec += "\\r"; break;
        default: exec += c;
        }
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvane\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void apply_start_at_login_entry(const App& app, bool on) {
    const auto& program = app.dirs.program_path;
    if (!program || program->empty()) return;
    // A program run from a build folder must not register itself: one named "target", or a
    // CMake build folder (it holds CMakeCache.txt).
    fs::path dir = program->parent_path();
    // Checks the program's folder and up to three folders above it, and stops early at the
    // filesystem root.
    for (int level = 0; level < 4 && !dir.empty(); ++level) {
        std::error_code ec;
        // An error while checking for CMakeCache.txt counts as the file being absent.
        if (dir.filename() == "target" || fs::exists(dir / "CMakeCache.txt", ec)) return;
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    if (!is_valid_utf8(program->string())) return;
    const auto entry = autostart_entry_path(app);
    if (!entry) return;
    std::error_code ec;
    if (on) {
        // Directory and write errors are ignored, so a failure leaves things as they were, with no
        // report.
        fs::create_directories(entry->parent_path(), ec);
        write_file_whole(*entry, autostart_entry_text(*program), 0644);
    } else {
        fs::remove(*entry, ec);
    }
}

void apply_start_at_login(const AppHandle& app) {
    apply_start_at_login_entry(*app, app->state.start_at_login_on());
}

} // namespace qvn
