#include "provider/variants.h"

#include "provider.h"

namespace qvn {

std::optional<std::string> effective_variant(const AppHandle& app, ProviderId id) {
    if (auto choice = app->state.chosen_variant(provider_id_text(id))) return choice->slug;
    switch (id) {
    case ProviderId::claude: return "opus";
    case ProviderId::gemini: {
        auto models = provider_variants(app, ProviderId::gemini);
        if (models && !models->variants.empty()) return models->variants.front().slug;
        return std::nullopt;
    }
    default: return std::nullopt;
    }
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

void spawn_variants_refresh(const AppHandle&) {}

} // namespace qvn
