// Preference, hotkey, answer-mode and provider commands.
#include "commands/bodies.h"

#include <array>

#include "app_context.h"
#include "commands/app_records.h"
#include "global_hotkeys.h"
#include "instance.h"
#include "lib.h"
#include "ollama.h"
#include "provider.h"
#include "provider/variants.h"
#include "setup/snapshot.h"
#include "tray.h"
#include "update.h"
#include "window.h"

namespace qvn {

namespace {

// One fixed row per answer mode. The card's id is not stored here; it comes from answer_mode_id
// when the cards are built.
struct AnswerModeRow {
    AnswerMode mode;
    const char* label;
    const char* blurb;
    const char* sample;
};

// The order of this table is the order of the list the page receives.
constexpr std::array<AnswerModeRow, 4> kAnswerModeRows = {{
    {AnswerMode::LetterOnly, "Letter Only", "Just the answer. Fastest to read.", "C"},
    {AnswerMode::Choice, "Choice", "The answer with its option text.", "C) Saturn"},
    {AnswerMode::Short, "Short Explanation", "The answer and one line of reasoning.",
     "C) Saturn \u2014 it has the most confirmed moons."},
    {AnswerMode::Detailed, "Detailed", "Full reasoning. Tap the notification to read it.",
     "C) Saturn (tap for details)"},
}};

} // namespace

std::vector<AnswerModeCard> answer_mode_cards(AnswerMode selected) {
    std::vector<AnswerModeCard> cards;
    cards.reserve(kAnswerModeRows.size());
    // Only the row whose mode equals `selected` is marked. For example, with Short selected, only
    // the third card has selected true.
    for (const auto& row : kAnswerModeRows) {
        cards.push_back({std::string(answer_mode_id(row.mode)), row.label, row.blurb, row.sample,
                         row.mode == selected});
    }
    return cards;
}

nlohmann::ordered_json answer_mode_cards_value(const std::vector<AnswerModeCard>& cards) {
    // Starting from array() makes an empty card list serialize as [] rather than null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& card : cards) {
        // ordered_json keeps insertion order, so each row's keys come out in the order they are
        // assigned.
        nlohmann::ordered_json row;
        row["id"] = card.id;
        row["label"] = card.label;
        row["blurb"] = card.blurb;
        row["sample"] = card.sample;
        row["selected"] = card.selected;
        list.push_back(std::move(row));
    }
    return list;
}

nlohmann::ordered_json preferences_value(const AppHandle& app) {
    nlohmann::ordered_json prefs;
    prefs["autoUpdate"] = app->state.auto_update_on();
    prefs["startAtLogin"] = app->state.start_at_login_on();
    return prefs;
}

StoredChoice variant_choice(const AppHandle& app, ProviderId provider, const std::string& slug) {
    // Gives the label of the first variant whose slug matches exactly, or none.
    const auto label_in = [&slug](const std::vector<Variant>& list) -> std::optional<std::string> {
        for (const auto& v : list) {
            if (v.slug == slug) return v.label;
        }
        return std::nullopt;
    };
    std::optional<std::string> label;
    // The provider's own list is searched first. Only for Ollama, and only when that search found
    // nothing, are its installed models searched. For example, slug "x" found in neither list is
    // stored as {"x", "x"}.
    if (auto models = provider_variants(app, provider)) label = label_in(models->variants);
    if (!label && provider == ProviderId::ollama) label = label_in(ollama_variants(app));
    return StoredChoice{slug, label.value_or(slug)};
}

} // namespace qvn

namespace qvn::commands {

namespace {

CommandReply hotkey_list_reply(const AppHandle& app) {
    // hotkeys_json produces text that is parsed back into JSON. nlohmann's parse throws if that
    // text is malformed.
    return CommandReply{nlohmann::ordered_json::parse(hotkeys_json(hotkey_list(app)))};
}

CommandReply answer_modes_reply(const AppHandle& app) {
    return CommandReply{answer_mode_cards_value(answer_mode_cards(app->state.current_answer_mode()))};
}

CommandReply provider_cards_reply(const AppHandle& app) {
    return CommandReply{provider_cards_value(build_provider_cards(app))};
}

// Applies a checked combination to a binding; the hotkey list on success, else the message.
CommandReply apply_and_answer(const AppHandle& app, const std::string& id, const Combo& combo) {
    // apply_hotkey gives an error text on failure. On success the bindings are unchanged by this
    // step, and the fresh hotkey list is returned.
    if (auto error = apply_hotkey(app, id, combo)) return CommandReply{CommandError{*error}};
    return hotkey_list_reply(app);
}

} // namespace

Outcome app_info(const AppHandle& app) {
    nlohmann::ordered_json info;
    info["name"] = kProductName;
    info["shortName"] = kShortName;
    info["tagline"] = kTagline;
    info["version"] = QVN_VERSION;
    info["platform"] = "linux";
    info["cornerRadius"] = corner_radius(*app);
    info["dev"] = false;
    return CommandReply{std::move(info)};
}

Outcome hotkeys(const AppHandle& app) { return hotkey_list_reply(app); }

Outcome set_hotkey(const AppHandle& app, const std::string& id, const ComboInput& combo) {
    // The key's name is checked before the modifiers and the binding id (apply_hotkey checks
    // those, in that order).
    const auto key = key_index(combo.code);
    if (!key) return CommandReply{CommandError{combo_error_message(ComboError::UnsupportedKey)}};
    // The modifier flags are passed through as the page sent them; only the key name has been
    // converted.
    return apply_and_answer(app, id, Combo{combo.ctrl, combo.alt, combo.shift, combo.meta, *key});
}

Outcome reset_hotkey(const AppHandle& app, const std::string& id) {
    // Only the answer and switch bindings have defaults; any other id gets an error and nothing
    // changes.
    const Bindings defaults = default_bindings();
    if (id == kAnswerBindingId) return apply_and_answer(app, id, defaults.answer);
    if (id == kSwitchBindingId) return apply_and_answer(app, id, defaults.switch_model);
    return CommandReply{CommandError{"Unknown hotkey."}};
}

Outcome capture_hotkeys(const AppHandle& app, bool active, const std::string& window) {
    // The window is remembered so that its going away gives the keys back even when its page
    // never turned capture off.
    note_hotkey_capture(app, window, active);
    // While capture is on the global hotkeys are unregistered, and turning it off registers them
    // again. The call answers null either way.
    if (active) {
        unregister_hotkeys(app);
    } else {
        register_hotkeys(app);
    }
    return CommandReply{nullptr};
}

Outcome answer_modes(const AppHandle& app) { return answer_modes_reply(app); }

Outcome set_answer_mode(const AppHandle& app, const std::string& id) {
    // An unknown id changes nothing, but the page still gets the current cards.
    if (auto mode = answer_mode_from_id(id)) {
        app->state.store_answer_mode(*mode);
        save_settings(app);
        rebuild_tray_menu(app);
    }
    return answer_modes_reply(app);
}

Outcome providers(const AppHandle& app) { return provider_cards_reply(app); }

Outcome select_provider(const AppHandle& app, const std::string& id) {
    // When select_ready_model refuses the id, nothing is saved and the tray is left as it is.
    if (app->state.select_ready_model(id)) {
        save_settings(app);
        rebuild_tray_menu(app);
    }
    return provider_cards_reply(app);
}

Outcome select_variant(const AppHandle& app, const std::string& id,
                       const std::optional<std::string>& slug) {
    const auto provider = provider_from_text(id);
    // A null slug or an unrecognised provider id forgets any stored choice for that id. Either way
    // the settings are saved and the scan result and Ollama page are refreshed.
    if (slug && provider) {
        app->state.store_chosen_variant(id, variant_choice(app, *provider, *slug));
    } else {
        app->state.forget_chosen_variant(id);
    }
    save_settings(app);
    store_scan_result(app);
    emit_ollama_page(app);
    return provider_cards_reply(app);
}

Outcome discover_models(const AppHandle& app) {
    spawn_variants_refresh(app);
    return CommandReply{nullptr};
}

Outcome rescan_providers(const AppHandle& app) {
    // The qvn:: qualifier is required: unqualified, the name would find
    // commands::rescan_providers, and this function would call itself.
    qvn::rescan_providers(app);
    return CommandReply{nullptr};
}

Outcome preferences(const AppHandle& app) { return CommandReply{preferences_value(app)}; }

Outcome set_preference(const AppHandle& app, const std::string& key, bool value) {
    if (key == "ollamaFallback") {
        // exchange(false) clears the offline flag and reports whether it was set, so the tray is
        // only refreshed when fallback was actually in use.
        app->state.store_ollama_fallback(value);
        save_settings(app);
        // Turned off: answers go to the selected AI again at once.
        if (!value && fallback_state(app).offline.exchange(false)) refresh_tray(app);
        emit_ollama_page(app);
    } else if (key == "startAtLogin") {
        app->state.store_start_at_login(value);
        save_settings(app);
        apply_start_at_login(app);
    } else if (key == "autoUpdate") {
        app->state.store_auto_update(value);
        save_settings(app);
        // Seam until the update checks land: turning automatic updates on starts no check yet,
        // and no "qvn://update" is sent.
        (void)value;
    } else {
        // An unknown key stores nothing, but the settings are still saved and the current
        // preferences returned.
        save_settings(app);
    }
    return CommandReply{preferences_value(app)};
}

} // namespace qvn::commands
