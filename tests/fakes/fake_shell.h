#pragma once
// The shell as tests see it: windows are records, posted tasks wait in a queue until the test
// runs them (the test thread plays the main thread), and every event, window request and exit
// request is recorded. Tests fire window events and run events through it.
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app_context.h"
#include "platform/shell.h"

namespace qvn::fakes {

class FakeShell final : public Shell {
public:
    struct Window {
        WindowConfig config;
        PageLoadHandler on_page_load;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        PhysicalSize inner{};
        PhysicalPosition position{};
    };
    struct SentEvent {
        std::optional<std::string> target;  // none: every window
        std::string name;
        nlohmann::ordered_json payload;
    };

    // What window requests answer when the window exists; tests switch them off to see how
    // callers take a failed request or query.
    bool requests_succeed = true;
    bool queries_succeed = true;
    bool minimized_query_fails = false;  // only is_minimized fails
    bool outer_size_known = true;        // false: outer_size answers none
    // What composited_with_alpha answers for an existing window.
    bool composited = true;
    std::optional<WorkArea> work_area = WorkArea{0, 0, 1920, 1040, 1.0};
    // Whether the clipboard takes text.
    bool clipboard_succeeds = true;
    // Set: the loop ends with this code before it becomes ready (no window, no setup hook).
    std::optional<int> ends_before_ready;

    void set_handlers(ShellHandlers handlers) override {
        std::lock_guard lock(mu_);
        handlers_ = std::move(handlers);
    }

    // Starts the shell without a loop: creates `main` from the context, calls the setup hook and
    // sends Ready. Returns 1 when the setup hook failed, else 0; the test drives the rest.
    int run(std::shared_ptr<const AppContext> context) override {
        {
            std::lock_guard lock(mu_);
            context_ = context;
            if (ends_before_ready) return *ends_before_ready;
        }
        create_window(context->main_window);
        auto setup = handlers().setup;
        if (setup) {
            if (auto error = setup()) {
                std::lock_guard lock(mu_);
                setup_error_ = *error;
                return 1;
            }
        }
        fire_run_event(RunEventKind::Ready);
        return 0;
    }

    bool post(std::function<void()> task) override {
        std::lock_guard lock(mu_);
        if (ended_) return false;
        posted_.push_back(std::move(task));
        return true;
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    // How many posted tasks wait to be run.
    std::size_t pending_posts() const {
        std::lock_guard lock(mu_);
        return posted_.size();
    }

    // Runs the first posted task only; false when none waits.
    bool run_next_posted() {
        std::function<void()> task;
        {
            std::lock_guard lock(mu_);
            if (posted_.empty()) return false;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
        return true;
    }

    // Runs the posted tasks (and those they post) in order; returns how many ran.
    int run_posted() {
        int count = 0;
        while (run_next_posted()) ++count;
        return count;
    }

    void request_exit(std::optional<int> code) override {
        {
            std::lock_guard lock(mu_);
            exit_requests_.push_back(code);
        }
        RunEvent event = fire_run_event(RunEventKind::ExitRequested, code);
        if (event.exit_prevented) return;
        {
            std::lock_guard lock(mu_);
            exit_code_ = code.value_or(0);
            ended_ = true;
        }
        fire_run_event(RunEventKind::Exit);
    }

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu_);
        events_.push_back({std::nullopt, event, payload});
    }
    void emit_to(const std::string& label, const std::string& event,
                 const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu_);
        events_.push_back({label, event, payload});
    }

    bool create_window(const WindowConfig& config, PageLoadHandler on_page_load = {}) override {
        std::lock_guard lock(mu_);
        log_.push_back("create " + config.label);
        if (!requests_succeed || windows_.count(config.label)) return false;
        Window w{config, std::move(on_page_load)};
        w.visible = config.visible;
        w.inner = {static_cast<std::uint32_t>(config.inner_size.width),
                   static_cast<std::uint32_t>(config.inner_size.height)};
        windows_[config.label] = std::move(w);
        return true;
    }
    bool window_exists(const std::string& label) override {
        std::lock_guard lock(mu_);
        return windows_.count(label) != 0;
    }
    bool show(const std::string& label) override {
        return change(label, "show", [](Window& w) { w.visible = true; });
    }
    bool hide(const std::string& label) override {
        return change(label, "hide", [](Window& w) { w.visible = false; });
    }
    bool close(const std::string& label) override {
        if (!change(label, "close", [](Window&) {})) return false;
        fire_window_event(label, WindowEventKind::CloseRequested);
        return true;
    }
    bool destroy(const std::string& label) override {
        if (!change(label, "destroy", [](Window&) {})) return false;
        end_window(label);
        return true;
    }
    bool set_focus(const std::string& label) override {
        return change(label, "focus", [](Window& w) { w.focused = true; });
    }
    bool unminimize(const std::string& label) override {
        return change(label, "unminimize", [](Window& w) { w.minimized = false; });
    }
    std::optional<bool> is_visible(const std::string& label) override {
        return query<bool>("is_visible", label, [](const Window& w) { return w.visible; });
    }
    std::optional<bool> composited_with_alpha(const std::string& label) override {
        return query<bool>("composited_with_alpha", label, [this](const Window&) { return composited; });
    }
    std::optional<bool> is_minimized(const std::string& label) override {
        auto minimized = query<bool>("is_minimized", label, [](const Window& w) { return w.minimized; });
        return minimized_query_fails ? std::nullopt : minimized;
    }
    bool set_inner_size(const std::string& label, LogicalSize size) override {
        return change(label, "size " + std::to_string(static_cast<int>(size.width)) + "x" +
                                 std::to_string(static_cast<int>(size.height)),
                      [&](Window& w) {
                          w.inner = {static_cast<std::uint32_t>(size.width),
                                     static_cast<std::uint32_t>(size.height)};
                      });
    }
    bool set_inner_size(const std::string& label, PhysicalSize size) override {
        return change(label, "size " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + "px",
                      [&](Window& w) { w.inner = size; });
    }
    std::optional<PhysicalSize> inner_size(const std::string& label) override {
        return query<PhysicalSize>("inner_size", label, [](const Window& w) { return w.inner; });
    }
    std::optional<PhysicalSize> outer_size(const std::string& label) override {
        auto size = query<PhysicalSize>("outer_size", label, [](const Window& w) { return w.inner; });
        return outer_size_known ? size : std::nullopt;
    }
    std::optional<WorkArea> monitor_work_area(const std::string& label) override {
        std::lock_guard lock(mu_);
        if (!queries_succeed || !windows_.count(label)) return std::nullopt;
        return work_area;
    }
    bool set_position(const std::string& label, PhysicalPosition p) override {
        return change(label, "move " + std::to_string(p.x) + "," + std::to_string(p.y),
                      [&](Window& w) { w.position = p; });
    }
    bool set_clipboard_text(const std::string& text) override {
        std::lock_guard lock(mu_);
        if (!clipboard_succeeds) return false;
        clipboard_ = text;
        return true;
    }

    // ---- driving the shell from a test -----------------------------------------------------

    // Sends a window event to the window-event handler (and the page-load handler for page
    // loads). A close request that nobody prevents ends the window (Destroyed follows).
    WindowEvent fire_window_event(const std::string& label, WindowEventKind kind) {
        WindowEvent event{kind};
        PageLoadHandler on_page_load;
        {
            std::lock_guard lock(mu_);
            auto it = windows_.find(label);
            if (it != windows_.end()) on_page_load = it->second.on_page_load;
            if (kind == WindowEventKind::FocusLost && it != windows_.end()) it->second.focused = false;
        }
        if (auto handler = handlers().window_event) handler(label, event);
        if ((kind == WindowEventKind::PageLoadStarted || kind == WindowEventKind::PageLoadFinished) &&
            on_page_load) {
            on_page_load(label, kind);
        }
        if (kind == WindowEventKind::CloseRequested && !event.close_prevented) end_window(label);
        return event;
    }
    RunEvent fire_run_event(RunEventKind kind, std::optional<int> code = std::nullopt) {
        RunEvent event{kind, code};
        if (auto handler = handlers().run_event) handler(event);
        return event;
    }
    // Calls the command handler as a page in the window would.
    std::optional<CommandReply> invoke(const std::string& name, nlohmann::json args,
                                       const std::string& window = "main") {
        CommandCall call{name, std::move(args), window};
        auto handler = handlers().command;
        return handler ? handler(call) : std::nullopt;
    }
    void set_minimized(const std::string& label, bool minimized) {
        std::lock_guard lock(mu_);
        if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = minimized;
    }

    // ---- what happened ---------------------------------------------------------------------

    std::vector<SentEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    // An event named `then` was sent after one named `first`.
    bool sent_after(std::string_view first, std::string_view then) const {
        std::lock_guard lock(mu_);
        bool seen_first = false;
        for (const auto& event : events_) {
            if (seen_first && event.name == then) return true;
            seen_first = seen_first || event.name == first;
        }
        return false;
    }
    // Window requests in order, as "show main", "size 460x300", "move 10,20" ...
    std::vector<std::string> log() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    // Window queries in order, as "is_minimized wizard", kept apart from the requests.
    std::vector<std::string> queries() const {
        std::lock_guard lock(mu_);
        return queries_;
    }
    void clear_log() {
        std::lock_guard lock(mu_);
        log_.clear();
        events_.clear();
    }
    std::optional<Window> window(const std::string& label) const {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        return it->second;
    }
    // The clipboard's text; none while nothing was put there.
    std::optional<std::string> clipboard() const {
        std::lock_guard lock(mu_);
        return clipboard_;
    }
    std::vector<std::optional<int>> exit_requests() const {
        std::lock_guard lock(mu_);
        return exit_requests_;
    }
    std::optional<int> exit_code() const {
        std::lock_guard lock(mu_);
        return exit_code_;
    }
    std::optional<std::string> setup_error() const {
        std::lock_guard lock(mu_);
        return setup_error_;
    }
    std::shared_ptr<const AppContext> context() const {
        std::lock_guard lock(mu_);
        return context_;
    }
    ShellHandlers handlers() const {
        std::lock_guard lock(mu_);
        return handlers_;
    }

private:
    template <class F>
    bool change(const std::string& label, const std::string& what, F apply) {
        std::lock_guard lock(mu_);
        log_.push_back(what + " " + label);
        auto it = windows_.find(label);
        if (it == windows_.end() || !requests_succeed) return false;
        apply(it->second);
        return true;
    }
    template <class T, class F>
    std::optional<T> query(const std::string& what, const std::string& label, F read) {
        std::lock_guard lock(mu_);
        queries_.push_back(what + " " + label);
        auto it = windows_.find(label);
        if (it == windows_.end() || !queries_succeed) return std::nullopt;
        return read(it->second);
    }
    void end_window(const std::string& label) {
        {
            std::lock_guard lock(mu_);
            if (!windows_.erase(label)) return;
        }
        WindowEvent destroyed{WindowEventKind::Destroyed};
        if (auto handler = handlers().window_event) handler(label, destroyed);
        bool last = false;
        {
            std::lock_guard lock(mu_);
            last = windows_.empty() && !ended_;
        }
        // As in the real shell, the last window going away asks for an exit without a code.
        if (last) request_exit(std::nullopt);
    }

    mutable std::mutex mu_;
    std::thread::id main_thread_ = std::this_thread::get_id();
    ShellHandlers handlers_;
    std::shared_ptr<const AppContext> context_;
    std::deque<std::function<void()>> posted_;
    std::map<std::string, Window> windows_;
    std::vector<SentEvent> events_;
    std::vector<std::string> log_;
    std::vector<std::string> queries_;
    std::vector<std::optional<int>> exit_requests_;
    std::optional<int> exit_code_;
    std::optional<std::string> setup_error_;
    std::optional<std::string> clipboard_;
    bool ended_ = false;
};

} // namespace qvn::fakes
