#pragma once
// Key combinations of the two global hotkeys: the supported key names (web `code` naming), how a
// combination is read from JSON and checked, how it is shown to the user, the two bindings with
// their defaults, and the hotkey list that the settings page shows. Registering the bindings with
// the desktop lives beside this module and uses `key_code_name` to find each key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// A key is held as its position in kKeyNames, in one byte.
using KeyIndex = std::uint8_t;

inline constexpr std::size_t kKeyCount = 215;

// The supported key names, in their fixed order (the order defines each key's index).
inline constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Equal", "IntlBackslash", "IntlRo", "IntlYen",
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Minus", "Period", "Quote", "Semicolon", "Slash",
    "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu", "ControlLeft", "ControlRight", "Enter",
    "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab",
    "Convert", "KanaMode", "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert",
    "Delete", "End", "Help", "Home", "Insert", "PageDown", "PageUp",
    "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
    "NumLock",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9",
    "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma", "NumpadDecimal",
    "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd", "NumpadMemoryClear",
    "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply", "NumpadParenLeft",
    "NumpadParenRight", "NumpadStar", "NumpadSubtract",
    "Escape", "Fn", "FnLock", "PrintScreen", "ScrollLock", "Pause",
    "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh", "BrowserSearch",
    "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail", "MediaPlayPause", "MediaSelect",
    "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power", "Sleep",
    "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "WakeUp",
    "Hyper", "Super", "Turbo", "Abort", "Resume", "Suspend",
    "Again", "Copy", "Cut", "Find", "Open", "Paste", "Props", "Select", "Undo",
    "Hiragana", "Katakana", "Unidentified",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16",
    "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24", "F25", "F26", "F27", "F28", "F29", "F30", "F31",
    "F32", "F33", "F34", "F35",
    "BrightnessDown", "BrightnessUp", "DisplayToggleIntExt", "KeyboardLayoutSelect", "LaunchAssistant",
    "LaunchControlPanel", "LaunchScreenSaver", "MailForward", "MailReply", "MailSend", "MediaFastForward",
    "MediaPause", "MediaPlay", "MediaRecord", "MediaRewind", "MicrophoneMuteToggle", "PrivacyScreenToggle",
    "SelectTask", "ShowAllWindows", "ZoomToggle",
};

// Older names that are still read (from older settings files and browsers) and stand for a key
// of the list; they are never written.
struct KeyAlias {
    std::string_view old_name;
    std::string_view name;
};
inline constexpr std::array<KeyAlias, 6> kKeyAliases = {{
    {"OSLeft", "MetaLeft"},
    {"OSRight", "MetaRight"},
    {"VolumeDown", "AudioVolumeDown"},
    {"VolumeMute", "AudioVolumeMute"},
    {"VolumeUp", "AudioVolumeUp"},
    {"LaunchMediaPlayer", "MediaSelect"},
}};

// The key with this name (exact, case counts) or older name, or none.
constexpr std::optional<KeyIndex> key_index(std::string_view name) {
    for (const auto& alias : kKeyAliases) {
        if (alias.old_name == name) name = alias.name;
    }
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        if (kKeyNames[i] == name) return static_cast<KeyIndex>(i);
    }
    return std::nullopt;
}

// The canonical name of a key; an index out of range gives "Unidentified".
constexpr std::string_view key_code_name(KeyIndex key) {
    return key < kKeyNames.size() ? kKeyNames[key] : std::string_view("Unidentified");
}

// Keys that only modify others and cannot be the key of a combination.
bool is_modifier_key(KeyIndex key);

// Four modifier flags (Ctrl, Alt, Shift, Win) and one key.
struct Combo {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false; // the Win (Super) key
    KeyIndex key = 0;
    friend bool operator==(const Combo&, const Combo&) = default;
};

// Why a combination was refused; each has one message for the user.
enum class ComboError : std::uint8_t {
    UnsupportedKey, // "That key is not supported."
    OnlyModifiers,  // "Add a normal key, not just modifiers."
    NeedsModifier,  // "Hold Ctrl, Alt or Win as well."
    Malformed,      // the JSON value is not a combination object at all
};
std::string combo_error_message(ComboError error);

// A combination, or the reason there is none.
struct ComboResult {
    std::optional<Combo> combo;
    ComboError error = ComboError::Malformed; // meaningful only without a combo
    bool ok() const { return combo.has_value(); }
};

// The modifier checks of a combination, in their order; none when it can be used.
std::optional<ComboError> check_combo_modifiers(const Combo& combo);

// A combination from its four flags and a key name, checked in order: the name, then the
// modifiers.
ComboResult key_from_code(bool ctrl, bool alt, bool shift, bool meta, std::string_view code);

// Reads the JSON form {ctrl, alt, shift, meta, code}: `code` is required, each flag false when
// absent, unknown keys skipped; a value of the wrong type is Malformed. (A key given twice is
// refused earlier, by the parser: see json_util.h.)
ComboResult read_combo_input(const nlohmann::json& value);

// The JSON form with the keys in the order ctrl, alt, shift, meta, code (the canonical name).
nlohmann::ordered_json combo_input_json(const Combo& combo);

// The display labels: the set modifiers ("Ctrl", "Alt", "Shift", "Win"), then the key's label.
std::vector<std::string> hotkey_display(const Combo& combo);

// The display labels joined with a separator (" + " in notices, "+" in the ready notice).
std::string hotkey_display_text(const Combo& combo, std::string_view separator);

// The two bindings as stored in the settings.
struct Bindings {
    Combo answer;
    Combo switch_model; // settings key `switchModel`, binding id "switch-model"
    friend bool operator==(const Bindings&, const Bindings&) = default;
};

inline constexpr std::string_view kAnswerBindingId = "answer";
inline constexpr std::string_view kSwitchBindingId = "switch-model";

// Ctrl+Enter and Ctrl+KeyM.
constexpr Bindings default_bindings() {
    Bindings b;
    b.answer.ctrl = true;
    b.answer.key = *key_index("Enter");
    b.switch_model.ctrl = true;
    b.switch_model.key = *key_index("KeyM");
    return b;
}

// Whether each binding is registered with the desktop (outcome of the last registration).
struct HotkeyFlags {
    bool answer = false;
    bool switch_model = false;
    friend bool operator==(const HotkeyFlags&, const HotkeyFlags&) = default;
};

// One row of the hotkey list that the settings page shows.
struct HotkeyEntry {
    std::string id;
    std::string label;
    std::string hint;
    std::vector<std::string> keys; // hotkey_display of the combination
    Combo combo;
    bool registered = false;
    bool is_default = false;
};

std::vector<HotkeyEntry> hotkey_list(const Bindings& bindings, HotkeyFlags registered);
std::vector<HotkeyEntry> hotkey_list(const AppHandle& app);

// Compact JSON array; each object's keys in the order id, label, hint, keys, combo, registered,
// isDefault.
std::string hotkeys_json(const std::vector<HotkeyEntry>& list);

} // namespace qvn
