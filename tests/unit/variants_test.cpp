// Which model an answer uses, the name a provider is shown under, and the Ollama models offered.
#include <gtest/gtest.h>

#include "app.h"
#include "provider/variants.h"
#include "support/test_app.h"

namespace qvn {
namespace {

TEST(Variants, EffectiveVariantAndDisplayName) {
    testing::TestApp t;
    struct Row {
        ProviderId id;
        std::optional<std::string> slug;
        const char* name;
    };
    // Nothing chosen and no lists known.
    for (const auto& row : {Row{ProviderId::claude, "opus", "Claude Opus"}, Row{ProviderId::chatgpt, std::nullopt, "ChatGPT"},
                            Row{ProviderId::gemini, std::nullopt, "Gemini"}, Row{ProviderId::ollama, std::nullopt, "Ollama"}}) {
        EXPECT_EQ(effective_variant(t.app, row.id), row.slug) << provider_id_text(row.id);
        EXPECT_EQ(provider_display_name(t.app, row.id), row.name);
    }
    // Gemini takes the first model of its list; lists do not change the others.
    t.app->registry.set_models(ProviderId::gemini, ProviderModels{{{"gemini-2.5-pro", "Gemini 2.5 Pro", ""},
                                                                   {"gemini-2.5-flash", "Gemini 2.5 Flash", ""}}, {}});
    t.app->registry.set_models(ProviderId::chatgpt, ProviderModels{{{"gpt-5.2", "GPT-5.2", ""}}, {}});
    EXPECT_EQ(effective_variant(t.app, ProviderId::gemini), "gemini-2.5-pro");
    EXPECT_EQ(effective_variant(t.app, ProviderId::chatgpt), std::nullopt);
    // A stored choice wins, also when it is no longer in the list.
    t.app->state.store_chosen_variant("gemini", {"gemini-1.0", "Gemini 1.0"});
    t.app->state.store_chosen_variant("chatgpt", {"gpt-5.2", "GPT-5.2"});
    EXPECT_EQ(effective_variant(t.app, ProviderId::gemini), "gemini-1.0");
    EXPECT_EQ(provider_display_name(t.app, ProviderId::gemini), "Gemini 1.0");
    EXPECT_EQ(effective_variant(t.app, ProviderId::chatgpt), "gpt-5.2");
}

TEST(Variants, OllamaOffersOnlyModelsThatSeePictures) {
    testing::TestApp t;
    t.app->ollama.replace_status(OllamaSnapshot{{{"llama3.2-vision:11b", "Llama3.2 Vision (11b)", "7.3 GB", true},
                                                 {"moondream", "Moondream", "", true},
                                                 {"llama3.2", "Llama3.2", "2.0 GB", false}},
                                                "0.12.3", OllamaStatus::running});
    EXPECT_EQ(ollama_variants(t.app),
              (std::vector<Variant>{{"llama3.2-vision:11b", "Ollama · Llama3.2 Vision (11b)", "7.3 GB on this machine."},
                                    {"moondream", "Ollama · Moondream", ""}}));
}

} // namespace
} // namespace qvn
