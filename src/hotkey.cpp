/*
 * Describes key combinations as the settings page sees them. A combination from the page passes
 * through `read_combo_input`, `key_from_code` and `check_combo_modifiers` to become a `Combo`, and
 * `combo_input_json` writes it back in the same shape. `hotkey_display` and `key_label` turn a
 * combination into short labels. `hotkey_list` builds the two rows (answer, then switch), each
 * marked registered and default, and `hotkeys_json` serialises them for the page.
 */
#include "hotkey.h"

#include <nlohmann/json.hpp>

#include "app.h"

namespace qvn {

namespace {

// Code names that cannot be a combination's main key; this covers the lock keys and Fn as well as
// the four modifiers.
constexpr std::array<std::string_view, 13> kModifierKeyNames = {
    "AltLeft",  "AltRight",  "CapsLock",  "ControlLeft", "ControlRight", "MetaLeft",  "MetaRight",
    "ShiftLeft", "ShiftRight", "NumLock", "Fn",          "FnLock",       "ScrollLock",
};

struct FixedLabel {
    std::string_view name;
    std::string_view label;
};

// Short labels for keys whose code names are long or are not the character they type; `key_label`
// checks this table only after the prefix rules.
constexpr std::array<FixedLabel, 20> kFixedLabels = {{
    {"ArrowUp", "\u2191"},
    {"ArrowDown", "\u2193"},
    {"ArrowLeft", "\u2190"},
    {"ArrowRight", "\u2192"},
    {"Backquote", "`"},
    {"Backslash", "\\"},
    {"BracketLeft", "["},
    {"BracketRight", "]"},
    {"Comma", ","},
    {"Equal", "="},
    {"Minus", "-"},
    {"Period", "."},
    {"Quote", "\u2019"},
    {"Semicolon", ";"},
    {"Slash", "/"},
    {"Delete", "Del"},
    {"Insert", "Ins"},
    {"PageDown", "PgDn"},
    {"PageUp", "PgUp"},
    {"Escape", "Esc"},
}};

// Examples: "KeyQ" gives "Q", "Digit5" gives "5", "Numpad7" gives "Num 7", "Slash" gives "/", and
// "F5" is shown as it is. "NumLock" does not start with "Numpad", so it keeps its name.
std::string key_label(std::string_view name) {
    // Only the letter keys KeyA..KeyZ lose their prefix: KeyboardLayoutSelect keeps its name.
    if (name.starts_with("Key") && name.size() == 4) return std::string(name.substr(3));
    if (name.starts_with("Digit")) return std::string(name.substr(5));
    if (name.starts_with("Numpad")) return "Num " + std::string(name.substr(6));
    for (const auto& fixed : kFixedLabels) {
        if (fixed.name == name) return std::string(fixed.label);
    }
    return std::string(name);
}

struct BindingRow {
    std::string_view id;
    std::string_view label;
    std::string_view hint;
};

constexpr BindingRow kAnswerRow = {"answer", "Get answer",
                                   "Reads the window in front of you and answers the question on it."};
constexpr BindingRow kSwitchRow = {"switch-model", "Switch AI", "Switches to the next AI you have connected."};

// A row is marked as default only when its whole combination, modifiers included, equals the
// default one.
HotkeyEntry make_entry(const BindingRow& row, const Combo& combo, const Combo& default_combo, bool registered) {
    return HotkeyEntry{std::string(row.id), std::string(row.label), std::string(row.hint),
                       hotkey_display(combo), combo, registered, combo == default_combo};
}

} // namespace

bool is_modifier_key(KeyIndex key) {
    const auto name = key_code_name(key);
    for (auto modifier : kModifierKeyNames) {
        if (modifier == name) return true;
    }
    return false;
}

// The closing return handles a value outside the listed cases.
std::string combo_error_message(ComboError error) {
    switch (error) {
    case ComboError::UnsupportedKey: return "That key is not supported.";
    case ComboError::OnlyModifiers: return "Add a normal key, not just modifiers.";
    case ComboError::NeedsModifier: return "Hold Ctrl, Alt or Win as well.";
    case ComboError::Malformed: return "That key combination could not be read.";
    }
    return "That key combination could not be read.";
}

// The main-key check comes first, so Ctrl with ControlLeft reports OnlyModifiers. Shift does not
// count as a modifier here, so Shift+A reports NeedsModifier.
std::optional<ComboError> check_combo_modifiers(const Combo& combo) {
    if (is_modifier_key(combo.key)) return ComboError::OnlyModifiers;
    if (!combo.ctrl && !combo.alt && !combo.meta) return ComboError::NeedsModifier;
    return std::nullopt;
}

// An unknown code gives UnsupportedKey. On success the result holds the combination, and its error
// field holds Malformed.
ComboResult key_from_code(bool ctrl, bool alt, bool shift, bool meta, std::string_view code) {
    const auto key = key_index(code);
    if (!key) return {std::nullopt, ComboError::UnsupportedKey};
    const Combo combo{ctrl, alt, shift, meta, *key};
    if (auto error = check_combo_modifiers(combo)) return {std::nullopt, *error};
    return {combo, ComboError::Malformed};
}

// A flag that is missing counts as false, so {"ctrl":true,"code":"KeyK"} gives Ctrl+K. A value
// that is not an object, a flag that is not a boolean, or a code that is missing or not a string
// gives the default result, with no combination.
ComboResult read_combo_input(const nlohmann::json& value) {
    if (!value.is_object()) return {};
    bool flags[4] = {false, false, false, false};
    static constexpr const char* kFlagKeys[4] = {"ctrl", "alt", "shift", "meta"};
    for (int i = 0; i < 4; ++i) {
        const auto it = value.find(kFlagKeys[i]);
        if (it == value.end()) continue;
        if (!it->is_boolean()) return {};
        flags[i] = it->get<bool>();
    }
    const auto code = value.find("code");
    if (code == value.end() || !code->is_string()) return {};
    return key_from_code(flags[0], flags[1], flags[2], flags[3], code->get_ref<const std::string&>());
}

// The same keys that `read_combo_input` accepts, so the page can send this object back as it is.
nlohmann::ordered_json combo_input_json(const Combo& combo) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ctrl"] = combo.ctrl;
    out["alt"] = combo.alt;
    out["shift"] = combo.shift;
    out["meta"] = combo.meta;
    out["code"] = std::string(key_code_name(combo.key));
    return out;
}

// Modifiers always come in the order Ctrl, Alt, Shift, Win, then the key. For example, Ctrl+Shift
// with KeyA gives ["Ctrl","Shift","A"].
std::vector<std::string> hotkey_display(const Combo& combo) {
    std::vector<std::string> labels;
    if (combo.ctrl) labels.emplace_back("Ctrl");
    if (combo.alt) labels.emplace_back("Alt");
    if (combo.shift) labels.emplace_back("Shift");
    if (combo.meta) labels.emplace_back("Win");
    labels.push_back(key_label(key_code_name(combo.key)));
    return labels;
}

// With "+" as the separator, that example becomes "Ctrl+Shift+A".
std::string hotkey_display_text(const Combo& combo, std::string_view separator) {
    std::string text;
    for (const auto& label : hotkey_display(combo)) {
        if (!text.empty()) text += separator;
        text += label;
    }
    return text;
}

// Always two entries, the answer binding first.
std::vector<HotkeyEntry> hotkey_list(const Bindings& bindings, HotkeyFlags registered) {
    const auto defaults = default_bindings();
    return {make_entry(kAnswerRow, bindings.answer, defaults.answer, registered.answer),
            make_entry(kSwitchRow, bindings.switch_model, defaults.switch_model, registered.switch_model)};
}

std::vector<HotkeyEntry> hotkey_list(const AppHandle& app) {
    return hotkey_list(app->state.hotkey_bindings(), app->state.hotkeys_registered());
}

// Compact output; invalid UTF-8 in a string is replaced instead of making the dump throw.
std::string hotkeys_json(const std::vector<HotkeyEntry>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : list) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["id"] = entry.id;
        row["label"] = entry.label;
        row["hint"] = entry.hint;
        row["keys"] = entry.keys;
        row["combo"] = combo_input_json(entry.combo);
        row["registered"] = entry.registered;
        row["isDefault"] = entry.is_default;
        out.push_back(std::move(row));
    }
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace qvn
