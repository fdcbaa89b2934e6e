/*
 * Turns the two stored bindings into system-wide hotkeys and decides what a press does.
 * `install_hotkey_handler` routes the grabber's presses to `on_hotkey`, which compares the pressed
 * chord with each binding's chord and either starts an answer or switches the AI.
 * `register_hotkeys` always drops every grab, then registers both bindings and records in state
 * which succeeded. `apply_hotkey` checks a new combination, stores it, registers again, and on
 * failure restores the old bindings and registers those.
 */
#include "global_hotkeys.h"

#include <array>

#include "answer_worker.h"
#include "app.h"
#include "fatal.h"
#include "notification.h"
#include "platform/thread.h"
#include "state.h"
#include "tray.h"
#include "window.h"

namespace qvn {
namespace {

constexpr const char* kHeldElsewhere = "Another app is already using that combination.";

// False both when there is no grabber and when the grab reports anything other than Registered.
bool registered(const AppHandle& app, const Combo& combo) {
    return app->hotkeys && app->hotkeys->register_hotkey(hotkey_chord(combo)) == HotkeyRegistration::Registered;
}

// The setup wizard is open, shown and not minimised (a failed visibility query counts as not
// shown, a failed minimised query as not minimised).
bool wizard_in_view(const AppHandle& app) {
    static constexpr std::array<std::string_view, 1> kWizard{kWizardWindow};
    return app->shell && any_window_visible(app, kWizard);
}

// With no connected AI, the tray shows an error and the settings stay unchanged; otherwise the new
// choice is saved and the tray menu rebuilt to show it.
void switch_ai(const AppHandle& app) {
    const auto next = app->state.select_next_ai();
    if (!next) {
        set_tray_status(app, TrayStatus::error());
        notify(app, ToastRequest::plain("No AI connected yet. Open Settings to set one up."));
        return;
    }
    save_settings(app);
    rebuild_tray_menu(app);
    notify(app, ToastRequest::plain("Switched to " + next->label));
}

void answer(const AppHandle& app) {
    // Before setup is done, a press while the wizard is in view nudges the wizard instead of
    // answering; with the wizard out of view the answer still goes ahead.
    if (!app->state.is_setup_done() && wizard_in_view(app)) {
        app->shell->emit_to(kWizardWindow, "qvn://nudge", nullptr);
        notify(app, ToastRequest::plain("Let's complete the setup first!"));
        return;
    }
    if (!app->state.try_begin_answer()) {
        return;  // an answer is running: the press is ignored
    }
    set_tray_status(app, TrayStatus::busy());
    // A worker set on the app takes the place of `run_answer_worker`; either one runs on its own
    // detached thread with `kWorkerStackSize`, and failing to start that thread stops the program.
    auto body = app->answer_worker ? app->answer_worker : std::function<void(const AppHandle&)>(run_answer_worker);
    if (!spawn_detached([app, body] { body(app); }, kWorkerStackSize)) {
        fatal_stop("QVN could not start the answer.");
    }
}

} // namespace

HotkeyChord hotkey_chord(const Combo& combo) {
    return HotkeyChord{combo.ctrl, combo.alt, combo.shift, combo.meta, std::string(key_code_name(combo.key))};
}

void install_hotkey_handler(const AppHandle& app) {
    if (!app->hotkeys) {
        return;
    }
    // A weak reference, so the handler the grabber holds does not keep the App alive; presses that
    // arrive after the App is gone are dropped.
    std::weak_ptr<App> weak = app;
    app->hotkeys->set_press_handler([weak](const HotkeyChord& chord) {
        if (auto app = weak.lock()) on_hotkey(app, chord, KeyState::Pressed);
    });
}

HotkeyFlags register_hotkeys(const AppHandle& app) {
    // Unregistering first means a combination that is no longer bound loses its grab.
    unregister_hotkeys(app);
    const Bindings bindings = app->state.hotkey_bindings();
    HotkeyFlags flags;
    flags.answer = registered(app, bindings.answer);
    flags.switch_model = registered(app, bindings.switch_model);
    app->state.store_hotkeys_registered(flags);
    return flags;
}

void unregister_hotkeys(const AppHandle& app) {
    if (app->hotkeys) {
        app->hotkeys->unregister_all();
    }
}

// The checks run in order: modifiers, binding id, a clash with the other binding, then an
// unchanged combination, before anything is stored.
std::optional<std::string> apply_hotkey(const AppHandle& app, std::string_view binding_id, const Combo& combo) {
    if (auto error = check_combo_modifiers(combo)) {
        return combo_error_message(*error);
    }
    const Bindings old = app->state.hotkey_bindings();
    const bool answer = binding_id == kAnswerBindingId;
    if (!answer && binding_id != kSwitchBindingId) {
        return "Unknown hotkey.";
    }
    const Combo& other = answer ? old.switch_model : old.answer;
    const Combo& current = answer ? old.answer : old.switch_model;
    if (combo == other) {
        return "QVN's other hotkey already uses that combination.";
    }
    const auto target_registered = [&](HotkeyFlags flags) { return answer ? flags.answer : flags.switch_model; };
    if (combo == current) {
        if (target_registered(app->state.hotkeys_registered())) {
            return std::nullopt;
        }
        // The same combination that did not register before: try it again rather than report a
        // success that changed nothing.
        if (!target_registered(register_hotkeys(app))) {
            return kHeldElsewhere;
        }
        set_tray_status(app, TrayStatus::idle());
        return std::nullopt;
    }
    // The new binding is stored before registering, because `register_hotkeys` reads the bindings
    // from state.
    Bindings next = old;
    (answer ? next.answer : next.switch_model) = combo;
    app->state.store_hotkey_bindings(next);
    if (target_registered(register_hotkeys(app))) {
        save_settings(app);
        set_tray_status(app, TrayStatus::idle());
        return std::nullopt;
    }
    // Roll-back: restoring the old bindings and registering again gives back the old grabs and
    // flags; settings are saved only on success.
    app->state.store_hotkey_bindings(old);
    register_hotkeys(app);
    return kHeldElsewhere;
}

// The answer binding is checked first; a chord that matches neither binding does nothing.
void on_hotkey(const AppHandle& app, const HotkeyChord& pressed, KeyState state) {
    if (state != KeyState::Pressed) {
        return;
    }
    const Bindings bindings = app->state.hotkey_bindings();
    if (pressed == hotkey_chord(bindings.answer)) {
        answer(app);
    } else if (pressed == hotkey_chord(bindings.switch_model)) {
        switch_ai(app);
    }
}

} // namespace qvn
