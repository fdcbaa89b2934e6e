#include "lib.h"

#include "app_context.h"
#include "commands/bridge.h"

namespace qvn {

int run(const AppHandle& app) {
    // The handlers hold a weak reference: the shell is owned by the App, and the App must not
    // be kept alive by its own shell.
    std::weak_ptr<App> weak = app;
    ShellHandlers handlers;
    handlers.command = [weak](const CommandCall& call) -> std::optional<CommandReply> {
        auto app = weak.lock();
        if (!app) return std::nullopt;
        return dispatch_command(app, call);
    };
    handlers.setup = [weak]() -> std::optional<std::string> {
        auto app = weak.lock();
        return app ? setup_app(app) : std::nullopt;
    };
    handlers.window_event = [weak](const std::string& label, WindowEvent& event) {
        if (auto app = weak.lock()) on_window_event(app, label, event);
    };
    handlers.run_event = [weak](RunEvent& event) {
        if (auto app = weak.lock()) on_run_event(app, event);
    };
    app->shell->set_handlers(std::move(handlers));

    auto context = std::make_shared<const AppContext>(
        build_app_context_on_own_stack(embedded_page_map()));
    return app->shell->run(std::move(context));
}

// Seam: the start-up steps (settings, single instance, tray, hotkeys, session, scheduler, scan,
// wizard, notices) are not built yet; start-up succeeds with nothing done.
std::optional<std::string> setup_app(const AppHandle& /*app*/) { return std::nullopt; }

// Seam: the window rules (hide `main` on close, finish the setup when the wizard closes, close
// the details window on focus loss) are not built yet; every event takes its default course.
void on_window_event(const AppHandle& /*app*/, const std::string& /*label*/,
                     WindowEvent& /*event*/) {}

void on_run_event(const AppHandle& /*app*/, RunEvent& event) {
    if (event.kind == RunEventKind::ExitRequested && !event.exit_code) event.prevent_exit();
}

namespace {
constexpr std::uint32_t kUnset = ~std::uint32_t{0};
}

std::uint32_t corner_radius(const App& app) {
    const std::uint32_t r = app.corner_radius.load();
    return r == kUnset ? 0 : r;
}

void record_corner_radius(App& app, std::uint32_t radius) {
    std::uint32_t expected = kUnset;
    app.corner_radius.compare_exchange_strong(expected, radius);
}

} // namespace qvn
