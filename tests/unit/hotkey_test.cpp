// The key table, reading and checking combinations, their display labels and the hotkey list.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "app.h"
#include "json_util.h"
#include "support/test_app.h"

namespace qvn {
namespace {

// Builds the expected Combo for a test case: the letters c, a, s and w anywhere in mods set ctrl,
// alt, shift and meta, and any other letter is ignored, so "cs" and "sc" give the same combo. The
// key comes from key_index(code).value(), so only names the table accepts may be passed. Aliases
// work too: combo("csw", "AudioVolumeUp") is what reading {"code":"VolumeUp"} with those flags
// must give.
Combo combo(std::string_view mods, std::string_view code) {
    Combo c;
    c.ctrl = mods.find('c') != std::string_view::npos;
    c.alt = mods.find('a') != std::string_view::npos;
    c.shift = mods.find('s') != std::string_view::npos;
    c.meta = mods.find('w') != std::string_view::npos;
    c.key = key_index(code).value();
    return c;
}

// Checks that the table and the two lookups agree: each name maps to its own position through
// key_index, and key_code_name maps that position back to the name.
TEST(KeyTable, EveryNameRoundTripsThroughItsOneByteIndex) {
    // insert(...).second is false when a name is already present. A repeated name would make
    // key_index return the first position for both copies, so the ASSERT below would fail as well.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        const auto name = kKeyNames[i];
        EXPECT_TRUE(seen.insert(name).second) << name;
        // ASSERT ends the test at the first name whose position is off, so one misplaced name does
        // not produce a failure for every name after it.
        ASSERT_EQ(key_index(name), i) << name;
        EXPECT_EQ(key_code_name(static_cast<KeyIndex>(i)), name);
    }
    // Spot checks of the order around each run of names.
    EXPECT_EQ(key_index("Backquote"), 0);
    EXPECT_EQ(key_index("KeyA"), 19);
    EXPECT_EQ(key_index("Enter"), 57);
    EXPECT_EQ(key_index("Numpad0"), 84);
    EXPECT_EQ(key_index("F1"), 160);
    EXPECT_EQ(key_index("ZoomToggle"), 214);
}

// Each old name must give the same index as its current name. The unknown names show that matching
// is exact: case counts ("enter", "KEYA"), a trailing space counts ("OSLeft "), prefixes alone
// ("Key", "Numpad") do not match, and neither do everyday words ("Win", "Ctrl") or the empty
// string.
TEST(KeyTable, OlderNamesStandForCurrentOnesAndNothingElseMatches) {
    const std::pair<std::string_view, std::string_view> aliases[] = {
        {"OSLeft", "MetaLeft"},         {"OSRight", "MetaRight"},     {"VolumeDown", "AudioVolumeDown"},
        {"VolumeMute", "AudioVolumeMute"}, {"VolumeUp", "AudioVolumeUp"}, {"LaunchMediaPlayer", "MediaSelect"},
    };
    for (const auto& [old_name, name] : aliases) EXPECT_EQ(key_index(old_name), key_index(name)) << old_name;
    for (auto unknown : {"", "enter", "KEYA", "Key", "F36", "Numpad", "Win", "Ctrl", "OSLeft "}) {
        EXPECT_FALSE(key_index(unknown)) << unknown;
    }
}

// The set comparison fixes exactly which keys count as modifiers, not just how many. Lock keys and
// Fn are among them, so a combination made only of, say, CapsLock is refused like one made only of
// Ctrl.
TEST(KeyTable, ThirteenKeysAreModifiers) {
    std::set<std::string_view> modifiers;
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        if (is_modifier_key(static_cast<KeyIndex>(i))) modifiers.insert(kKeyNames[i]);
    }
    EXPECT_EQ(modifiers, (std::set<std::string_view>{"AltLeft", "AltRight", "CapsLock", "ControlLeft",
                                                      "ControlRight", "MetaLeft", "MetaRight", "ShiftLeft",
                                                      "ShiftRight", "NumLock", "Fn", "FnLock", "ScrollLock"}));
}

// key_from_code checks in a fixed order: is the key name known, then is the key more than a
// modifier, then is Ctrl, Alt or Win held. Only the first failing check is reported. For example,
// "" + "Nope" fails the name check before the modifier rule is reached. Shift alone never counts
// as enough ("s" + "KeyA"), and the alias OSLeft is a modifier just as MetaLeft is.
TEST(Combination, ChecksRunInOrderWithTheirMessages) {
    struct Case {
        std::string_view mods;
        std::string_view code;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"c", "KeyM", std::nullopt},
        {"a", "F5", std::nullopt},
        {"w", "Space", std::nullopt},
        {"cs", "Numpad7", std::nullopt},
        {"c", "Keym", "That key is not supported."},
        {"", "Nope", "That key is not supported."},          // the name is checked first
        {"c", "ControlLeft", "Add a normal key, not just modifiers."},
        {"", "ShiftLeft", "Add a normal key, not just modifiers."}, // before the modifier rule
        {"w", "OSLeft", "Add a normal key, not just modifiers."},
        {"s", "KeyA", "Hold Ctrl, Alt or Win as well."},
        {"", "Enter", "Hold Ctrl, Alt or Win as well."},
    };
    for (const auto& c : cases) {
        // Tags every failure in this pass with its case, for example "cs+Numpad7".
        SCOPED_TRACE(std::string(c.mods) + "+" + std::string(c.code));
        // The flags go in the order ctrl, alt, shift, meta, matching the letters the combo helper
        // reads.
        const auto result = key_from_code(c.mods.find('c') != std::string_view::npos,
                                          c.mods.find('a') != std::string_view::npos,
                                          c.mods.find('s') != std::string_view::npos,
                                          c.mods.find('w') != std::string_view::npos, c.code);
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(combo_error_message(result.error), *c.error);
        } else {
            ASSERT_TRUE(result.ok());
            // On success the flags and the key index must come through unchanged, so the result
            // must equal the helper's combo.
            EXPECT_EQ(result.combo, combo(c.mods, c.code));
        }
    }
}

TEST(Combination, ReadsTheJsonFormStrictly) {
    // Text that fails parse_json_strict falls back to a default ComboResult. The bad cases below
    // expect that default to be not ok and to carry Malformed.
    const auto read = [](std::string_view text) {
        const auto value = parse_json_strict(text);
        return value ? read_combo_input(*value) : ComboResult{};
    };
    // Unknown fields such as "extra" are ignored, and any flag that is left out counts as false.
    EXPECT_EQ(read(R"({"code": "KeyQ", "alt": true, "extra": [1]})").combo, combo("a", "KeyQ"));
    EXPECT_EQ(read(R"({"ctrl": true, "alt": false, "shift": true, "meta": true, "code": "VolumeUp"})").combo,
              combo("csw", "AudioVolumeUp"));
    // "Shift" is not a key name (only ShiftLeft and ShiftRight are), so this is UnsupportedKey and
    // not OnlyModifiers.
    EXPECT_EQ(read(R"({"ctrl": true, "code": "Shift"})").error, ComboError::UnsupportedKey);
    EXPECT_EQ(read(R"({"ctrl": true, "code": "MetaRight"})").error, ComboError::OnlyModifiers);
    EXPECT_EQ(read(R"({"shift": true, "code": "KeyA"})").error, ComboError::NeedsModifier);
    // Structural problems are reported as Malformed, kept apart from the key errors. These include
    // a missing or non-string code, a flag that is not a boolean (1 or null), a top level that is
    // not an object, and a repeated key.
    for (auto bad : {R"({"ctrl": true})", R"({"ctrl": true, "code": 5})", R"({"ctrl": 1, "code": "KeyA"})",
                     R"({"ctrl": null, "code": "KeyA"})", R"(["KeyA"])", R"("KeyA")",
                     R"({"ctrl": true, "code": "KeyA", "code": "KeyB"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read(bad).ok());
        EXPECT_EQ(read(bad).error, ComboError::Malformed);
    }
    // The expected text lists the keys as ctrl, alt, shift, meta, code rather than sorted, so the
    // returned value must keep the order it was built in. All four flags appear even when false.
    EXPECT_EQ(combo_input_json(combo("cs", "Quote")).dump(),
              R"({"ctrl":true,"alt":false,"shift":true,"meta":false,"code":"Quote"})");
}

// Modifier labels always come first, in the order Ctrl, Alt, Shift, Win, whatever the input
// ("casw"). Then comes the key label. Letter and digit keys lose their prefix, numpad keys become
// "Num …", arrows and Quote become symbols, punctuation becomes its character, and a few names are
// shortened. Any other name is shown as it stands, including KeyboardLayoutSelect despite its Key
// prefix.
TEST(Combination, DisplayLabels) {
    struct Case {
        std::string_view mods;
        std::string_view code;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"cs", "Numpad7", {"Ctrl", "Shift", "Num 7"}},
        {"a", "Quote", {"Alt", "\u2019"}},
        {"w", "F5", {"Win", "F5"}},
        {"casw", "KeyA", {"Ctrl", "Alt", "Shift", "Win", "A"}},
        {"c", "Digit7", {"Ctrl", "7"}},
        {"c", "NumpadAdd", {"Ctrl", "Num Add"}},
        {"c", "ArrowUp", {"Ctrl", "\u2191"}},
        {"c", "ArrowDown", {"Ctrl", "\u2193"}},
        {"c", "ArrowLeft", {"Ctrl", "\u2190"}},
        {"c", "ArrowRight", {"Ctrl", "\u2192"}},
        {"c", "Backquote", {"Ctrl", "`"}},
        {"c", "Backslash", {"Ctrl", "\\"}},
        {"c", "BracketLeft", {"Ctrl", "["}},
        {"c", "BracketRight", {"Ctrl", "]"}},
        {"c", "Comma", {"Ctrl", ","}},
        {"c", "Equal", {"Ctrl", "="}},
        {"c", "Minus", {"Ctrl", "-"}},
        {"c", "Period", {"Ctrl", "."}},
        {"c", "Semicolon", {"Ctrl", ";"}},
        {"c", "Slash", {"Ctrl", "/"}},
        {"c", "Delete", {"Ctrl", "Del"}},
        {"c", "Insert", {"Ctrl", "Ins"}},
        {"c", "PageDown", {"Ctrl", "PgDn"}},
        {"c", "PageUp", {"Ctrl", "PgUp"}},
        {"c", "Escape", {"Ctrl", "Esc"}},
        {"c", "Enter", {"Ctrl", "Enter"}},
        {"c", "Backspace", {"Ctrl", "Backspace"}},
        {"c", "IntlBackslash", {"Ctrl", "IntlBackslash"}},
        {"c", "KeyboardLayoutSelect", {"Ctrl", "KeyboardLayoutSelect"}}, // not a letter key
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hotkey_display(combo(c.mods, c.code)), c.labels) << c.code;
    }
    // hotkey_display_text joins the same labels with the given separator. The defaults are
    // Ctrl+Enter for answer and Ctrl+M for switching.
    EXPECT_EQ(hotkey_display_text(default_bindings().answer, " + "), "Ctrl + Enter");
    EXPECT_EQ(hotkey_display_text(default_bindings().switch_model, "+"), "Ctrl+M");
}

// hotkey_list reads both the bindings and the registration flags from app state, in the order
// answer then switch-model. registered comes from the stored pair position by position. isDefault
// is false for answer because adding Shift changed it.
TEST(HotkeyList, ShowsBothBindingsWithFlagsAndDefaults) {
    testing::TestApp t;
    auto bindings = default_bindings();
    bindings.answer.shift = true; // Ctrl+Shift+Enter is not the default
    t.app->state.store_hotkey_bindings(bindings);
    t.app->state.store_hotkeys_registered({false, true});
    EXPECT_EQ(hotkeys_json(hotkey_list(t.app)),
              R"([{"id":"answer","label":"Get answer","hint":"Reads the window in front of you and answers the )"
              R"(question on it.","keys":["Ctrl","Shift","Enter"],"combo":{"ctrl":true,"alt":false,"shift":true,)"
              R"("meta":false,"code":"Enter"},"registered":false,"isDefault":false},{"id":"switch-model",)"
              R"("label":"Switch AI","hint":"Switches to the next AI you have connected.","keys":["Ctrl","M"],)"
              R"("combo":{"ctrl":true,"alt":false,"shift":false,"meta":false,"code":"KeyM"},"registered":true,)"
              R"("isDefault":true}])");
    // The default is the same modifiers and the same key, whatever binding holds it.
    bindings.answer = default_bindings().switch_model;
    // Each entry is compared with the default of its own id. After the swap, both entries hold a
    // default combination but neither matches its own, so both are false.
    bindings.switch_model = default_bindings().answer;
    // This overload takes bindings and registration flags directly; {} passes no flags.
    const auto swapped = hotkey_list(bindings, {});
    EXPECT_FALSE(swapped[0].is_default);
    EXPECT_FALSE(swapped[1].is_default);
    EXPECT_TRUE(hotkey_list(default_bindings(), {})[0].is_default);
}

} // namespace
} // namespace qvn
