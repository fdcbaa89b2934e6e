#include "setup/snapshot.h"

#include "hotkey.h"
#include "provider.h"
#include "provider/variants.h"
#include "setup.h"

namespace qvn {

using nlohmann::ordered_json;

namespace {

// Once a variant is chosen, the leading "Best answers." or "Recommended." is dropped.
std::string_view card_blurb(ProviderId id, bool chosen) {
    switch (id) {
    case ProviderId::claude: return chosen ? "Uses your Claude plan." : "Best answers. Uses your Claude plan.";
    case ProviderId::chatgpt: return chosen ? "Uses your ChatGPT plan." : "Recommended. Uses your ChatGPT plan.";
    case ProviderId::gemini: return "Uses your Google account.";
    case ProviderId::ollama: return "Runs on this computer. Works with no internet.";
    }
    // Reached only for a value outside the enum.
    return "";
}

// An absent value becomes JSON null rather than an empty string, so the page can tell the two
// apart.
ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

} // namespace

std::vector<ProviderCard> build_provider_cards(const AppHandle& app) {
    auto& setup = setup_state(app);
    auto& registry = registry_state(app);
    std::vector<ProviderCard> cards;
    for (ProviderId id : kProviderOrder) {
        ProviderCard card;
        const bool is_ollama = id == ProviderId::ollama;
        const auto entry = registry.find(id);
        const bool installed = entry.has_value();
        const bool connected = installed && entry->connected;
        const auto chosen = app->state.chosen_variant(provider_id_text(id));
        card.id = std::string(provider_id_text(id));
        card.provider_label = std::string(provider_label(id));
        // Ollama also needs a chosen model before its card can be selected; the other tools need
        // only installed and connected.
        card.selectable = installed && connected && (!is_ollama || chosen.has_value());

        // The status as the scan sees it.
        if (!installed) {
            card.status = "missing";
            card.status_note = "Not installed";
        } else if (connected) {
            // A running Ollama without a model counts as signed-out and sets needs_model, so the
            // card asks for a model.
            if (is_ollama && !chosen) {
                card.status = "signed-out";
                card.status_note = "Running \u2014 no model chosen yet";
                card.needs_model = true;
            } else {
                card.status = "connected";
                card.status_note = "Connected";
            }
        } else {
            card.status = "signed-out";
            card.status_note = is_ollama ? "Installed, but not running" : "Installed, but not connected";
        }
        // Kept because the status may be replaced by "error" below, while the action must follow
        // the scan.
        const std::string scanned_status = card.status;

        // The running setup job, for the three tools.
        std::optional<std::string> trouble;
        // The Ollama card reads nothing from the Setup record, so its doing, job, page, wants-code
        // and trouble stay empty.
        if (!is_ollama) {
            card.doing = setup_doing_label(setup, id);
            // Only the card the Setup targets shows the job, page and code prompt, so other cards
            // never show another tool's sign-in.
            if (setup_target(setup) == id) {
                card.job = setup_job(setup);
                card.page = pending_sign_in_url(setup);
                card.wants_code = setup.wants_code.load();
            }
            trouble = setup_trouble(setup, id);
        }
        // A trouble text is shown only while it matters: not on a connected provider, not while a
        // job for it runs.
        if (trouble && card.status != "connected" && card.doing.empty()) {
            card.status = "error";
            card.status_note = *trouble;
        }

        // Ollama offers "setup" whenever it cannot be selected. The other tools offer an action
        // only while no job for them runs; a connected tool gets none (null).
        if (is_ollama) {
            if (!card.selectable) card.action = "setup";
        } else if (card.doing.empty()) {
            if (scanned_status == "missing") {
                card.action = "install";
            } else if (scanned_status == "signed-out") {
                card.action = "connect";
            }
        }

        // One flag for all cards: any running install or sign-in marks every card busy.
        card.busy = setup.busy.load();
        const auto selected = app->state.selected_ai_label();
        card.selected = selected && selected->id == card.id;

        if (auto models = registry.models(id)) {
            card.variants = std::move(models->variants);
            card.version = std::move(models->version);
        }
        card.discovered = registry.has_models(id);
        card.scanned = registry.scanned.load();

        card.variant = effective_variant(app, id);
        // Without an effective variant, a non-Ollama card shows the first listed variant. For
        // example, variants [a, b] give "a".
        if (!card.variant && !is_ollama && !card.variants.empty()) card.variant = card.variants.front().slug;
        // True whenever the user has chosen nothing, even when the variant came from
        // effective_variant.
        card.variant_is_default = !chosen.has_value();

        card.label = provider_display_name(app, id);
        card.blurb = std::string(card_blurb(id, chosen.has_value()));
        card.has_own_panel = is_ollama;
        cards.push_back(std::move(card));
    }
    return cards;
}

ordered_json provider_cards_value(const std::vector<ProviderCard>& cards) {
    ordered_json out = ordered_json::array();
    for (const auto& card : cards) {
        ordered_json item = ordered_json::object();
        item["id"] = card.id;
        item["label"] = card.label;
        item["providerLabel"] = card.provider_label;
        item["blurb"] = card.blurb;
        item["status"] = card.status;
        item["statusNote"] = card.status_note;
        item["needsModel"] = card.needs_model;
        item["hasOwnPanel"] = card.has_own_panel;
        item["selected"] = card.selected;
        item["selectable"] = card.selectable;
        ordered_json variants = ordered_json::array();
        for (const auto& variant : card.variants) {
            ordered_json v = ordered_json::object();
            v["slug"] = variant.slug;
            v["label"] = variant.label;
            v["note"] = variant.note;
            variants.push_back(std::move(v));
        }
        item["variants"] = std::move(variants);
        item["variant"] = optional_text(card.variant);
        item["variantIsDefault"] = card.variant_is_default;
        item["discovered"] = card.discovered;
        item["scanned"] = card.scanned;
        item["version"] = optional_text(card.version);
        item["action"] = optional_text(card.action);
        item["doing"] = card.doing;
        // The optional job goes through job_json, as in the setup snapshot.
        item["job"] = job_json(card.job);
        item["page"] = optional_text(card.page);
        item["wantsCode"] = card.wants_code;
        item["busy"] = card.busy;
        out.push_back(std::move(item));
    }
    return out;
}

// The same value as provider_cards_value, as compact text.
std::string provider_cards_json(const std::vector<ProviderCard>& cards) {
    return compact_json_text(provider_cards_value(cards));
}

void emit_providers(const AppHandle& app) {
    // Without a shell nothing is sent, and the cards are not even built.
    if (!app->shell) return;
    app->shell->emit("qvn://providers", provider_cards_value(build_provider_cards(app)));
}

SetupSnapshot build_setup_snapshot(const AppHandle& app) {
    auto& setup = setup_state(app);
    auto& registry = registry_state(app);
    struct Fixed {
        ProviderId id;
        std::string_view name;
        std::string_view blurb;
        bool recommended;
    };
    // The wizard lists only the three sign-in tools, in this order, with ChatGPT recommended. The
    // blurbs equal card_blurb's texts for an unchosen variant.
    static constexpr Fixed fixed[] = {
        {ProviderId::chatgpt, "ChatGPT", "Recommended. Uses your ChatGPT plan.", true},
        {ProviderId::claude, "Claude", "Best answers. Uses your Claude plan.", false},
        {ProviderId::gemini, "Gemini", "Uses your Google account.", false},
    };
    SetupSnapshot snapshot;
    for (const auto& row : fixed) {
        SetupProvider provider;
        provider.id = std::string(provider_id_text(row.id));
        provider.name = std::string(row.name);
        provider.blurb = std::string(row.blurb);
        provider.recommended = row.recommended;
        const auto entry = registry.find(row.id);
        provider.installed = entry.has_value();
        // A tool the scan did not find is neither installed nor connected.
        provider.connected = entry && entry->connected;
        provider.doing = setup_doing_label(setup, row.id);
        provider.trouble = setup_trouble(setup, row.id);
        snapshot.providers.push_back(std::move(provider));
    }
    snapshot.busy = setup.busy.load();
    snapshot.can_install = node_available(app);
    snapshot.job = setup_job(setup);
    snapshot.page = pending_sign_in_url(setup);
    snapshot.wants_code = setup.wants_code.load();
    // The hotkeys arrive as JSON text and are parsed, so they embed as a JSON value and not as a
    // string.
    snapshot.hotkeys = ordered_json::parse(hotkeys_json(hotkey_list(app)));
    // The model stays absent (null) when no AI is selected.
    if (auto selected = app->state.selected_ai_label()) snapshot.model = selected->label;
    snapshot.done = app->state.is_setup_done();
    snapshot.start_at = setup.take_start_step();
    return snapshot;
}

// Keys are written in a fixed order through ordered_json, matching the snapshot's fields.
ordered_json setup_snapshot_value(const SetupSnapshot& snapshot) {
    ordered_json out = ordered_json::object();
    ordered_json providers = ordered_json::array();
    for (const auto& provider : snapshot.providers) {
        ordered_json item = ordered_json::object();
        item["id"] = provider.id;
        item["name"] = provider.name;
        item["blurb"] = provider.blurb;
        item["recommended"] = provider.recommended;
        item["installed"] = provider.installed;
        item["connected"] = provider.connected;
        item["doing"] = provider.doing;
        item["trouble"] = optional_text(provider.trouble);
        providers.push_back(std::move(item));
    }
    out["providers"] = std::move(providers);
    out["job"] = job_json(snapshot.job);
    out["busy"] = snapshot.busy;
    out["canInstall"] = snapshot.can_install;
    out["page"] = optional_text(snapshot.page);
    out["wantsCode"] = snapshot.wants_code;
    out["hotkeys"] = snapshot.hotkeys;
    out["model"] = optional_text(snapshot.model);
    out["done"] = snapshot.done;
    out["startAt"] = optional_text(snapshot.start_at);
    return out;
}

std::string setup_snapshot_json(const SetupSnapshot& snapshot) {
    return compact_json_text(setup_snapshot_value(snapshot));
}

} // namespace qvn
