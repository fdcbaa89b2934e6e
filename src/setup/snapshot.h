#pragma once
// The records behind the two views of the providers: the settings window's provider cards
// ("qvn://providers", the commands `providers` and `select_provider`) and the setup wizard's
// snapshot ("qvn://setup", the command `wizard`). Both are built fresh from the registry, the
// chosen models, AppState and the Setup record, and written with their keys in a fixed order.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.h"
#include "progress_job.h"
#include "provider/ids.h"
#include "provider/registry.h"
#include "setup.h"

namespace qvn {

struct ProviderCard {
    std::string id;
    std::string label;
    std::string provider_label;
    std::string blurb;
    std::string status;       // "missing", "signed-out", "connected", "error"
    std::string status_note;
    bool needs_model = false;
    bool has_own_panel = false;
    bool selected = false;
    bool selectable = false;
    std::vector<Variant> variants;
    std::optional<std::string> variant;
    bool variant_is_default = true;
    bool discovered = false;
    bool scanned = false;
    std::optional<std::string> version;
    std::optional<std::string> action; // "install", "connect", "setup"
    std::string doing;                 // "installing", "signing-in" or ""
    std::optional<ProgressJob> job;
    std::optional<std::string> page;
    bool wants_code = false;
    bool busy = false;
};

// The four cards in the order claude, chatgpt, gemini, ollama.
std::vector<ProviderCard> build_provider_cards(const AppHandle& app);
nlohmann::ordered_json provider_cards_value(const std::vector<ProviderCard>& cards);
// A compact JSON array of the cards.
std::string provider_cards_json(const std::vector<ProviderCard>& cards);
// Builds the cards and emits them as "qvn://providers" to every window; failures are ignored.
void emit_providers(const AppHandle& app);

struct SetupProvider {
    std::string id;
    std::string name;
    std::string blurb;
    bool recommended = false;
    bool installed = false;
    bool connected = false;
    std::string doing;
    std::optional<std::string> trouble;
};

struct SetupSnapshot {
    std::vector<SetupProvider> providers; // chatgpt, claude, gemini
    std::optional<ProgressJob> job;
    bool busy = false;
    bool can_install = false;
    std::optional<std::string> page;
    bool wants_code = false;
    nlohmann::ordered_json hotkeys = nlohmann::ordered_json::array();
    std::optional<std::string> model;
    bool done = false;
    std::optional<std::string> start_at;
};

// The wizard's view. Takes the wizard's start step out of the Setup, so only the first
// snapshot after a notification opened the wizard at a step carries it.
SetupSnapshot build_setup_snapshot(const AppHandle& app);
nlohmann::ordered_json setup_snapshot_value(const SetupSnapshot& snapshot);
// A compact JSON object.
std::string setup_snapshot_json(const SetupSnapshot& snapshot);

} // namespace qvn
