#include "window.h"

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "app_context.h"
#include "global_hotkeys.h"
#include "notification.h"
#include "setup.h"
#include "setup/snapshot.h"
#include "tray.h"
#include "platform/thread.h"

namespace qvn {

namespace {

// Short helper threads (repaints, fall-back shows) need little stack.
constexpr std::size_t kHelperStack = 256u << 10;

bool is_known_label(const std::string& label) {
    return label == kMainWindow || label == kDetailsWindow || label == kWizardWindow ||
           label == kPromptWindow;
}

// Runs `step` on the main thread and waits until it has run. False when the loop takes no more
// work, or ended before the step ran.
bool run_on_main_and_wait(Shell& shell, std::function<void()> step) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    if (!shell.post([ran = std::move(ran), step = std::move(step)] {
            step();
            ran->set_value();
        })) {
        return false;
    }
    try {
        done.get();
        return true;
    } catch (const std::future_error&) {
        return false;  // the step was dropped unrun
    }
}

// Each step runs on the main thread, where a page's own size request (fit_details) runs too, so
// none falls between a step's reading and its resizing. The pixel is given back only while the
// window still has the size the nudge gave it: a size the page asked for meanwhile stays.
void repaint_nudge(const AppHandle& app, const std::string& label) {
    auto& shell = *app->shell;
    app->sleeper->sleep_for(app->limits.window.repaint_delay);
    std::optional<PhysicalSize> read;
    std::optional<PhysicalSize> nudged;
    const bool grown = run_on_main_and_wait(shell, [&] {
        if (shell.is_minimized(label).value_or(false)) return;
        read = shell.inner_size(label);
        if (!read) return;
        const PhysicalSize taller{read->width, read->height + 1};
        if (shell.set_inner_size(label, taller)) nudged = taller;
    });
    if (!grown || !nudged) return;
    app->sleeper->sleep_for(app->limits.window.repaint_hold);
    run_on_main_and_wait(shell, [&] {
        const auto now = shell.inner_size(label);
        if (now && now->width == nudged->width && now->height == nudged->height) {
            shell.set_inner_size(label, *read);
        }
    });
}

} // namespace

void show_main(const AppHandle& app) {
    auto& shell = *app->shell;
    if (!shell.window_exists(kMainWindow)) return;
    shell.unminimize(kMainWindow);
    shell.show(kMainWindow);
    shell.set_focus(kMainWindow);
    first_show_repaint(app, kMainWindow);
}

void navigate_main(const AppHandle& app, const std::string& section) {
    show_main(app);
    if (app->shell->window_exists(kMainWindow)) app->shell->emit("qvn://navigate", section);
}

void on_toast_open_page(const AppHandle& app, const std::string& section) {
    navigate_main(app, section);
}

void reveal_details(const AppHandle& app) {
    auto& shell = *app->shell;
    shell.show(kDetailsWindow);
    shell.set_focus(kDetailsWindow);
    first_show_repaint(app, kDetailsWindow);
    auto& mem = app->windows;
    std::lock_guard lock(mem.details_mu);
    if (!mem.details_shown_at) mem.details_shown_at = app->clock->now();
}

void open_details(const AppHandle& app) {
    if (!app->state.last_answer_text()) return;
    auto& shell = *app->shell;
    if (shell.window_exists(kDetailsWindow)) {
        shell.emit_to(kDetailsWindow, "qvn://detail", nullptr);
        reveal_details(app);
        return;
    }
    {
        auto& mem = app->windows;
        std::lock_guard lock(mem.details_mu);
        mem.details_shown_at.reset();
    }
    // The page shows the window once it has laid out its content; a failed creation is ignored.
    shell.create_window(details_window_config(), deferred_show(app, DeferredShow::Details));
}

Shell::PageLoadHandler deferred_show(const AppHandle& app, DeferredShow variant) {
    std::weak_ptr<App> weak = app;
    return [weak, variant](const std::string& label, WindowEventKind) {
        auto app = weak.lock();
        if (!app) return;
        spawn_detached(
            [app, label, variant] {
                app->sleeper->sleep_for(app->limits.window.deferred_show);
                auto& shell = *app->shell;
                const auto visible = shell.is_visible(label);
                if (!visible || *visible) return;
                switch (variant) {
                case DeferredShow::Wizard:
                    shell.show(label);
                    shell.set_focus(label);
                    break;
                case DeferredShow::Details:
                    reveal_details(app);
                    break;
                case DeferredShow::Prompt:
                    shell.show(label);
                    break;
                }
            },
            kHelperStack);
    };
}

void first_show_repaint(const AppHandle& app, const std::string& label) {
    if (!is_known_label(label)) return;
    {
        auto& mem = app->windows;
        std::lock_guard lock(mem.first_shown_mu);
        if (!mem.first_shown.insert(label).second) return;
    }
    spawn_detached([app, label] { repaint_nudge(app, label); }, kHelperStack);
}

void forget_first_show(const AppHandle& app, const std::string& label) {
    auto& mem = app->windows;
    std::lock_guard lock(mem.first_shown_mu);
    mem.first_shown.erase(label);
}

bool any_window_visible(const AppHandle& app, std::span<const std::string_view> labels) {
    auto& shell = *app->shell;
    for (const auto label : labels) {
        const std::string name(label);
        const auto visible = shell.is_visible(name);
        if (!visible || !*visible) continue;
        const auto minimized = shell.is_minimized(name);
        if (minimized && *minimized) continue;
        return true;
    }
    return false;
}

bool any_window_visible(const AppHandle& app) {
    static constexpr std::array<std::string_view, 4> kAll{kMainWindow, kWizardWindow,
                                                           kDetailsWindow, kPromptWindow};
    return any_window_visible(app, kAll);
}

namespace {

// Forgets a capture left on by the window's page; true when there was one.
bool take_hotkey_capture(const AppHandle& app, const std::string& label) {
    auto& mem = app->windows;
    std::lock_guard lock(mem.capture_mu);
    return mem.capturing_hotkeys.erase(label) != 0;
}

void on_details_focus_lost(const AppHandle& app) {
    std::optional<MonoTime> shown_at;
    {
        auto& mem = app->windows;
        std::lock_guard lock(mem.details_mu);
        shown_at = mem.details_shown_at;
    }
    if (!shown_at) return;
    if (app->clock->now() - *shown_at < app->limits.window.details_grace) return;
    // A close request, not a hide: the window is made again for the next answer. Posted, so
    // the close does not run inside the focus handler.
    std::weak_ptr<App> weak = app;
    app->shell->post([weak] {
        if (auto app = weak.lock()) app->shell->close(kDetailsWindow);
    });
}

} // namespace

void on_window_event(const AppHandle& app, const std::string& label, WindowEvent& event) {
    const auto kind = event.kind;
    if (kind == WindowEventKind::Destroyed && label != kMainWindow &&
        take_hotkey_capture(app, label)) {
        register_hotkeys(app);
    }

    if (label == kWizardWindow) {
        if (kind == WindowEventKind::CloseRequested) {
            complete_setup(app);
            announce_ready(app);
            // A hotkey picker abandoned in the wizard must not leave both hotkeys dead.
            take_hotkey_capture(app, label);
            register_hotkeys(app);
        } else if (kind == WindowEventKind::Destroyed) {
            forget_first_show(app, label);
        }
        return;
    }
    if (label == kPromptWindow) {
        if (kind == WindowEventKind::Destroyed) forget_first_show(app, label);
        return;
    }
    if (label == kDetailsWindow) {
        if (kind == WindowEventKind::FocusLost) {
            on_details_focus_lost(app);
        } else if (kind == WindowEventKind::Destroyed) {
            {
                auto& mem = app->windows;
                std::lock_guard lock(mem.details_mu);
                mem.details_shown_at.reset();
            }
            forget_first_show(app, label);
        }
        return;
    }
    // `main` (and any other window): closing only hides it, so the program stays in the tray;
    // registering again ends a hotkey recording its page may have left open.
    if (kind == WindowEventKind::CloseRequested) {
        event.prevent_close();
        app->shell->hide(label);
        take_hotkey_capture(app, label);
        register_hotkeys(app);
    }
}

void note_hotkey_capture(const AppHandle& app, const std::string& label, bool active) {
    auto& mem = app->windows;
    std::lock_guard lock(mem.capture_mu);
    if (active) mem.capturing_hotkeys.insert(label);
    else mem.capturing_hotkeys.erase(label);
}

bool complete_setup(const AppHandle& app) {
    auto& state = app->state;
    if (state.is_setup_done()) return false;
    const auto connected = state.connected_ais();
    if (!connected.empty()) {
        state.select_ready_model(connected.front().id);
        rebuild_tray_menu(app);
        emit_providers(app);
    }
    state.store_setup_done(true);
    save_settings(app);
    app->setup.ready_notice_owed.store(true);
    return true;
}

void announce_ready(const AppHandle& app) {
    if (!app->setup.ready_notice_owed.exchange(false)) return;
    const auto keys = hotkey_display_text(app->state.hotkey_bindings().answer, "+");
    notify(app, ToastRequest::plain("Ready. Press " + keys + " over any question."));
}

} // namespace qvn
