// The refresh of the model lists against fake_ai playing the three tools, and the Ollama list.
#include <gtest/gtest.h>

#include "app.h"
#include "platform/posix/scoped_env.h"
#include "provider.h"
#include "provider/variants.h"
#include "support/fake_ai.h"
#include "support/processes.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using nlohmann::json;

// Help text of the fake claude. The expected list holds only the aliases from the --model lines
// (fable, opus, sonnet), not the full name and not the haiku on the fallback line.
constexpr const char* kHelp =
    "Usage: claude [options] [command] [prompt]\n\nOptions:\n"
    "  --model <model>            Model for the current session. Provide an alias for the latest model\n"
    "                             (e.g. 'fable', 'opus' or 'sonnet') or a model's full name\n"
    "                             (e.g. 'claude-sonnet-4-5-20250929').\n"
    "  --fallback-model <model>   Enable automatic fallback to 'haiku'\n";

// Catalog of the fake codex, behind a first line that is not JSON. In the expected list the empty
// display name of gpt-5.2 becomes its slug, "Best for code. Slow." keeps only its first sentence,
// and the hidden entry is dropped.
constexpr const char* kCatalog =
    "Loading models\n"
    R"({"models":[{"slug":"gpt-5.2-codex","display_name":"GPT-5.2 Codex","description":"Best for code. Slow.","visibility":"list","priority":2},)"
    R"({"slug":"gpt-5.2","display_name":"","visibility":"list","priority":1},{"slug":"secret","visibility":"hide"}]})";

// One fake_ai rule keyed by an argument prefix, with the steps fake_ai runs for it. Here each rule
// has one step that prints to stdout.
json rule(json prefix, json steps) { return {{"when", {{"prefix", std::move(prefix)}}}, {"steps", std::move(steps)}}; }

class VariantsRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        // On Linux, orphaned descendants are reparented to a subreaper, so TearDown can see any
        // process the tools left running.
        testing::become_subreaper();
        // Real time is used, since the tools run as real child processes.
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        // The version lines are cut to their numbers: "2.0.14 (Claude Code)" gives 2.0.14,
        // "codex-cli 0.98.0" gives 0.98.0 and "agy v1.4.2" gives 1.4.2. Of agy's two list lines,
        // only gemini-2.5-pro is expected; the "bad slug" line is dropped.
        ai.set_scenario({{"tools",
                          {{"claude", {{"rules", {rule({"--help"}, {{{"stdout", kHelp}}}),
                                                  rule({"--version"}, {{{"stdout", "2.0.14 (Claude Code)\n"}}})}}}},
                           {"codex", {{"rules", {rule({"debug", "models"}, {{{"stdout", kCatalog}}}),
                                                 rule({"--version"}, {{{"stdout", "codex-cli 0.98.0\n"}}})}}}},
                           {"agy", {{"rules", {rule({"models"}, {{{"stdout", "gemini-2.5-pro\tGemini 2.5 Pro\nbad slug\tX\n"}}}),
                                               rule({"--version"}, {{{"stdout", "agy v1.4.2\n"}}})}}}}}}});
        // Only moondream, whose fourth field is true, is expected. Its "1.6 GB" becomes "1.6 GB on
        // this machine." and its label gains the "Ollama · " prefix.
        t.app->ollama.replace_status(OllamaSnapshot{{{"moondream", "Moondream", "1.6 GB", true}, {"llama3.2", "Llama3.2", "", false}},
                                                    "0.12.3", OllamaStatus::running});
    }
    void TearDown() override { EXPECT_TRUE(testing::no_children_left()) << "a process was left behind"; }

    // Each entry starts the fake_ai link of that name, and the scenario holds rules under the same
    // name.
    ProviderEntry tool(ProviderId id, const char* name) { return ProviderEntry{LaunchSpec{ai.link(name), {}}, false, id}; }

    testing::TestApp t;
    // Members are built in declaration order, so `ai` must come before the two variables that read
    // its paths.
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
    posix::ScopedEnv scenario{"QVN_FAKE_AI_SCENARIO", ai.scenario_path().string()};
    posix::ScopedEnv log{"QVN_FAKE_AI_LOG", ai.log_path().string()};
};

TEST_F(VariantsRefresh, EveryProviderGetsItsListAndVersion) {
    t.app->registry.replace_entries({tool(ProviderId::claude, "claude"), tool(ProviderId::chatgpt, "codex"),
                                     tool(ProviderId::gemini, "agy"), ProviderEntry{std::nullopt, true, ProviderId::ollama}});
    refresh_variants(t.app);
    EXPECT_TRUE(t.app->registry.discovery);

    auto claude = t.app->registry.models(ProviderId::claude);
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->variants, (std::vector<Variant>{{"fable", "Claude Fable", ""},
                                                      {"opus", "Claude Opus", "Best answers. Slowest."},
                                                      {"sonnet", "Claude Sonnet", "Nearly as good, noticeably faster."}}));
    EXPECT_EQ(claude->version, "2.0.14");
    auto codex = t.app->registry.models(ProviderId::chatgpt);
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->variants, (std::vector<Variant>{{"gpt-5.2", "gpt-5.2", ""}, {"gpt-5.2-codex", "GPT-5.2 Codex", "Best for code."}}));
    EXPECT_EQ(codex->version, "0.98.0");
    auto gemini = t.app->registry.models(ProviderId::gemini);
    ASSERT_TRUE(gemini);
    EXPECT_EQ(gemini->variants, (std::vector<Variant>{{"gemini-2.5-pro", "Gemini 2.5 Pro", ""}}));
    EXPECT_EQ(gemini->version, "1.4.2");
    auto ollama = t.app->registry.models(ProviderId::ollama);
    ASSERT_TRUE(ollama);
    EXPECT_EQ(ollama->variants, (std::vector<Variant>{{"moondream", "Ollama · Moondream", "1.6 GB on this machine."}}));
    EXPECT_EQ(ollama->version, "0.12.3");

    // The pages saw the cards after each list was stored.
    std::size_t card_events = 0;
    for (const auto& event : t.shell->events()) card_events += event.name == "qvn://providers";
    // One providers event per stored list, four providers here.
    EXPECT_EQ(card_events, 4u);

    // Lists already held are not asked for again.
    const auto runs = ai.records("start").size();
    refresh_variants(t.app);
    EXPECT_EQ(ai.records("start").size(), runs);
}

TEST_F(VariantsRefresh, ToolsThatCannotRunGiveTheFallBacks) {
    const auto missing = t.dir / "missing";
    // Paths under a folder that was never created, so no tool can start.
    t.app->registry.replace_entries({ProviderEntry{LaunchSpec{missing / "claude", {}}, true, ProviderId::claude},
                                     ProviderEntry{LaunchSpec{missing / "codex", {}}, true, ProviderId::chatgpt},
                                     ProviderEntry{LaunchSpec{missing / "agy", {}}, true, ProviderId::gemini}});
    refresh_variants(t.app);
    // Claude falls back to opus and sonnet without fable, and has no version.
    EXPECT_EQ(t.app->registry.models(ProviderId::claude),
              (ProviderModels{{{"opus", "Claude Opus", "Best answers. Slowest."},
                               {"sonnet", "Claude Sonnet", "Nearly as good, noticeably faster."}},
                              std::nullopt}));
    // Codex and Gemini have no fallback list and get an empty one.
    EXPECT_EQ(t.app->registry.models(ProviderId::chatgpt), (ProviderModels{{}, std::nullopt}));
    EXPECT_EQ(t.app->registry.models(ProviderId::gemini), (ProviderModels{{}, std::nullopt}));
}

} // namespace
} // namespace qvn
