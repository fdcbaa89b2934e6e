/*
 * Tests the settings, hotkey and provider commands through `dispatch_command` on a `DesktopApp`,
 * whose fake shell, hotkey registrar and tray record what happens. Each test checks the JSON a
 * command answers and its side effects: `settings.json` in the roaming directory, tray menu
 * rebuilds, emitted events and hotkey registration. Read commands must change nothing. Write
 * commands refuse bad input without saving, and the tests spell out which accepted calls save,
 * rebuild the tray or emit events. Table-driven suites fix the order in which `set_hotkey` checks
 * its input and how `select_variant` chooses a label.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/bridge.h"
#include "fallback.h"
#include "global_hotkeys.h"
#include "provider.h"
#include "setup/snapshot.h"
#include "support/desktop_app.h"
#include "window.h"

namespace qvn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::DesktopApp;

// The optional from `key_index` is dereferenced without a check, so only key names it knows may be
// passed.
Combo combo(bool ctrl, bool alt, bool shift, bool meta, std::string_view key) {
    return Combo{ctrl, alt, shift, meta, *key_index(key)};
}

// What a command answered: its JSON text, "<error> " and the text, or "<not handled>".
std::string call(const AppHandle& app, const std::string& name, json args = json::object(),
                 const std::string& window = "main") {
    // The window label is the one the command is taken to come from; `capture_hotkeys` uses it to
    // tie capture to that window.
    auto reply = dispatch_command(app, CommandCall{name, std::move(args), window});
    if (!reply) return "<not handled>";
    if (auto* e = std::get_if<CommandError>(&*reply)) return "<error> " + e->message;
    return std::get<ordered_json>(*reply).dump();
}

std::string settings_file(const DesktopApp& d) {
    // An unreadable or missing file gives an empty string, so any `find` on it fails the same way
    // a missing key would.
    std::ifstream in(*d.app->dirs.roaming / "settings.json");
    if (!in) return "";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether this file exists is the test for "saved", so every no-save check relies on the fixture
// starting without it.
bool settings_saved(const DesktopApp& d) { return std::filesystem::exists(*d.app->dirs.roaming / "settings.json"); }

std::vector<std::string> event_names(const DesktopApp& d) {
    std::vector<std::string> names;
    // Names in the order the events were emitted.
    for (const auto& e : d.shell->events()) names.push_back(e.name);
    return names;
}

// The seeded state of the read tests: the short mode, both hotkeys registered (the switch key
// moved to Alt+Shift+KeyS), automatic updates off, two AIs connected, ChatGPT selected.
struct Seeded : DesktopApp {
    // The bindings are stored before `register_hotkeys`, so registration uses the moved switch
    // key. The selected id must be one of the AIs connected just before.
    Seeded() {
        app->state.store_answer_mode(AnswerMode::Short);
        Bindings bindings = default_bindings();
        bindings.switch_model = combo(false, true, true, false, "KeyS");
        app->state.store_hotkey_bindings(bindings);
        register_hotkeys(app);
        app->state.store_auto_update(false);
        app->state.replace_connected_ais({{"claude", "Claude"}, {"chatgpt", "ChatGPT"}});
        app->state.select_ready_model("chatgpt");
    }
};

// Records are compared as exact dumps, so key order and text are part of what is checked. The
// switch row reports isDefault false because its combination was moved, and "KeyS" is shown as
// "S". The providers answer is compared with the builder's own output, then spot-checked: four
// cards, the second one selected.
TEST(AppCommands, ReadCommandsAnswerTheirRecords) {
    Seeded d;
    EXPECT_EQ(call(d.app, "hotkeys"),
              R"([{"id":"answer","label":"Get answer","hint":"Reads the window in front of you and answers the question on it.",)"
              R"("keys":["Ctrl","Enter"],"combo":{"ctrl":true,"alt":false,"shift":false,"meta":false,"code":"Enter"},)"
              R"("registered":true,"isDefault":true},)"
              R"({"id":"switch-model","label":"Switch AI","hint":"Switches to the next AI you have connected.",)"
              R"("keys":["Alt","Shift","S"],"combo":{"ctrl":false,"alt":true,"shift":true,"meta":false,"code":"KeyS"},)"
              R"("registered":true,"isDefault":false}])");
    EXPECT_EQ(call(d.app, "answer_modes"),
              R"([{"id":"letter-only","label":"Letter Only","blurb":"Just the answer. Fastest to read.","sample":"C","selected":false},)"
              R"({"id":"choice","label":"Choice","blurb":"The answer with its option text.","sample":"C) Saturn","selected":false},)"
              R"({"id":"short","label":"Short Explanation","blurb":"The answer and one line of reasoning.",)"
              "\"sample\":\"C) Saturn \u2014 it has the most confirmed moons.\",\"selected\":true},"
              R"({"id":"detailed","label":"Detailed","blurb":"Full reasoning. Tap the notification to read it.",)"
              R"j("sample":"C) Saturn (tap for details)","selected":false}])j");
    EXPECT_EQ(call(d.app, "preferences"), R"({"autoUpdate":false,"startAtLogin":true})");
    EXPECT_EQ(call(d.app, "app_info"),
              R"({"name":"Quorvane","shortName":"QVN","tagline":"The answer on your screen, one key away.",)"
              R"("version":"4.1.6","platform":"linux","cornerRadius":0,"dev":false})");
    const std::string cards = call(d.app, "providers");
    EXPECT_EQ(cards, provider_cards_value(build_provider_cards(d.app)).dump());
    const json list = json::parse(cards);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1]["id"], "chatgpt");
    EXPECT_EQ(list[1]["selected"], true);
    EXPECT_EQ(list[0]["selected"], false);
    // Reading changes nothing.
    EXPECT_FALSE(settings_saved(d));
    EXPECT_TRUE(d.shell->events().empty());
}

struct HotkeyCase {
    const char* name;
    const char* id;
    json combo;
    // A null error means the call must succeed.
    const char* error;  // none: success
};

class SetHotkey : public ::testing::TestWithParam<HotkeyCase> {};

// `held_elsewhere` makes Ctrl+Shift+H fail to register, as if another app held it. On an error,
// nothing is saved, tooltips are unchanged, and both bindings keep their defaults and registered
// flags. On success the answer equals the `hotkey_list` rows. An unchanged combination neither
// registers again nor saves.
TEST_P(SetHotkey, ChecksInOrderAndSavesOnlyAChange) {
    const auto& c = GetParam();
    DesktopApp d;
    register_hotkeys(d.app);
    d.hotkeys->held_elsewhere = {hotkey_chord(combo(true, false, true, false, "KeyH"))};
    const int registers_before = d.hotkeys->register_calls();
    const auto tooltips_before = d.tray->tooltips();

    const std::string answer = call(d.app, "set_hotkey", {{"id", c.id}, {"combo", c.combo}});
    if (c.error) {
        EXPECT_EQ(answer, std::string("<error> ") + c.error);
        EXPECT_FALSE(settings_saved(d));
        EXPECT_EQ(d.tray->tooltips(), tooltips_before);
        EXPECT_EQ(d.app->state.hotkey_bindings(), default_bindings());
        EXPECT_EQ(d.app->state.hotkeys_registered().answer, true);
        EXPECT_EQ(d.app->state.hotkeys_registered().switch_model, true);
        return;
    }
    // Parsing and dumping `hotkeys_json`'s text turns it into the compact form that `call`
    // returns.
    EXPECT_EQ(answer, ordered_json::parse(hotkeys_json(hotkey_list(d.app))).dump());
    const json rows = json::parse(answer);
    EXPECT_EQ(rows[0]["registered"], true);
    if (std::string(c.name) == "same_combination") {
        EXPECT_EQ(rows[0]["keys"], json({"Ctrl", "Enter"}));
        EXPECT_EQ(d.hotkeys->register_calls(), registers_before);
        EXPECT_FALSE(settings_saved(d));
    } else {
        EXPECT_EQ(rows[0]["keys"], json({"Ctrl", "Shift", "Q"}));
        // The saved file is written with ": " between key and value, and this `find` relies on
        // that spacing.
        EXPECT_NE(settings_file(d).find("\"code\": \"KeyQ\""), std::string::npos) << settings_file(d);
    }
}

// The rows show the order of checks. First, the key code must be known, matched case-sensitively.
// Next, it must not be a modifier key, older names included. Then a modifier other than Shift must
// be held, and then the id must be known. Last come a clash with the other binding and a
// combination held by another app. The combination is checked before the id, so an unknown id with
// a bad combination reports the combination's error.
INSTANTIATE_TEST_SUITE_P(
    Table, SetHotkey,
    ::testing::Values(
        HotkeyCase{"unsupported_key_before_unknown_id", "nope",
                   {{"ctrl", true}, {"code", "NotAKey"}}, "That key is not supported."},
        HotkeyCase{"lower_case_name_is_unsupported", "answer", {{"ctrl", true}, {"code", "keyq"}},
                   "That key is not supported."},
        HotkeyCase{"modifier_key_before_unknown_id", "nope", {{"ctrl", true}, {"code", "ShiftLeft"}},
                   "Add a normal key, not just modifiers."},
        HotkeyCase{"older_modifier_name", "answer", {{"ctrl", true}, {"code", "OSLeft"}},
                   "Add a normal key, not just modifiers."},
        HotkeyCase{"shift_alone", "answer", {{"shift", true}, {"code", "F5"}}, "Hold Ctrl, Alt or Win as well."},
        HotkeyCase{"no_modifier_before_unknown_id", "nope", {{"code", "KeyQ"}}, "Hold Ctrl, Alt or Win as well."},
        HotkeyCase{"unknown_id", "Answer", {{"ctrl", true}, {"code", "KeyQ"}}, "Unknown hotkey."},
        HotkeyCase{"other_binding_has_it", "switch-model", {{"ctrl", true}, {"code", "Enter"}},
                   "QVN's other hotkey already uses that combination."},
        HotkeyCase{"held_by_another_app", "answer", {{"ctrl", true}, {"shift", true}, {"code", "KeyH"}},
                   "Another app is already using that combination."},
        HotkeyCase{"new_combination", "answer",
                   {{"ctrl", true}, {"alt", false}, {"shift", true}, {"meta", false}, {"code", "KeyQ"}}, nullptr},
        HotkeyCase{"same_combination", "answer", {{"ctrl", true}, {"code", "Enter"}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Resetting goes through the same clash check as `set_hotkey`. While the answer binding holds
// switch-model's default, resetting switch-model is refused. Once the answer binding is reset,
// resetting switch-model succeeds, and row 1 reports isDefault.
TEST(AppCommands, ResetHotkeyPutsTheDefaultBack) {
    DesktopApp d;
    register_hotkeys(d.app);
    EXPECT_EQ(call(d.app, "reset_hotkey", {{"id", "Answer"}}), "<error> Unknown hotkey.");
    // The answer binding takes the switch binding's default once that has moved.
    ASSERT_EQ(apply_hotkey(d.app, "switch-model", combo(false, true, false, false, "KeyQ")), std::nullopt);
    ASSERT_EQ(apply_hotkey(d.app, "answer", combo(true, false, false, false, "KeyM")), std::nullopt);
    EXPECT_EQ(call(d.app, "reset_hotkey", {{"id", "switch-model"}}),
              "<error> QVN's other hotkey already uses that combination.");
    const std::string answer = call(d.app, "reset_hotkey", {{"id", "answer"}});
    EXPECT_EQ(answer, ordered_json::parse(hotkeys_json(hotkey_list(d.app))).dump());
    EXPECT_EQ(d.app->state.hotkey_bindings().answer, default_bindings().answer);
    EXPECT_NE(settings_file(d).find("\"code\": \"Enter\""), std::string::npos);
    EXPECT_EQ(json::parse(call(d.app, "reset_hotkey", {{"id", "switch-model"}}))[1]["isDefault"], true);
}

// Turning capture on unregisters every chord, so presses no longer fire, while the stored
// registered flags stay true. Turning it off registers them again. Capture started from the
// details window ends when that window closes. Nothing is saved either way.
TEST(AppCommands, CaptureHotkeysLetsGoOfTheKeysUntilTheWindowGivesThemBack) {
    DesktopApp d;
    ShellHandlers handlers;
    // This route takes the close request to `on_window_event`; without it, closing the details
    // window would not give the keys back.
    handlers.window_event = [&](const std::string& label, WindowEvent& e) { on_window_event(d.app, label, e); };
    d.shell->set_handlers(handlers);
    ASSERT_TRUE(d.shell->create_window(main_window_config()));
    ASSERT_TRUE(d.shell->create_window(details_window_config()));
    register_hotkeys(d.app);
    const auto chord = hotkey_chord(default_bindings().answer);

    EXPECT_EQ(call(d.app, "capture_hotkeys", {{"active", true}}), "null");
    EXPECT_TRUE(d.hotkeys->registered().empty());
    EXPECT_FALSE(d.hotkeys->press(chord));
    // The flags still describe the bindings as the user set them.
    EXPECT_TRUE(d.app->state.hotkeys_registered().answer);
    EXPECT_EQ(call(d.app, "capture_hotkeys", {{"active", false}}), "null");
    EXPECT_TRUE(d.hotkeys->press(chord));

    // A page that leaves capture on gives the keys back when its window goes.
    EXPECT_EQ(call(d.app, "capture_hotkeys", {{"active", true}}, "details"), "null");
    EXPECT_TRUE(d.hotkeys->registered().empty());
    d.shell->fire_window_event("details", WindowEventKind::CloseRequested);
    EXPECT_FALSE(d.shell->window_exists("details"));
    EXPECT_TRUE(d.hotkeys->press(chord));
    EXPECT_FALSE(settings_saved(d));
}

TEST(AppCommands, SetAnswerModeStoresOnlyAKnownId) {
    DesktopApp d;
    // A tray must exist so that menu rebuilds can be counted.
    ASSERT_FALSE(create_tray_icon(d.app));
    const int menus = d.tray->menus_set();
    // Unknown ids (different case, a trailing space, empty, an underscore) answer the unchanged
    // list with letter-only still selected, and neither save nor rebuild the menu.
    for (const char* id : {"Detailed", "detailed ", "", "letter_only"}) {
        const json list = json::parse(call(d.app, "set_answer_mode", {{"id", id}}));
        EXPECT_EQ(list[0]["selected"], true) << id;
    }
    EXPECT_FALSE(settings_saved(d));
    EXPECT_EQ(d.tray->menus_set(), menus);
    EXPECT_EQ(d.app->state.current_answer_mode(), AnswerMode::LetterOnly);

    const json list = json::parse(call(d.app, "set_answer_mode", {{"id", "detailed"}}));
    EXPECT_EQ(list[3]["selected"], true);
    EXPECT_EQ(list[0]["selected"], false);
    EXPECT_EQ(d.app->state.current_answer_mode(), AnswerMode::Detailed);
    EXPECT_NE(settings_file(d).find("\"answerMode\": \"detailed\""), std::string::npos);
    EXPECT_EQ(d.tray->menus_set(), menus + 1);
    // The same mode again still saves and rebuilds the menu.
    std::filesystem::remove(*d.app->dirs.roaming / "settings.json");
    call(d.app, "set_answer_mode", {{"id", "detailed"}});
    EXPECT_TRUE(settings_saved(d));
    EXPECT_EQ(d.tray->menus_set(), menus + 2);
}

// Only the id of a connected AI, matched exactly, is taken. Any other id answers the unchanged
// cards without saving or touching the tray. A valid choice updates the selection, the preferred
// AI and "model" in settings, and rebuilds the menu once.
TEST(AppCommands, SelectProviderTakesOnlyAConnectedAi) {
    DesktopApp d;
    ASSERT_FALSE(create_tray_icon(d.app));
    d.app->state.replace_connected_ais({{"claude", "Claude"}, {"gemini", "Gemini"}});
    const int menus = d.tray->menus_set();
    const std::string before = call(d.app, "providers");
    EXPECT_EQ(call(d.app, "select_provider", {{"id", "chatgpt"}}), before);
    EXPECT_EQ(call(d.app, "select_provider", {{"id", "Gemini"}}), before);
    EXPECT_FALSE(settings_saved(d));
    EXPECT_EQ(d.tray->menus_set(), menus);

    const json cards = json::parse(call(d.app, "select_provider", {{"id", "gemini"}}));
    EXPECT_EQ(cards[2]["selected"], true);
    EXPECT_EQ(d.app->state.selected_ai_label()->id, "gemini");
    EXPECT_EQ(d.app->state.preferred_ai(), "gemini");
    EXPECT_NE(settings_file(d).find("\"model\": \"gemini\""), std::string::npos);
    EXPECT_EQ(d.tray->menus_set(), menus + 1);
}

struct VariantCase {
    const char* name;
    const char* id;
    std::optional<std::string> slug;
    // `nullopt` means no choice is read back under the id after the call.
    std::optional<StoredChoice> stored;  // under the id afterwards
};

class SelectVariant : public ::testing::TestWithParam<VariantCase> {};

// The chatgpt list holds two slugs that differ only in case. The ollama provider has a registry
// list plus two local models, one that can see images and one that cannot. Old choices are stored
// under "stray" and "gemini". Every row saves and emits a providers event, and the last event is
// always the ollama one.
TEST_P(SelectVariant, StoresTheChoiceWithItsLabel) {
    const auto& c = GetParam();
    DesktopApp d;
    set_models(d.app, ProviderId::chatgpt, {{{"gpt-5", "GPT-5", "Best"}, {"GPT-5", "Upper", ""}}, "1.0"});
    set_models(d.app, ProviderId::ollama, {{{"moondream", "From the registry", ""}}, "0.5"});
    OllamaSnapshot local;
    local.models = {{"llava:7b", "Llava (7b)", "4.1 GB", true}, {"text-only", "Text Only", "", false}};
    d.app->ollama.replace_status(local);
    d.app->state.store_chosen_variant("stray", {"x", "x"});
    d.app->state.store_chosen_variant("gemini", {"old", "Old"});

    json args = {{"id", c.id}};
    if (c.slug) args["slug"] = *c.slug;
    const std::string cards = call(d.app, "select_variant", args);
    EXPECT_EQ(cards, provider_cards_value(build_provider_cards(d.app)).dump());
    EXPECT_EQ(d.app->state.chosen_variant(c.id), c.stored);
    EXPECT_TRUE(settings_saved(d));
    const auto names = event_names(d);
    EXPECT_NE(std::find(names.begin(), names.end(), "qvn://providers"), names.end());
    EXPECT_EQ(names.back(), "qvn://ollama");
}

// The label comes from the provider's list, with the slug matched byte for byte. For ollama the
// registry list is searched first, then the local vision models, whose label gets a prefix. A slug
// found nowhere, or naming a model that cannot see, becomes its own label. A null slug clears the
// choice, and an unknown or differently cased provider id leaves no choice under that id.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectVariant,
    ::testing::Values(
        VariantCase{"label_from_the_list", "chatgpt", "gpt-5", StoredChoice{"gpt-5", "GPT-5"}},
        VariantCase{"slug_matches_byte_for_byte", "chatgpt", "GPT-5", StoredChoice{"GPT-5", "Upper"}},
        VariantCase{"not_in_the_list_is_its_own_label", "chatgpt", "gpt-5 ", StoredChoice{"gpt-5 ", "gpt-5 "}},
        VariantCase{"no_list_yet", "claude", "sonnet", StoredChoice{"sonnet", "sonnet"}},
        VariantCase{"ollama_registry_list_first", "ollama", "moondream",
                    StoredChoice{"moondream", "From the registry"}},
        VariantCase{"ollama_then_its_vision_models", "ollama", "llava:7b",
                    StoredChoice{"llava:7b", "Ollama \u00b7 Llava (7b)"}},
        VariantCase{"ollama_model_that_cannot_see", "ollama", "text-only", StoredChoice{"text-only", "text-only"}},
        VariantCase{"null_slug_clears", "gemini", std::nullopt, std::nullopt},
        VariantCase{"unknown_provider_stores_nothing", "stray", "x", std::nullopt},
        VariantCase{"provider_id_is_exact", "ChatGPT", "gpt-5", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppCommands, ClearingTheLocalModelDropsOllamaFromTheAnsweringAis) {
    DesktopApp d;
    // One registry entry for the local provider, plus a chosen variant, makes the scan list it as
    // the only connected AI.
    registry_state(d.app).replace_entries({{std::nullopt, true, ProviderId::ollama}});
    d.app->state.store_chosen_variant("ollama", {"llava", "Llava"});
    store_scan_result(d.app);
    ASSERT_EQ(d.app->state.connected_ais().size(), 1u);
    d.shell->clear_log();

    // Clearing the variant removes it from the connected AIs and from settings. It then emits the
    // providers event and the ollama event, in that order.
    const json cards = json::parse(call(d.app, "select_variant", {{"id", "ollama"}, {"slug", nullptr}}));
    EXPECT_TRUE(d.app->state.connected_ais().empty());
    EXPECT_EQ(d.app->state.chosen_variant("ollama"), std::nullopt);
    EXPECT_EQ(settings_file(d).find("llava"), std::string::npos);
    EXPECT_EQ(event_names(d), (std::vector<std::string>{"qvn://providers", "qvn://ollama"}));
}

// Each answer is the preferences record. Turning ollamaFallback off clears the offline mark, and
// it rebuilds the tray only when that mark was set; every ollamaFallback change emits an ollama
// event. startAtLogin writes or removes the autostart entry under the config directory. Any other
// key, including "AutoUpdate" in different case, changes nothing but still saves.
TEST(AppCommands, SetPreferenceStoresSavesAndAppliesEachKey) {
    DesktopApp d;
    d.app->dirs.program_path = d.dir / "program/qvn";
    ASSERT_FALSE(create_tray_icon(d.app));
    const auto entry = d.dir / "config/autostart/com.quorvane.app.desktop";

    // Offline answers turned off: the offline mark goes and the tray shows it.
    d.app->fallback.offline = true;
    int menus = d.tray->menus_set();
    EXPECT_EQ(call(d.app, "set_preference", {{"key", "ollamaFallback"}, {"value", false}}),
              R"({"autoUpdate":true,"startAtLogin":true})");
    EXPECT_FALSE(d.app->fallback.offline);
    // The answer record has no ollamaFallback key, so the stored flag is checked directly.
    EXPECT_FALSE(d.app->state.ollama_fallback_on());
    EXPECT_NE(settings_file(d).find("\"ollamaFallback\": false"), std::string::npos);
    EXPECT_EQ(d.tray->menus_set(), menus + 1);
    EXPECT_EQ(event_names(d), std::vector<std::string>{"qvn://ollama"});
    EXPECT_EQ(d.shell->events().back().payload["fallback"], false);

    // Off again while not offline: no tray refresh; on: the offline mark is left alone.
    d.shell->clear_log();
    menus = d.tray->menus_set();
    call(d.app, "set_preference", {{"key", "ollamaFallback"}, {"value", false}});
    EXPECT_EQ(d.tray->menus_set(), menus);
    // Turning the fallback back on leaves an offline mark that is already set, and does not
    // rebuild the tray.
    d.app->fallback.offline = true;
    call(d.app, "set_preference", {{"key", "ollamaFallback"}, {"value", true}});
    EXPECT_TRUE(d.app->fallback.offline);
    EXPECT_EQ(d.tray->menus_set(), menus);
    EXPECT_EQ(event_names(d), (std::vector<std::string>{"qvn://ollama", "qvn://ollama"}));

    // Start at login writes and removes the autostart entry.
    d.shell->clear_log();
    EXPECT_EQ(call(d.app, "set_preference", {{"key", "startAtLogin"}, {"value", true}}),
              R"({"autoUpdate":true,"startAtLogin":true})");
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(call(d.app, "set_preference", {{"key", "startAtLogin"}, {"value", false}}),
              R"({"autoUpdate":true,"startAtLogin":false})");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_NE(settings_file(d).find("\"startAtLogin\": false"), std::string::npos);
    EXPECT_TRUE(d.shell->events().empty());

    // Any other key only saves.
    std::filesystem::remove(*d.app->dirs.roaming / "settings.json");
    EXPECT_EQ(call(d.app, "set_preference", {{"key", "AutoUpdate"}, {"value", false}}),
              R"({"autoUpdate":true,"startAtLogin":false})");
    EXPECT_TRUE(settings_saved(d));
    EXPECT_TRUE(d.app->state.auto_update_on());
    EXPECT_TRUE(d.shell->events().empty());
}

} // namespace
} // namespace qvn
