/*
 * Drives the tray icon: its menu, its handlers, and the status shown in its picture and tooltip.
 * Each `set_tray_status` call takes a new generation from `TrayController`, then posts main-thread
 * jobs that act only while that generation is still the newest. Busy starts a detached animation
 * thread, and Done and Error start a thread that returns the icon to idle. Both threads re-check
 * the generation before posting and again inside the posted job. Menu entries carry ids such as
 * "mode:<id>" and "model:<id>", which `on_tray_menu_event` splits back apart.
 */
#include "tray.h"

#include <utility>

#include "account.h"
#include "answer_mode.h"
#include "app.h"
#include "fatal.h"
#include "icons.h"
#include "platform/thread.h"
#include "sealed.h"
#include "state.h"
#include "window.h"

namespace qvn {
namespace {

// 256 << 10 is 262144 bytes, the stack size for each timer thread.
constexpr std::size_t kTimerStackSize = 256u << 10;

std::string tooltip(std::string_view status) {
    return "QVN | " + std::string(status);
}

// Runs the job now on the main thread, else hands it to the main thread (dropped once the
// event loop has ended). False when it was dropped.
bool on_main_thread(const AppHandle& app, std::function<void()> job) {
    // With no shell the job runs on the calling thread, whatever thread that is.
    if (!app->shell || app->shell->on_main_thread()) {
        job();
        return true;
    }
    return app->shell->post(std::move(job));
}

// `set_tray_icon`: decodes the PNG and sets it when it decodes, then the tooltip (also when the
// picture did not decode). Main thread; nothing without the icon.
void show_on_icon(App& app, std::span<const std::uint8_t> png, const std::optional<std::string>& tip) {
    // A picture that fails to decode keeps the previous one; `std::nullopt` for the tooltip keeps
    // the current tooltip.
    if (!app.tray || !app.tray->exists(kTrayIconId)) {
        return;
    }
    if (auto image = decode_png_rgba(png)) {
        app.tray->set_image(kTrayIconId, *image);
    }
    if (tip) {
        app.tray->set_tooltip(kTrayIconId, *tip);
    }
}

// A thread that cannot be started goes to `fatal_stop` instead of being skipped.
void start_timer(std::function<void()> body) {
    if (!spawn_detached(std::move(body), kTimerStackSize)) {
        fatal_stop("QVN could not start a thread.");
    }
}

// Frames 1, 2, ... 11, 0, 1, ... every `busy_frame` until a newer status; frame 0 is already shown.
void animate_tray(const AppHandle& app, std::uint64_t generation) {
    int frame = 0;
    for (;;) {
        app->sleeper->sleep_for(app->limits.tray.busy_frame);
        // The thread-side check ends the loop once a newer status exists. The same check inside
        // the job covers a status that arrives between the post and the run.
        if (app->tray_controller.generation() != generation) {
            return;
        }
        frame = (frame + 1) % kBusyFrameCount;
        const bool posted = on_main_thread(app, [app, generation, frame] {
            if (app->tray_controller.generation() == generation) {
                show_on_icon(*app, busy_frame_png(frame), std::nullopt);
            }
        });
        // A dropped post means the event loop is over; without this return the thread would loop
        // forever.
        if (!posted) {
            return;
        }
    }
}

// Back to the idle picture and tooltip after `back_to_idle`, unless a newer status came.
void restore_tray_icon(const AppHandle& app, std::uint64_t generation) {
    app->sleeper->sleep_for(app->limits.tray.back_to_idle);
    if (app->tray_controller.generation() != generation) {
        return;
    }
    on_main_thread(app, [app, generation] {
        // `settle_idle` sets the idle flag under the same lock as `begin_status`, so a status
        // begun meanwhile is never marked idle.
        if (app->tray_controller.settle_idle(generation)) {
            show_on_icon(*app, tray_picture_png(TrayPicture::Idle), tray_status_text(app));
        }
    });
}

TrayMenuItem item(std::string id, std::string text, bool enabled = true) {
    TrayMenuItem entry;
    entry.kind = TrayMenuItem::Kind::Item;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.enabled = enabled;
    return entry;
}

TrayMenuItem check(std::string id, std::string text, bool checked) {
    TrayMenuItem entry = item(std::move(id), std::move(text));
    entry.kind = TrayMenuItem::Kind::Check;
    entry.checked = checked;
    return entry;
}

TrayMenuItem separator() {
    TrayMenuItem entry;
    entry.kind = TrayMenuItem::Kind::Separator;
    return entry;
}

TrayMenuItem submenu(std::string text, std::vector<TrayMenuItem> children) {
    TrayMenuItem entry;
    entry.kind = TrayMenuItem::Kind::Submenu;
    entry.text = std::move(text);
    entry.children = std::move(children);
    return entry;
}

std::string menu_label(AnswerMode mode) {
    switch (mode) {
    case AnswerMode::LetterOnly: return "Letter Only";
    case AnswerMode::Choice: return "Choice";
    case AnswerMode::Short: return "Short Explanation";
    case AnswerMode::Detailed: return "Detailed";
    }
    // Reached only for a value outside the four cases; the entry then has an empty label.
    return "";
}

} // namespace

// Generation and idle change under one lock so `settle_idle` can't run between them. The first
// status gets generation 1 because the counter starts at 0.
std::uint64_t TrayController::begin_status(bool idle) {
    std::lock_guard lock(mu_);
    const std::uint64_t next = generation_.load() + 1;
    generation_.store(next);
    idle_.store(idle);
    return next;
}

bool TrayController::settle_idle(std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation_.load() != generation) {
        return false;
    }
    idle_.store(true);
    return true;
}

TrayMenu build_tray_menu(const AppHandle& app) {
    const AnswerMode current = app->state.current_answer_mode();
    std::vector<TrayMenuItem> modes;
    for (AnswerMode mode : kAnswerModes) {
        // Ids take the form "mode:" plus the mode id, which `on_tray_menu_event` reads back with
        // `substr(5)`.
        modes.push_back(check("mode:" + std::string(answer_mode_id(mode)), menu_label(mode), mode == current));
    }

    // The tick follows the selected AI only while it is one of the connected AIs.
    const auto selected = app->state.selected_ai_label();
    std::vector<TrayMenuItem> ais;
    for (const auto& ai : app->state.connected_ais()) {
        ais.push_back(check("model:" + ai.id, ai.label, selected && selected->id == ai.id));
    }
    if (ais.empty()) {
        // The placeholder id "models:none" has 's' where "model:" has its colon, so it never
        // matches the model branch; it is also disabled.
        ais.push_back(item("models:none", "No models connected", false));
    }

    return {
        item("settings", "\u2699\uFE0F  Settings"),
        separator(),
        submenu("\U0001F504  Answer Mode", std::move(modes)),
        submenu("\U0001F916  Answering AI", std::move(ais)),
        separator(),
        item("history", "\U0001F4DC  History", false),
        separator(),
        item("quit", "\u274C  Quit"),
    };
}

std::optional<std::string> create_tray_icon(const AppHandle& app) {
    if (!app->tray) {
        return std::nullopt;  // an App without a tray backend has no icon
    }
    // The handlers hold only a weak pointer, so the tray backend, which the App owns, does not
    // keep the App alive; events after the App is gone do nothing.
    std::weak_ptr<App> weak = app;
    TrayHandlers handlers;
    handlers.on_activate = [weak] {
        if (auto app = weak.lock()) on_tray_icon_event(app);
    };
    handlers.on_menu_item = [weak](const std::string& id) {
        if (auto app = weak.lock()) on_tray_menu_event(app, id);
    };
    return app->tray->create(kTrayIconId, decode_png_rgba(tray_picture_png(TrayPicture::Idle)), build_tray_menu(app),
                             std::move(handlers));
}

void rebuild_tray_menu(const AppHandle& app) {
    on_main_thread(app, [app] {
        if (app->tray && app->tray->exists(kTrayIconId)) {
            app->tray->set_menu(kTrayIconId, build_tray_menu(app));  // an error keeps the old menu
        }
    });
}

void refresh_tray(const AppHandle& app) {
    rebuild_tray_menu(app);
    on_main_thread(app, [app] {
        // Only while idle, so a busy, done or error tooltip is not replaced by the idle text.
        if (app->tray_controller.idle() && app->tray && app->tray->exists(kTrayIconId)) {
            app->tray->set_tooltip(kTrayIconId, tray_status_text(app));
        }
    });
}

std::string tray_status_text(const AppHandle& app) {
    // The checks run in priority order: a missing hotkey outranks signing in, and signing in
    // outranks the last answer.
    if (!app->state.hotkeys_registered().answer) {
        return tooltip("Hotkey unavailable \u2014 open Settings");
    }
    if (backend_config(app->sealed) && !signed_in_user_id(app)) {
        return tooltip("Sign in to start answering");
    }
    if (auto answer = app->state.tray_answer()) {
        return tooltip("Last answer: " + *answer);
    }
    return tooltip("Ready");
}

void set_tray_status(const AppHandle& app, TrayStatus status) {
    // Taking the generation first makes every earlier animation or return-to-idle job see a newer
    // status and stop.
    const std::uint64_t generation = app->tray_controller.begin_status(status.kind == TrayStatus::Kind::Idle);
    const bool animated = app->tray != nullptr;
    switch (status.kind) {
    case TrayStatus::Kind::Idle:
        on_main_thread(app, [app, generation] {
            if (app->tray_controller.generation() == generation) {
                show_on_icon(*app, tray_picture_png(TrayPicture::Idle), tray_status_text(app));
            }
        });
        break;
    case TrayStatus::Kind::Busy:
        on_main_thread(app, [app, generation] {
            if (app->tray_controller.generation() == generation) {
                show_on_icon(*app, busy_frame_png(0), tooltip("Processing..."));
            }
        });
        spawn_tray_promotion();
        // Without a tray there is nothing to animate.
        if (animated) {
            start_timer([app, generation] { animate_tray(app, generation); });
        }
        break;
    case TrayStatus::Kind::Done: {
        // Stored before the timer starts, so the idle tooltip shown after the return reads "Last
        // answer: …".
        app->state.store_tray_answer(status.text);
        std::string tip = tooltip("Last answer: " + status.text);
        on_main_thread(app, [app, generation, tip = std::move(tip)] {
            if (app->tray_controller.generation() == generation) {
                show_on_icon(*app, tray_picture_png(TrayPicture::Done), tip);
            }
        });
        start_timer([app, generation] { restore_tray_icon(app, generation); });
        break;
    }
    case TrayStatus::Kind::Error:
        on_main_thread(app, [app, generation] {
            if (app->tray_controller.generation() == generation) {
                show_on_icon(*app, tray_picture_png(TrayPicture::Error), tooltip("Error"));
            }
        });
        start_timer([app, generation] { restore_tray_icon(app, generation); });
        break;
    }
}

// Takes no generation, so a later status job can replace what this shows.
void set_tray_icon(const AppHandle& app, std::span<const std::uint8_t> png, std::string tip) {
    // The bytes are copied: a job posted to the main thread may outlive the caller's buffer.
    on_main_thread(app, [app, bytes = std::vector<std::uint8_t>(png.begin(), png.end()), tip = std::move(tip)] {
        show_on_icon(*app, bytes, tip);
    });
}

void on_tray_icon_event(const AppHandle& app) {
    show_main(app);
}

void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
    if (item_id == "quit") {
        // The orderly exit with code 0; the run-event handler lets an exit with a code through.
        if (app->shell) app->shell->request_exit(0);
    } else if (item_id == "settings") {
        show_main(app);
    } else if (item_id.starts_with("mode:")) {
        // An unknown mode id saves nothing and leaves the menu as it is.
        if (auto mode = answer_mode_from_id(std::string_view(item_id).substr(5))) {
            app->state.store_answer_mode(*mode);
            save_settings(app);
            rebuild_tray_menu(app);
        }
    } else if (item_id.starts_with("model:")) {
        // Saved and rebuilt also when no connected AI has that id.
        app->state.select_ready_model(std::string_view(item_id).substr(6));
        save_settings(app);
        rebuild_tray_menu(app);
    }
    // "history", "models:none" and anything else: nothing.
}

void promote_tray_later(const AppHandle& app) {
    app->sleeper->sleep_for(app->limits.tray.promotion_delay);
    spawn_tray_promotion();
}

void spawn_tray_promotion() {
    // Nothing to move on Linux, so no thread is started for it.
    promote_tray_icon();
}

void promote_tray_icon() {}

} // namespace qvn
