/*
 * Lets the desktop tests watch and drive the running program through files in the folder named by
 * QVN_TEST_HOOKS. install_test_hooks swaps the app's shell for a RecordingShell, which appends
 * every emitted event to events.jsonl and every page command call to calls.jsonl. It then starts a
 * detached thread that polls commands.jsonl, posts each new line to the main thread as a command,
 * and appends the outcome to replies.jsonl. Handlers set on the shell before this swap go straight
 * to the inner shell and are not recorded. QVN_TEST_NUDGE_DELAY_MS, if set, overrides the nudge
 * delay whether or not the folder is given.
 */
#include "test_hooks.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "commands/bridge.h"

namespace qvn::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Appends whole lines to a file, one writer at a time.
class LineLog {
public:
    explicit LineLog(std::filesystem::path path) : path_(std::move(path)) {}
    // Reopens the file for each line and closes it again, all under the mutex, so lines from the
    // main thread and the command thread never interleave. Each line is written out by the time
    // append returns.
    void append(const std::string& line) {
        std::lock_guard lock(mu_);
        std::ofstream out(path_, std::ios::app);
        out << line << '\n';
    }

private:
    std::mutex mu_;
    std::filesystem::path path_;
};

// Produces compact one-line JSON. Invalid UTF-8 in a string is replaced rather than making dump
// throw, so a log line is always written.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The program's own shell, with every event also written to the log.
class RecordingShell final : public Shell {
public:
    RecordingShell(std::shared_ptr<Shell> inner, std::shared_ptr<LineLog> events, std::shared_ptr<LineLog> calls)
        : inner_(std::move(inner)), events_(std::move(events)), calls_(std::move(calls)) {}

    void set_handlers(ShellHandlers handlers) override {
        // The pages' own calls are written down before they run (the hooks' own calls are not
        // page calls and go round this handler).
        if (handlers.command) {
            // Each call is logged with its window, name and arguments before the program's handler
            // runs, so a call that hangs or fails still appears. Arguments that are not JSON are
            // logged as the text "raw bytes".
            handlers.command = [calls = calls_, command = std::move(handlers.command)](const CommandCall& call) {
                ordered_json line = ordered_json::object();
                line["window"] = call.window_label;
                line["name"] = call.name;
                const auto* args = std::get_if<json>(&call.args);
                line["args"] = args ? ordered_json(*args) : ordered_json("raw bytes");
                calls->append(dump(line));
                return command(call);
            };
        }
        inner_->set_handlers(std::move(handlers));
    }
    int run(std::shared_ptr<const AppContext> context) override { return inner_->run(std::move(context)); }
    bool post(std::function<void()> task) override { return inner_->post(std::move(task)); }
    bool on_main_thread() const override { return inner_->on_main_thread(); }
    void request_exit(std::optional<int> code) override { inner_->request_exit(code); }
    // Broadcast events are logged with a null target and emit_to events with the window label. The
    // log line is written before the event is passed on.
    void emit(const std::string& event, const ordered_json& payload) override {
        record(nullptr, event, payload);
        inner_->emit(event, payload);
    }
    void emit_to(const std::string& label, const std::string& event, const ordered_json& payload) override {
        record(label, event, payload);
        inner_->emit_to(label, event, payload);
    }
    bool create_window(const WindowConfig& config, PageLoadHandler on_page_load = {}) override {
        return inner_->create_window(config, std::move(on_page_load));
    }
    bool window_exists(const std::string& label) override { return inner_->window_exists(label); }
    bool show(const std::string& label) override { return inner_->show(label); }
    bool hide(const std::string& label) override { return inner_->hide(label); }
    bool close(const std::string& label) override { return inner_->close(label); }
    bool destroy(const std::string& label) override { return inner_->destroy(label); }
    bool set_focus(const std::string& label) override { return inner_->set_focus(label); }
    bool unminimize(const std::string& label) override { return inner_->unminimize(label); }
    std::optional<bool> is_visible(const std::string& label) override { return inner_->is_visible(label); }
    std::optional<bool> is_minimized(const std::string& label) override { return inner_->is_minimized(label); }
    std::optional<bool> composited_with_alpha(const std::string& label) override {
        return inner_->composited_with_alpha(label);
    }
    bool set_inner_size(const std::string& label, LogicalSize size) override {
        return inner_->set_inner_size(label, size);
    }
    bool set_inner_size(const std::string& label, PhysicalSize size) override {
        return inner_->set_inner_size(label, size);
    }
    std::optional<PhysicalSize> inner_size(const std::string& label) override { return inner_->inner_size(label); }
    std::optional<PhysicalSize> outer_size(const std::string& label) override { return inner_->outer_size(label); }
    std::optional<WorkArea> monitor_work_area(const std::string& label) override {
        return inner_->monitor_work_area(label);
    }
    bool set_position(const std::string& label, PhysicalPosition position) override {
        return inner_->set_position(label, position);
    }
    bool set_clipboard_text(const std::string& text) override { return inner_->set_clipboard_text(text); }

private:
    // Each line holds "event", "target" and "payload" in that order, because ordered_json keeps
    // insertion order.
    void record(const char* target, const std::string& event, const ordered_json& payload) {
        ordered_json line = ordered_json::object();
        line["event"] = event;
        line["target"] = target ? ordered_json(target) : ordered_json(nullptr);
        line["payload"] = payload;
        events_->append(dump(line));
    }
    void record(const std::string& target, const std::string& event, const ordered_json& payload) {
        record(target.c_str(), event, payload);
    }

    std::shared_ptr<Shell> inner_;
    std::shared_ptr<LineLog> events_;
    std::shared_ptr<LineLog> calls_;
};

// Reads the commands file as it grows and runs each new line on the main thread.
void serve_commands(std::weak_ptr<App> weak, std::filesystem::path commands, std::shared_ptr<LineLog> replies) {
    // Byte offset of everything already read from the commands file. The file is opened in binary
    // mode so this count matches seekg positions exactly.
    std::streamoff offset = 0;
    // Holds the text after the last newline read so far; a line the test is still writing waits
    // here until its newline arrives.
    std::string pending;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The thread ends once the App is gone. The strong reference taken here is dropped at the
        // end of each pass, so the poller itself does not keep the App alive.
        auto app = weak.lock();
        if (!app) return;
        std::ifstream in(commands, std::ios::binary);
        // A commands file that does not exist yet is retried on the next pass.
        if (!in) continue;
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += static_cast<std::streamoff>(chunk.size());
        pending += chunk;
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            json request = json::parse(line, nullptr, false);
            // Lines that are not valid JSON objects are skipped and get no reply.
            if (!request.is_object()) continue;
            // A missing name, args or window defaults to "", an empty object and "main". The id,
            // null if absent, is copied into the reply so the test can match replies to requests.
            CommandCall call{request.value("name", ""), request.value("args", json::object()),
                             request.value("window", "main")};
            json id = request.value("id", json(nullptr));
            // The command runs on the main thread through the shell's queue. The captured App
            // stays alive until the task has run.
            app->shell->post([app, call = std::move(call), id, replies] {
                auto reply = dispatch_command(app, call);
                ordered_json out = ordered_json::object();
                out["id"] = id;
                // No reply means no command has that name, and an error reply gives its message.
                // Otherwise the reply's JSON is written under "reply".
                if (!reply) {
                    out["error"] = command_not_found(call.name);
                } else if (auto* error = std::get_if<CommandError>(&*reply)) {
                    out["error"] = error->message;
                } else {
                    out["reply"] = std::get<ordered_json>(*reply);
                }
                replies->append(dump(out));
            });
        }
    }
}

} // namespace

void install_test_hooks(const AppHandle& app) {
    // strtoll reads only leading digits, so a value with none gives a delay of 0 ms.
    if (const char* delay = std::getenv("QVN_TEST_NUDGE_DELAY_MS"); delay && *delay) {
        app->limits.nudge.delay = std::chrono::milliseconds(std::strtoll(delay, nullptr, 10));
    }
    const char* folder = std::getenv("QVN_TEST_HOOKS");
    if (!folder || !*folder) return;
    const std::filesystem::path dir(folder);
    auto events = std::make_shared<LineLog>(dir / "events.jsonl");
    auto replies = std::make_shared<LineLog>(dir / "replies.jsonl");
    auto calls = std::make_shared<LineLog>(dir / "calls.jsonl");
    app->shell = std::make_shared<RecordingShell>(app->shell, events, calls);
    // Detached, the thread stops on its own at its next poll after the App is destroyed.
    std::thread(serve_commands, std::weak_ptr<App>(app), dir / "commands.jsonl", replies).detach();
}

} // namespace qvn::testing
