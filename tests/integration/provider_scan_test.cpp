// The provider scan: which tools are found where, their sign-in state, and the connected AIs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "provider.h"
#include "support/fake_ai.h"
#include "support/processes.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fixture for the provider scan. SetUp puts the fake's variables into this process's environment
// and replaces PATH with a single empty folder, so a scan finds only the tools a test places
// there. TearDown undoes both and checks that no child is left behind.
class ProviderScan : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        for (const auto& [name, value] : ai.env()) ::setenv(name.c_str(), value.c_str(), 1);
        if (const char* path = std::getenv("PATH")) saved_path = path;
        fs::create_directories(path_dir);
        ::setenv("PATH", path_dir.c_str(), 1);
        // The scenario member is already initialized here, because members are built before SetUp
        // runs.
        ai.set_scenario(scenario);
    }
    void TearDown() override {
        for (const auto& [name, value] : ai.env()) ::unsetenv(name.c_str());
        ::setenv("PATH", saved_path.c_str(), 1);
        EXPECT_TRUE(testing::no_children_left()) << "a process was left behind";
    }

    // A link named after the tool, to the fake, in the folder.
    fs::path place(const fs::path& folder, const std::string& tool) {
        fs::create_directories(folder);
        fs::create_symlink(ai.program(), folder / tool);
        return folder / tool;
    }

    std::vector<std::string> connected_ids() {
        std::vector<std::string> ids;
        for (const auto& ai : t.app->state.connected_ais()) ids.push_back(ai.id);
        return ids;
    }

    // The selected AI's id, or nullopt when none is selected.
    std::optional<std::string> selected() {
        auto s = t.app->state.selected_ai_label();
        return s ? std::optional(s->id) : std::nullopt;
    }

    testing::TestApp t;
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
    fs::path path_dir = t.dir / "path";
    std::string saved_path;
    // Claude signed in, Codex signed out, agy with one model; --version answers for each.
    json scenario = {
        {"tools",
         {{"claude",
           {{"rules", {{{"when", {{"prefix", {"auth", "status"}}}}, {"steps", {{{"stdout", R"({"loggedIn":true})"}}}}}}}}},
          {"codex",
           {{"rules",
             {{{"when", {{"prefix", {"login", "status"}}}}, {"steps", {{{"stdout", "Not logged in"}}, {{"exit", 1}}}}}}}}},
          {"agy",
           {{"rules",
             {{{"when", {{"args", {"models"}}}}, {"steps", {{{"stdout", "gemini-2.5-pro\tGemini 2.5 Pro\n"}}}}},
              {{"when", {{"args", {"--version"}}}}, {"steps", {{{"stdout", "agy v1.4.2\n"}}}}}}}}}}}};
};

TEST_F(ProviderScan, NothingInstalled) {
    // A connected list left from before must be cleared by a scan that finds nothing.
    t.app->state.replace_connected_ais({{"claude", "Claude Opus"}});
    scan_providers(t.app);
    EXPECT_TRUE(scan_result(t.app).empty());
    // Marked as scanned even when nothing was found.
    EXPECT_TRUE(t.app->registry.scanned);
    EXPECT_TRUE(connected_ids().empty());
    EXPECT_EQ(selected(), std::nullopt);
}

TEST_F(ProviderScan, FindsEachToolProbesItAndKeepsGeminiModels) {
    fs::path engine = *t.app->dirs.local / "engine";
    // The same tool is placed both in the engine folder and on PATH. The expected entry below is
    // the engine copy.
    fs::path engine_claude = place(engine / "bin", "claude");
    place(path_dir, "claude");  // the engine folder wins over the PATH
    fs::path codex = place(path_dir, "codex");
    fs::path agy = place(path_dir, "agy");

    scan_providers(t.app);
    // Entries come in a fixed order, each with its launch path and sign-in state. A signed-out
    // tool stays in the list but is not connected.
    std::vector<ProviderEntry> want = {
        {LaunchSpec{engine_claude, {}}, true, ProviderId::claude},
        {LaunchSpec{codex, {}}, false, ProviderId::chatgpt},
        {LaunchSpec{agy, {}}, true, ProviderId::gemini},
    };
    EXPECT_EQ(scan_result(t.app), want);
    EXPECT_EQ(provider_variants(t.app, ProviderId::gemini),
              (ProviderModels{{{"gemini-2.5-pro", "Gemini 2.5 Pro", ""}}, "1.4.2"}));
    EXPECT_FALSE(has_models(t.app, ProviderId::claude));
    EXPECT_EQ(t.app->state.connected_ais(),
              (std::vector<ConnectedAi>{{"claude", "Claude Opus"}, {"gemini", "Gemini"}}));
    EXPECT_EQ(selected(), "claude");

    // Each probe ran with its own command line.
    std::vector<std::vector<std::string>> runs;
    for (const auto& start : ai.records("start")) {
        auto argv = start["argv"].get<std::vector<std::string>>();
        argv[0] = fs::path(argv[0]).filename();
        runs.push_back(argv);
    }
    // One sign-in probe per tool, then a model listing and a version query for the tool whose
    // rules answer them.
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                        {"claude", "auth", "status"}, {"codex", "login", "status"}, {"agy", "models"},
                        {"agy", "--version"}}));
}

TEST_F(ProviderScan, AScanThrowsAwayEarlierModelLists) {
    // Models stored before the scan must be dropped, even though the same tool is found again.
    t.app->registry.set_models(ProviderId::claude, ProviderModels{{{"opus", "Claude Opus", ""}}, "2.0"});
    place(path_dir, "claude");
    scan_providers(t.app);
    EXPECT_FALSE(has_models(t.app, ProviderId::claude));
    EXPECT_EQ(scan_result(t.app).size(), 1u);
}

TEST(StoreScanResult, SelectionFollowsTheConnectedAis) {
    testing::TestApp t;
    auto entry = [](ProviderId id, bool connected) {
        // This one entry has no launch spec, while the others point at "/bin/x", a path that is
        // never run.
        return ProviderEntry{id == ProviderId::ollama ? std::nullopt : std::optional(LaunchSpec{"/bin/x", {}}),
                             connected, id};
    };
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& ai : t.app->state.connected_ais()) out.push_back(ai.id);
        return out;
    };
    auto selected = [&] {
        auto s = t.app->state.selected_ai_label();
        return s ? s->id : std::string("none");
    };

    // Ollama runs but counts only with a chosen model; a signed-out tool never counts.
    t.app->registry.replace_entries({entry(ProviderId::claude, true), entry(ProviderId::chatgpt, false),
                                     entry(ProviderId::gemini, true), entry(ProviderId::ollama, true)});
    // Of the four entries, only the signed-in ones that have a launch spec count. The entry
    // without one counts only after a variant has been chosen for it.
    store_scan_result(t.app);
    EXPECT_EQ(ids(), (std::vector<std::string>{"claude", "gemini"}));
    EXPECT_EQ(selected(), "claude");

    t.app->state.store_chosen_variant("ollama", {"moondream:latest", "Ollama \xC2\xB7 Moondream"});
    // A chosen variant's label replaces the default label in the connected list.
    t.app->state.store_chosen_variant("claude", {"sonnet", "Claude Sonnet"});
    store_scan_result(t.app);
    EXPECT_EQ(t.app->state.connected_ais(),
              (std::vector<ConnectedAi>{{"claude", "Claude Sonnet"}, {"gemini", "Gemini"},
                                        {"ollama", "Ollama \xC2\xB7 Moondream"}}));

    // The selected AI stays while connected; when it goes the first one takes its place, and the
    // preferred AI comes back once it is connected again.
    ASSERT_TRUE(t.app->state.select_ready_model("gemini"));
    store_scan_result(t.app);
    EXPECT_EQ(selected(), "gemini");
    t.app->registry.replace_entries({entry(ProviderId::claude, true), entry(ProviderId::gemini, false)});
    store_scan_result(t.app);
    // When the selected AI is no longer connected, the first connected one takes its place, but
    // the preference is kept.
    EXPECT_EQ(selected(), "claude");
    EXPECT_EQ(t.app->state.preferred_ai(), "gemini");
    t.app->registry.replace_entries({entry(ProviderId::claude, true), entry(ProviderId::gemini, true)});
    store_scan_result(t.app);
    EXPECT_EQ(selected(), "gemini");

    // No entries at all clear both the connected list and the selection.
    t.app->registry.replace_entries({});
    store_scan_result(t.app);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(selected(), "none");
}

} // namespace
} // namespace qvn
