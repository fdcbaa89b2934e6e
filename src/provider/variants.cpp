/*
 * Decides which model each provider uses and gathers the model lists. effective_variant and
 * provider_display_name prefer the user's saved choice and otherwise fall back per provider.
 * refresh_variants, usually run on a detached thread by spawn_variants_refresh, turns discovery
 * on. It then asks each scanned provider without stored models for its variants and version,
 * stores them, and republishes the scan result after each one.
 */
#include "provider/variants.h"

#include <thread>

#include "ollama.h"
#include "proc.h"
#include "provider.h"
#include "provider/commands.h"
#include "provider/model_lists.h"

namespace qvn {

std::optional<std::string> effective_variant(const AppHandle& app, ProviderId id) {
    // A saved choice wins for every provider, and its slug is used without checking that it is
    // still listed.
    if (auto choice = app->state.chosen_variant(provider_id_text(id))) return choice->slug;
    switch (id) {
    case ProviderId::claude: return "opus";
    case ProviderId::gemini: {
        // Gemini has no fixed default; it uses the first stored model and gives none until a list
        // is stored.
        auto models = provider_variants(app, ProviderId::gemini);
        if (models && !models->variants.empty()) return models->variants.front().slug;
        return std::nullopt;
    }
    case ProviderId::chatgpt:
    case ProviderId::ollama: return std::nullopt;
    }
    return std::nullopt;
}

std::string provider_display_name(const AppHandle& app, ProviderId id) {
    if (auto choice = app->state.chosen_variant(provider_id_text(id))) return choice->label;
    switch (id) {
    case ProviderId::claude: return "Claude Opus";
    case ProviderId::chatgpt: return "ChatGPT";
    case ProviderId::gemini: return "Gemini";
    case ProviderId::ollama: return "Ollama";
    }
    return "";
}

std::vector<Variant> ollama_variants(const AppHandle& app) {
    std::vector<Variant> variants;
    for (const auto& model : ollama_state(app).snapshot().models) {
        // Models not flagged as vision-capable are left out.
        if (!model.vision) continue;
        // The note reads like "4.7 GB on this machine." and is empty when the size is unknown.
        std::string note = model.size.empty() ? std::string() : model.size + " on this machine.";
        variants.push_back(Variant{model.name, "Ollama \u00b7 " + model.label, std::move(note)});
    }
    return variants;
}

namespace {

// The standard output of one tool run; none when the tool could not be run.
std::optional<std::string> tool_output(const AppHandle& app, const LaunchSpec& launch, commands::Args args) {
    ChildRequest request = provider_command(launch);
    for (auto& arg : args) request.args.push_back(std::move(arg));
    request.timeout = app->limits.provider.probe;
    auto result = run_child(*app, std::move(request));
    auto* output = std::get_if<ChildOutput>(&result);
    // A tool that could not be run gives none. claude_variants then reads empty text and falls
    // back to opus and sonnet, while codex_variants gives an empty list.
    if (!output) return std::nullopt;
    // A run stopped at its limit is judged on what it printed so far.
    return std::move(output->stdout);
}

} // namespace

std::vector<Variant> claude_variants(const AppHandle& app, const LaunchSpec& launch) {
    return claude_variants_from_help(tool_output(app, launch, commands::claude_help()).value_or(""));
}

std::vector<Variant> codex_variants(const AppHandle& app, const LaunchSpec& launch) {
    auto output = tool_output(app, launch, commands::codex_debug_models());
    if (!output) return {};
    return codex_variants_from_catalog(*output);
}

void spawn_variants_refresh(const AppHandle& app) {
    // The thread is detached, so the caller never waits for the tool runs; the lambda holds its
    // own copy of the handle.
    std::thread([app] { refresh_variants(app); }).detach();
}

void refresh_variants(const AppHandle& app) {
    // Discovery is set before the loop, so a scan running meanwhile also refreshes the lists.
    registry_state(app).discovery.store(true);
    for (const auto& entry : scan_result(app)) {
        // Providers that already hold models are skipped; clear_models must run first to fetch
        // them again.
        if (has_models(app, entry.id)) continue;
        ProviderModels models;
        // An entry without a launch is ollama, because a tool always has a launch and ollama never
        // does.
        if (!entry.launch) {
            models.variants = ollama_variants(app);
            models.version = ollama_state(app).snapshot().version;
        } else {
            switch (entry.id) {
            case ProviderId::claude: models.variants = claude_variants(app, *entry.launch); break;
            case ProviderId::chatgpt: models.variants = codex_variants(app, *entry.launch); break;
            case ProviderId::gemini: models.variants = agy_models(app, *entry.launch); break;
            case ProviderId::ollama: break;
            }
            models.version = provider_cli_version(app, *entry.launch);
        }
        set_models(app, entry.id, std::move(models));
        // Each list reaches the pages as soon as it is stored.
        store_scan_result(app);
    }
}

} // namespace qvn
