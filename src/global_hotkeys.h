#pragma once
// The two bindings as system-wide hotkeys: registering them with the desktop, changing one with
// its checks and roll-back, and what a press does (the answer hotkey starts an answer, the
// switch hotkey selects the next connected AI). Main thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotkey.h"
#include "platform/hotkeys.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

enum class KeyState { Pressed, Released };

// The combination as the desktop grabber takes it: the four modifiers and the key's name.
HotkeyChord hotkey_chord(const Combo& combo);

// Makes `on_hotkey` the handler of every press the grabber reports (once, at start).
void install_hotkey_handler(const AppHandle& app);

// Drops every registration, registers the answer binding, then the switch binding, and stores
// and returns whether each registered.
HotkeyFlags register_hotkeys(const AppHandle& app);
// Drops every registration (while the settings page records a new combination).
void unregister_hotkeys(const AppHandle& app);

// Sets binding "answer" or "switch-model" to a combination. None on success, else the message
// for the page. A combination that does not register is rolled back.
std::optional<std::string> apply_hotkey(const AppHandle& app, std::string_view binding_id, const Combo& combo);

// A registered hotkey was pressed (or released: ignored).
void on_hotkey(const AppHandle& app, const HotkeyChord& pressed, KeyState state);

} // namespace qvn
