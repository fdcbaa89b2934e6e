#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "account.h"
#include "app_context.h"
#include "commands/bridge.h"
#include "global_hotkeys.h"
#include "instance.h"
#include "notification.h"
#include "platform/thread.h"
#include "provider.h"
#include "setup.h"
#include "tray.h"
#include "update.h"
#include "window.h"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// Seconds after the first run from which a start checks for the rating prompt (14 days).
constexpr std::uint64_t kRatingCheckAfter = 1'209'600;

bool started_at_login(const App& app) {
    for (const auto& arg : app.arguments)
        if (arg == "--startup") return true;
    return false;
}

// The second start's hand-over reached the running instance: bring its window forward.
void on_handed_over(const AppHandle& app) { bring_instance_forward(app); }

} // namespace

void run(const AppHandle& app, std::function<void(App&)> attach_desktop) {
    // The handlers hold a weak reference: the shell is owned by the App, and the App must not
    // be kept alive by its own shell.
    std::weak_ptr<App> weak = app;
    ShellHandlers handlers;
    handlers.command = [weak](const CommandCall& call) -> std::optional<CommandReply> {
        auto app = weak.lock();
        if (!app) return std::nullopt;
        return dispatch_command(app, call);
    };
    handlers.setup = [weak, attach_desktop]() -> std::optional<std::string> {
        auto app = weak.lock();
        if (!app) return std::nullopt;
        if (attach_desktop) attach_desktop(*app);
        install_hotkey_handler(app);
        return setup_app(app);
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
    end_process(app, app->shell->run(std::move(context)));
}

void end_process(const AppHandle& app, int code) {
    if (app->tray) app->tray->remove(kTrayIconId);
    std::fflush(nullptr);
    std::_Exit(code);
}

StartupSteps default_startup_steps() {
    StartupSteps steps;
    steps.spawn = [](const char*, std::function<void()> body) {
        return spawn_detached(std::move(body), kWorkerStackSize);
    };
    steps.apply_pending_update = apply_pending_update;
    steps.create_tray_icon = create_tray_icon;
    steps.promote_tray_later = promote_tray_later;
    steps.register_hotkeys = [](const AppHandle& app) { register_hotkeys(app); };
    steps.set_tray_idle = [](const AppHandle& app) { set_tray_status(app, TrayStatus::idle()); };
    steps.load_session = load_session;
    steps.refresh_account_at_start = refresh_account_at_start;
    steps.run_update_scheduler = run_update_scheduler;
    steps.rescan_providers = rescan_providers;
    steps.spawn_open_wizard = spawn_open_wizard;
    steps.apply_start_at_login = apply_start_at_login;
    steps.announce_startup = announce_startup;
    steps.spawn_feedback_prompt = spawn_feedback_prompt;
    return steps;
}

std::optional<std::string> setup_app(const AppHandle& app) {
    return setup_app(app, default_startup_steps());
}

std::optional<std::string> setup_app(const AppHandle& app, const StartupSteps& steps) {
    const std::string no_thread = "unable to start a thread";
    auto spawn_with_app = [&](const char* name,
                              const std::function<void(const AppHandle&)>& body) {
        return steps.spawn(name, [app, body] { body(app); });
    };

    // 1. Settings: every key present in settings.json goes to AppState; defaults stay otherwise.
    load_settings(app);

    // 2. One running instance.
    if (instance_lock_path(*app)) {
        if (reach_running_instance(*app)) {
            quit_app(app);
            return std::nullopt;
        }
        if (auto running = become_running_instance(*app)) {
            const bool started = steps.spawn("serve_instance_requests", [app, running = *running] {
                serve_instance_requests(app, running.listener, running.token,
                                        [app] { on_handed_over(app); });
            });
            if (!started) return no_thread;
        }
    }

    // 3. A pending update whose installer starts ends this run at once.
    if (steps.apply_pending_update(app)) {
        release_instance_lock(*app);
        quit_app(app);
        return std::nullopt;
    }

    // 4. Old pictures.
    empty_picture_cache(app);

    // 5. Rounded corners need a compositor that draws the transparent page's corners.
    record_corner_radius(*app, app->shell->composited_with_alpha(kMainWindow).value_or(false) ? 8 : 0);

    // 6.-9. The tray icon, its promotion, the hotkeys, the idle status.
    if (auto error = steps.create_tray_icon(app)) return error;
    if (!spawn_with_app("promote_tray_later", steps.promote_tray_later)) return no_thread;
    steps.register_hotkeys(app);
    steps.set_tray_idle(app);

    // 10. The stored session.
    if (steps.load_session(app) &&
        !spawn_with_app("refresh_account_at_start", steps.refresh_account_at_start)) {
        return no_thread;
    }

    // 11.-12. The update scheduler and the scan of the AI tools.
    if (!spawn_with_app("run_update_scheduler", steps.run_update_scheduler)) return no_thread;
    steps.rescan_providers(app);

    // 13.-14. The wizard while the setup is not done; start at login.
    const bool setup_done = app->state.is_setup_done();
    if (!setup_done) steps.spawn_open_wizard(app);
    steps.apply_start_at_login(app);

    // 15. The start-up notice, for a start by hand once set up.
    if (setup_done && !started_at_login(*app) &&
        !spawn_with_app("announce_startup", steps.announce_startup)) {
        return no_thread;
    }

    // 16. The first run's time, or the check for the rating prompt on a later start.
    const std::uint64_t now = unix_now_or_zero(*app->clock);
    const std::uint64_t first_run_at = app->state.first_run_at();
    if (first_run_at == 0) {
        app->state.store_first_run_at(now);
        save_settings(app);
    } else if (app->clock->unix_seconds() >= 0) {
        const std::uint64_t since = now > first_run_at ? now - first_run_at : 0;
        if (since >= kRatingCheckAfter) steps.spawn_feedback_prompt(app);
    }
    return std::nullopt;
}

void quit_app(const AppHandle& app) {
    std::weak_ptr<App> weak = app;
    const bool posted = app->shell->post([weak] {
        if (auto app = weak.lock()) app->shell->request_exit(0);
    });
    if (posted) return;
    // The loop no longer takes requests: clean up what the desktop shows and end now.
    end_process(app, 0);
}

void empty_picture_cache(const AppHandle& app) {
    const auto dir = app->dirs.local_sub("cache");
    if (!dir) return;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // The entry's own status: a link is never followed, so neither it nor its target goes.
        std::error_code status_ec;
        const auto status = it->symlink_status(status_ec);
        if (status_ec || !fs::is_regular_file(status)) continue;
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
    }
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
