/*
 * Keeps the provider registry behind two locks and fills it from scans. Each AI tool is found on
 * disk and started with a probe command, and pure reader functions read its output; Ollama's entry
 * comes from its server status instead. scan_providers builds a fresh entry list, swaps it in and
 * resets the model lists, then hands off to store_scan_result. That step turns connected entries
 * into AppState's connected AIs and refreshes the tray and pages. Every accessor goes through
 * registry_state, and the entry list is swapped and copied under its lock, so a reader gets either
 * the old list or the new one, never a mix.
 */
#include "provider.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fatal.h"
#include "ollama.h"
#include "platform/thread.h"
#include "provider/commands.h"
#include "provider/variants.h"
#include "setup/snapshot.h"
#include "text.h"
#include "tray.h"

namespace qvn {

namespace {

// The characters a slug from `agy models` may hold: ASCII letters, digits, '-', '.' and '_'. Any
// other byte, including a space or a non-ASCII byte, rejects the whole line.
bool is_slug_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

} // namespace

// --- Registry --------------------------------------------------------------------------------

std::vector<ProviderEntry> Registry::entries() const {
    // Entries have their own lock, apart from the model lists. They are returned as a copy, so
    // callers can read them after the lock is released.
    std::lock_guard lock(entries_mu_);
    return entries_;
}

void Registry::replace_entries(std::vector<ProviderEntry> entries) {
    std::lock_guard lock(entries_mu_);
    entries_ = std::move(entries);
}

std::optional<ProviderEntry> Registry::find(ProviderId id) const {
    std::lock_guard lock(entries_mu_);
    for (const auto& entry : entries_) {
        if (entry.id == id) return entry;
    }
    return std::nullopt;
}

std::optional<ProviderModels> Registry::models(ProviderId id) const {
    std::lock_guard lock(models_mu_);
    // Gives a copy; an id not set since the last clear_models gives none.
    auto it = models_.find(id);
    if (it == models_.end()) return std::nullopt;
    return it->second;
}

bool Registry::has_models(ProviderId id) const {
    std::lock_guard lock(models_mu_);
    return models_.contains(id);
}

void Registry::set_models(ProviderId id, ProviderModels models) {
    std::lock_guard lock(models_mu_);
    // Overwrites any list already stored for the id.
    models_[id] = std::move(models);
}

void Registry::clear_models() {
    std::lock_guard lock(models_mu_);
    models_.clear();
}

Registry& registry_state(const AppHandle& app) { return app->registry; }

std::optional<ProviderEntry> find_provider(const AppHandle& app, ProviderId id) {
    return registry_state(app).find(id);
}

std::vector<ProviderEntry> scan_result(const AppHandle& app) { return registry_state(app).entries(); }

std::optional<ProviderModels> provider_variants(const AppHandle& app, ProviderId id) {
    return registry_state(app).models(id);
}

bool has_models(const AppHandle& app, ProviderId id) { return registry_state(app).has_models(id); }

void set_models(const AppHandle& app, ProviderId id, ProviderModels models) {
    registry_state(app).set_models(id, std::move(models));
}

// --- Scans -----------------------------------------------------------------------------------

void rescan_providers(const AppHandle& app) {
    // The scan runs detached, so nothing waits for it. If the thread cannot be started, the
    // program stops through fatal_stop.
    if (!spawn_detached([app] { scan_providers(app); }, kWorkerStackSize)) {
        fatal_stop("the provider scan thread could not be started");
    }
}

void scan_providers(const AppHandle& app) {
    std::vector<ProviderEntry> entries;
    // Gemini's model list is held here and stored only after clear_models below; stored earlier,
    // the clear would drop it.
    std::optional<ProviderModels> gemini_models;
    for (ProviderId id : kProviderOrder) {
        if (id == ProviderId::ollama) {
            OllamaStatus status = refresh_ollama_status(app);
            // A missing Ollama gets no entry at all. An installed one gets an entry with no launch
            // spec, connected only while its server is running.
            if (status == OllamaStatus::missing) continue;
            entries.push_back(ProviderEntry{std::nullopt, status == OllamaStatus::running, id});
            continue;
        }
        auto launch = find_provider_cli(app, id);
        // A provider whose tool is not found is left out, so the entry list holds only tools that
        // were found.
        if (!launch) continue;
        bool connected = false;
        switch (id) {
        case ProviderId::claude: connected = claude_auth_status(app, *launch); break;
        case ProviderId::chatgpt: connected = codex_login_status(app, *launch); break;
        case ProviderId::gemini: {
            auto variants = agy_models(app, *launch);
            // For Gemini, the model listing doubles as the sign-in probe: any model read means
            // connected. The list from that same run is kept together with the tool's version.
            connected = !variants.empty();
            if (connected) gemini_models = ProviderModels{std::move(variants), provider_cli_version(app, *launch)};
            break;
        }
        // Not reached, since Ollama is handled above; it is listed so the switch names every id.
        case ProviderId::ollama: break;
        }
        entries.push_back(ProviderEntry{std::move(launch), connected, id});
    }

    Registry& registry = registry_state(app);
    registry.replace_entries(std::move(entries));
    // Models of the previous scan are dropped because the entries they belonged to were just
    // replaced.
    registry.clear_models();
    registry.scanned = true;
    if (gemini_models) registry.set_models(ProviderId::gemini, std::move(*gemini_models));

    store_scan_result(app);
    emit_ollama_page(app);
    emit_setup(app);
    if (registry.discovery) spawn_variants_refresh(app);
}

std::optional<LaunchSpec> find_provider_cli(const AppHandle& app, ProviderId id) {
    auto tool = provider_tool_name(id);
    // A provider with no tool name is never looked up.
    if (!tool) return std::nullopt;
    if (auto engine = engine_dir(app)) {
        // The engine folder is tried before its bin folder, and both before the PATH, so a copy in
        // the engine folder wins over one on the PATH.
        for (const auto& folder : {*engine, *engine / "bin"}) {
            if (auto launch = find_installed_cli(app, folder, *tool, id)) return launch;
        }
    }
    // A PATH hit is checked again through find_installed_cli in its folder, which may still give
    // none.
    if (auto found = which_in_path(*tool)) return find_installed_cli(app, found->parent_path(), *tool, id);
    return std::nullopt;
}

ChildRequest provider_command(const LaunchSpec& launch) {
    ChildRequest request;
    request.program = launch.program;
    request.args = launch.leading_args;
    // A default only; run_tool and the answer runs replace it with their own limit.
    request.timeout = std::chrono::seconds(60);
    return request;
}

namespace {

// Runs the tool with the extra arguments and limit; none when it cannot be run.
std::optional<ChildOutput> run_tool(const AppHandle& app, const LaunchSpec& launch, commands::Args args,
                                    std::chrono::milliseconds limit) {
    ChildRequest request = provider_command(launch);
    // The extra arguments go after the launch spec's leading arguments.
    for (auto& arg : args) request.args.push_back(std::move(arg));
    request.timeout = limit;
    auto result = run_child(*app, std::move(request));
    // Any ChildError, including a failed start, gives none. A ChildOutput is returned as it is,
    // even one with timed_out set.
    if (auto* output = std::get_if<ChildOutput>(&result)) return std::move(*output);
    return std::nullopt;
}

} // namespace

bool claude_auth_status(const AppHandle& app, const LaunchSpec& launch) {
    auto out = run_tool(app, launch, commands::claude_auth_status(), app->limits.provider.probe);
    // A probe that could not run counts as signed out.
    return out && read_claude_auth_status(out->stdout);
}

bool codex_login_status(const AppHandle& app, const LaunchSpec& launch) {
    auto out = run_tool(app, launch, commands::codex_login_status(), app->limits.provider.probe);
    // The exit code stays optional here, so a run that gave none can be judged as signed out by
    // the reader.
    return out && read_codex_login_status(out->stdout, out->stderr, out->exit_code);
}

std::vector<Variant> agy_models(const AppHandle& app, const LaunchSpec& launch) {
    auto out = run_tool(app, launch, commands::agy_models(), app->limits.provider.agy_models);
    // A failed run gives an empty list, which scan_providers reads as not connected.
    if (!out) return {};
    return read_agy_models(out->stdout);
}

std::optional<std::string> provider_cli_version(const AppHandle& app, const LaunchSpec& launch) {
    auto out = run_tool(app, launch, commands::tool_version(), app->limits.provider.probe);
    if (!out) return std::nullopt;
    return read_tool_version(out->stdout);
}

void store_scan_result(const AppHandle& app) {
    std::vector<ConnectedAi> connected;
    for (const auto& entry : scan_result(app)) {
        if (!entry.connected) continue;
        std::string id(provider_id_text(entry.id));
        // Ollama answers only with a chosen model.
        if (entry.id == ProviderId::ollama && !app->state.chosen_variant(id)) continue;
        connected.push_back(ConnectedAi{id, provider_display_name(app, entry.id)});
    }
    app->state.replace_connected_ais(std::move(connected));
    // Once the list is replaced, the preferred AI, if AppState has one, is handed to
    // select_ready_model.
    if (auto preferred = app->state.preferred_ai()) app->state.select_ready_model(*preferred);
    // The tray and the pages are refreshed last, from the list just stored.
    rebuild_tray_menu(app);
    emit_providers(app);
}

// --- Readers ---------------------------------------------------------------------------------

bool read_claude_auth_status(std::string_view out) {
    // Text before the first brace is ignored. For example, `Status: {"loggedIn":true}` gives true,
    // while output with no brace at all gives false.
    auto brace = out.find('{');
    if (brace == std::string_view::npos) return false;
    std::string_view body = trim_white_space(out.substr(brace));
    // Parsing without exceptions yields a discarded value on bad or trailing text, and that value
    // fails the object check below.
    auto status = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!status.is_object()) return false;
    auto it = status.find("loggedIn");
    // A loggedIn that is missing, is not a boolean, or is false reads as signed out.
    return it != status.end() && it->is_boolean() && it->get<bool>();
}

bool read_codex_login_status(std::string_view out, std::string_view err, std::optional<int> exit_code) {
    // An optional without a value compares unequal to 0, so a run with no exit code counts as
    // signed out.
    if (exit_code != 0) return false;
    std::string text = ascii_lower(out);
    // Output and error are joined with a space, so both streams are searched in one pass.
    text += ' ';
    text += ascii_lower(err);
    // This check comes first because "not logged in" also contains "logged in". For example, "Not
    // logged in" lowers to a match here and gives false.
    if (text.find("not logged in") != std::string::npos) return false;
    return text.find("logged in") != std::string::npos;
}

std::vector<Variant> read_agy_models(std::string_view out) {
    std::vector<Variant> variants;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        // A last line without a line feed runs to the end of the text. The next start then lies
        // past the end, which ends the loop.
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = trim_white_space_end(out.substr(start, end - start));
        start = end + 1;
        auto tab = line.find('\t');
        // Lines with no tab, blank lines among them, are skipped.
        if (tab == std::string_view::npos) continue;
        std::string_view slug = trim_white_space(line.substr(0, tab));
        std::string_view label = trim_white_space(line.substr(tab + 1));
        if (slug.empty() || label.empty()) continue;
        if (!std::all_of(slug.begin(), slug.end(), is_slug_char)) continue;
        // For example, "m-1\tModel One" gives slug "m-1", label "Model One" and an empty third
        // field.
        variants.push_back(Variant{std::string(slug), std::string(label), ""});
    }
    return variants;
}

std::optional<std::string> read_tool_version(std::string_view out) {
    // Words are cut at Unicode white space (a no-break space counts), as the other text rules do.
    for (std::string_view word : split_white_space(out)) {
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        bool digits_and_dots = std::all_of(word.begin(), word.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
        bool has_digit = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
        // For example, in "tool v1.2.3 (build)" the word "tool" has no digit, and "v1.2.3" gives
        // "1.2.3". A word like "vv" strips to empty and is skipped, since it holds no digit.
        if (digits_and_dots && has_digit) return std::string(word);
    }
    return std::nullopt;
}

} // namespace qvn
