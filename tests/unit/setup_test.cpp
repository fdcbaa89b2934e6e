// The Setup record and its jobs, the provider cards and the setup snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app.h"
#include "setup.h"
#include "setup/snapshot.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

// Only the kind varies between the jobs these tests build; target, text and progress of 40 stay
// fixed.
ProgressJob job_of(std::string kind) { return ProgressJob{std::move(kind), "ChatGPT", "Installing\u2026", "", 40}; }

TEST(SetupJobs, ClaimAndEndMoveTheRecordThroughItsStates) {
    qvn::Setup setup;
    // Leftover state from earlier runs: trouble for two providers, a cancel sent while idle and a
    // stale page; the claim below shows which of these it clears.
    setup.set_trouble(ProviderId::claude, "old claude failure");
    setup.set_trouble(ProviderId::chatgpt, "old chatgpt failure");
    setup.cancel = true;  // sent while nothing ran
    setup.set_page("https://stale");

    // A claim clears cancel, the page and only the claiming provider's trouble; the other
    // provider's trouble stays.
    ASSERT_TRUE(claim_setup(setup, ProviderId::claude));
    EXPECT_TRUE(setup.busy);
    EXPECT_FALSE(setup.cancel);
    EXPECT_EQ(setup_target(setup), ProviderId::claude);
    EXPECT_EQ(setup_trouble(setup, ProviderId::claude), std::nullopt);
    EXPECT_EQ(setup_trouble(setup, ProviderId::chatgpt), "old chatgpt failure");
    EXPECT_EQ(pending_sign_in_url(setup), std::nullopt);
    // While busy, a claim by any other provider fails and the target stays on the first.
    EXPECT_FALSE(claim_setup(setup, ProviderId::gemini));  // one job at a time
    EXPECT_EQ(setup_target(setup), ProviderId::claude);

    auto channel = std::make_shared<CodeChannel>();
    setup.set_code_sender(channel);
    setup.wants_code = true;
    set_setup_job(setup, job_of("sign-in"));
    // Only the first page is stored: the second call returns false and keeps the first address.
    EXPECT_TRUE(setup.set_page_if_empty("https://example.test/device"));
    EXPECT_FALSE(setup.set_page_if_empty("https://second"));
    // The code is queued on the installed channel and read back at once.
    EXPECT_TRUE(setup.send_code("ABCD-1234"));
    EXPECT_EQ(channel->receive_until(std::chrono::steady_clock::now()), "ABCD-1234");

    // Ending with a failure releases the Setup, clears job, target, page, the code request and the
    // sender, and stores the failure text as that provider's trouble.
    end_setup_job(setup, ProviderId::claude, SetupFailed{"Claude would not sign in."});
    EXPECT_FALSE(setup.busy);
    EXPECT_FALSE(setup.wants_code);
    EXPECT_EQ(setup_job(setup), std::nullopt);
    EXPECT_EQ(setup_target(setup), std::nullopt);
    EXPECT_EQ(pending_sign_in_url(setup), std::nullopt);
    // The sender was dropped when the job ended, so a late code is refused.
    EXPECT_FALSE(setup.send_code("late"));
    EXPECT_EQ(setup_trouble(setup, ProviderId::claude), "Claude would not sign in.");

    // Another provider's job leaves Claude's text; a new Claude claim removes it.
    ASSERT_TRUE(claim_setup(setup, ProviderId::chatgpt));
    // A success clears only the ending provider's trouble; the other provider's stored failure
    // text stays.
    end_setup_job(setup, ProviderId::chatgpt, SetupDone{});
    EXPECT_EQ(setup_trouble(setup, ProviderId::claude), "Claude would not sign in.");
    EXPECT_EQ(setup_trouble(setup, ProviderId::chatgpt), std::nullopt);
    // A new claim by the provider that failed clears its text, and ending by cancel stores none.
    ASSERT_TRUE(claim_setup(setup, ProviderId::claude));
    EXPECT_EQ(setup_trouble(setup, ProviderId::claude), std::nullopt);
    end_setup_job(setup, ProviderId::claude, SetupCancelled{});
    EXPECT_EQ(setup_trouble(setup, ProviderId::claude), std::nullopt);
}

// Fifty rounds of four threads racing to claim, two of them for the same provider; in every round
// exactly one claim may return true.
TEST(SetupJobs, OfManyConcurrentClaimsExactlyOneWins) {
    for (int round = 0; round < 50; ++round) {
        qvn::Setup setup;
        // Atomic because the threads increment it concurrently.
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (ProviderId id : {ProviderId::claude, ProviderId::chatgpt, ProviderId::gemini, ProviderId::claude}) {
            threads.emplace_back([&, id] {
                if (claim_setup(setup, id)) ++winners;
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(winners, 1);
    }
}

TEST(SetupJobs, DoingLabelFollowsTheTargetAndItsJob) {
    qvn::Setup setup;
    // The label is empty with no claim and for any provider other than the target.
    EXPECT_EQ(setup_doing_label(setup, ProviderId::chatgpt), "");
    ASSERT_TRUE(claim_setup(setup, ProviderId::chatgpt));
    // The label already reads "installing" after a claim, before any job is set.
    EXPECT_EQ(setup_doing_label(setup, ProviderId::chatgpt), "installing");  // claimed, no job yet
    EXPECT_EQ(setup_doing_label(setup, ProviderId::claude), "");
    set_setup_job(setup, job_of("engine"));
    EXPECT_EQ(setup_doing_label(setup, ProviderId::chatgpt), "installing");
    set_setup_job(setup, job_of("sign-in"));
    // Only a job of kind "sign-in" switches the label to "signing-in"; "engine" keeps
    // "installing".
    EXPECT_EQ(setup_doing_label(setup, ProviderId::chatgpt), "signing-in");
}

TEST(SetupJobs, CancelWatcherRaisesTheRunFlag) {
    testing::TestApp t;
    // A real sleeper with a 5 ms poll, so the watcher loop runs in real time and notices changes
    // quickly.
    t.app->sleeper = std::make_shared<SystemSleeper>();
    t.app->limits.setup.cancel_poll = std::chrono::milliseconds(5);
    auto run_flag = std::make_shared<std::atomic<bool>>(false);
    // The watcher runs on its own thread; raising cancel must set the run flag, and the join shows
    // the watcher then returns.
    std::thread watcher([&] { watch_setup_cancel(t.app, run_flag); });
    t.app->setup.cancel = true;
    EXPECT_TRUE(testing::wait_until([&] { return run_flag->load(); }));
    watcher.join();

    // A run that ends by itself stops the watcher without any cancel.
    t.app->setup.cancel = false;
    auto second = std::make_shared<std::atomic<bool>>(false);
    std::thread other([&] { watch_setup_cancel(t.app, second); });
    // The run flag is set by the run itself; the watcher must still return, and it leaves cancel
    // false.
    second->store(true);
    other.join();
    EXPECT_FALSE(t.app->setup.cancel);
}

class CardsTest : public ::testing::Test {
protected:
    testing::TestApp t;
    // Cards keyed by id for lookup; if two cards shared an id, the later one would replace the
    // earlier.
    std::map<std::string, ProviderCard> cards() {
        std::map<std::string, ProviderCard> by_id;
        for (auto& card : build_provider_cards(t.app)) by_id[card.id] = card;
        return by_id;
    }
    // Replaces the registry entries and marks the registry scanned, as a finished scan would.
    void scan(std::vector<ProviderEntry> entries) {
        t.app->registry.replace_entries(std::move(entries));
        t.app->registry.scanned = true;
    }
    // Entry with a fixed launch path and the given connected flag.
    static ProviderEntry tool(ProviderId id, bool connected) {
        return ProviderEntry{LaunchSpec{"/usr/bin/tool", {}}, connected, id};
    }
};

TEST_F(CardsTest, BeforeTheFirstScan) {
    auto list = build_provider_cards(t.app);
    // Before any scan there are four cards in a fixed order: the first provider first and the
    // local-model provider last.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, "claude");
    EXPECT_EQ(list[3].id, "ollama");
    for (const auto& card : list) {
        EXPECT_EQ(card.status, "missing") << card.id;
        EXPECT_EQ(card.status_note, "Not installed");
        // The last card offers "setup" where the other three offer "install".
        EXPECT_EQ(card.action, card.id == "ollama" ? "setup" : "install");
        EXPECT_FALSE(card.scanned);
        EXPECT_FALSE(card.discovered);
        EXPECT_TRUE(card.variants.empty());
    }
    const std::string json = provider_cards_json(list);
    // Only the first object is compared: the substring ends one character past the first "},{",
    // which keeps its closing brace. Keys are camelCase, and an absent version, job or page is
    // written as null.
    EXPECT_EQ(json.substr(0, json.find("},{") + 1),
              "[{\"id\":\"claude\",\"label\":\"Claude Opus\",\"providerLabel\":\"Claude\",\"blurb\":\"Best answers. "
              "Uses your Claude plan.\",\"status\":\"missing\",\"statusNote\":\"Not installed\",\"needsModel\":false,"
              "\"hasOwnPanel\":false,\"selected\":false,\"selectable\":false,\"variants\":[],\"variant\":\"opus\","
              "\"variantIsDefault\":true,\"discovered\":false,\"scanned\":false,\"version\":null,\"action\":\"install\","
              "\"doing\":\"\",\"job\":null,\"page\":null,\"wantsCode\":false,\"busy\":false}");
}

TEST_F(CardsTest, StatusActionAndDoing) {
    // Two tools are installed but not connected, one is connected, and the last entry has no
    // launch spec but is connected.
    scan({tool(ProviderId::claude, false), tool(ProviderId::chatgpt, false), tool(ProviderId::gemini, true),
          ProviderEntry{std::nullopt, true, ProviderId::ollama}});
    auto& setup = t.app->setup;
    setup.set_trouble(ProviderId::claude, "Claude would not sign in.");
    setup.set_trouble(ProviderId::gemini, "An old failure.");
    // The claimed provider gets a sign-in job, a page and a code request; the cards must show
    // these on its card only.
    ASSERT_TRUE(claim_setup(setup, ProviderId::chatgpt));
    set_setup_job(setup, job_of("sign-in"));
    setup.set_page("https://auth.example/device");
    setup.wants_code = true;

    // Expected values for each card; a nullopt action means the card offers no action.
    struct Row {
        const char* id;
        const char* status;
        const char* note;
        std::optional<std::string> action;
        const char* doing;
        bool has_job;
    } rows[] = {
        {"claude", "error", "Claude would not sign in.", "connect", "", false},
        {"chatgpt", "signed-out", "Installed, but not connected", std::nullopt, "signing-in", true},
        {"gemini", "connected", "Connected", std::nullopt, "", false},  // trouble on a connected provider is hidden
        {"ollama", "signed-out", "Running \u2014 no model chosen yet", "setup", "", false},
    };
    auto by_id = cards();
    for (const auto& row : rows) {
        const auto& card = by_id[row.id];
        EXPECT_EQ(card.status, row.status) << row.id;
        EXPECT_EQ(card.status_note, row.note) << row.id;
        EXPECT_EQ(card.action, row.action) << row.id;
        EXPECT_EQ(card.doing, row.doing) << row.id;
        EXPECT_EQ(card.job.has_value(), row.has_job) << row.id;
        // Job, page and code request appear only on the card of the provider being set up.
        EXPECT_EQ(card.page.has_value(), row.has_job) << row.id;
        EXPECT_EQ(card.wants_code, row.has_job) << row.id;
        // Every card reports busy while any job holds the Setup.
        EXPECT_TRUE(card.busy) << row.id;
    }
    // The connected last card has no chosen model, so it needs one and cannot be selected; the
    // connected third card can.
    EXPECT_TRUE(by_id["ollama"].needs_model);
    EXPECT_FALSE(by_id["ollama"].selectable);
    EXPECT_TRUE(by_id["gemini"].selectable);

    // After the failure the card moves to error and offers connect, and no card is busy any more.
    end_setup_job(setup, ProviderId::chatgpt, SetupFailed{"ChatGPT would not sign in."});
    by_id = cards();
    EXPECT_EQ(by_id["chatgpt"].status, "error");
    EXPECT_EQ(by_id["chatgpt"].action, "connect");
    EXPECT_FALSE(by_id["chatgpt"].busy);

    // A failed install of a missing tool offers the install again.
    scan({});
    setup.set_trouble(ProviderId::claude, "npm failed.");
    by_id = cards();
    EXPECT_EQ(by_id["claude"].status, "error");
    EXPECT_EQ(by_id["claude"].action, "install");
}

TEST_F(CardsTest, VariantsLabelsAndSelection) {
    scan({tool(ProviderId::claude, true), tool(ProviderId::chatgpt, true),
          ProviderEntry{std::nullopt, true, ProviderId::ollama}});
    // Listing models makes the card discovered and gives it the version string; the first listed
    // model becomes the default variant.
    t.app->registry.set_models(ProviderId::chatgpt,
                               ProviderModels{{{"gpt-5.2", "GPT-5.2", ""}, {"gpt-5.1", "GPT-5.1", ""}}, "0.98.0"});
    // A variant stored by choice supplies the card label and is not marked default.
    t.app->state.store_chosen_variant("ollama", {"moondream:latest", "Ollama · Moondream"});
    t.app->state.replace_connected_ais({{"claude", "Claude Opus"}, {"ollama", "Ollama · Moondream"}});
    t.app->state.select_ready_model("ollama");

    auto by_id = cards();
    EXPECT_EQ(by_id["chatgpt"].variant, "gpt-5.2");  // the first of the list while nothing is chosen
    EXPECT_TRUE(by_id["chatgpt"].variant_is_default);
    EXPECT_EQ(by_id["chatgpt"].version, "0.98.0");
    EXPECT_TRUE(by_id["chatgpt"].discovered);
    EXPECT_EQ(by_id["claude"].variant, "opus");
    // The first card has no listed models, so it is not discovered and keeps its built-in variant.
    EXPECT_FALSE(by_id["claude"].discovered);
    EXPECT_EQ(by_id["ollama"].label, "Ollama · Moondream");
    EXPECT_EQ(by_id["ollama"].variant, "moondream:latest");
    EXPECT_FALSE(by_id["ollama"].variant_is_default);
    EXPECT_EQ(by_id["ollama"].action, std::nullopt);
    EXPECT_EQ(by_id["ollama"].status, "connected");
    EXPECT_TRUE(by_id["ollama"].selected);
    EXPECT_FALSE(by_id["claude"].selected);
    EXPECT_TRUE(by_id["ollama"].has_own_panel);

    // Choosing another variant changes the label, and the blurb drops its first sentence compared
    // with the default variant's blurb.
    t.app->state.store_chosen_variant("claude", {"sonnet", "Claude Sonnet"});
    by_id = cards();
    EXPECT_EQ(by_id["claude"].label, "Claude Sonnet");
    EXPECT_EQ(by_id["claude"].blurb, "Uses your Claude plan.");
    EXPECT_EQ(by_id["chatgpt"].blurb, "Recommended. Uses your ChatGPT plan.");
}

TEST(SetupSnapshotTest, KeysProvidersAndTheStartStepTakenOnce) {
    testing::TestApp t;
    // Only one tool is in the registry and the scanned flag is never set.
    t.app->registry.replace_entries({ProviderEntry{LaunchSpec{"/bin/codex", {}}, true, ProviderId::chatgpt}});
    t.app->state.replace_connected_ais({{"chatgpt", "ChatGPT"}});
    t.app->setup.set_trouble(ProviderId::gemini, "Gemini would not install.");
    t.app->setup.set_start_step("account");

    const auto first = setup_snapshot_value(build_setup_snapshot(t.app));
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"providers", "job", "busy", "canInstall", "page", "wantsCode", "hotkeys",
                                              "model", "done", "startAt"}));
    // The connected, recommended provider is listed first; the other entries follow, the third
    // carrying its stored trouble.
    EXPECT_EQ(first["providers"][0].dump(),
              R"({"id":"chatgpt","name":"ChatGPT","blurb":"Recommended. Uses your ChatGPT plan.","recommended":true,)"
              R"("installed":true,"connected":true,"doing":"","trouble":null})");
    EXPECT_EQ(first["providers"][1]["id"], "claude");
    EXPECT_EQ(first["providers"][1]["installed"], false);
    EXPECT_EQ(first["providers"][2]["trouble"], "Gemini would not install.");
    // The model field takes the label of the connected AI.
    EXPECT_EQ(first["model"], "ChatGPT");
    EXPECT_EQ(first["hotkeys"][0]["id"], "answer");
    EXPECT_EQ(first["startAt"], "account");

    // The first build consumed the start step, so a second build reports it as null.
    const auto second = setup_snapshot_value(build_setup_snapshot(t.app));
    EXPECT_TRUE(second["startAt"].is_null());
}

TEST(SetupEvents, EmitSetupSendsTheSnapshotThenTheCards) {
    testing::TestApp t;
    emit_setup(t.app);
    const auto events = t.shell->events();
    // Exactly two events, the snapshot before the cards; the cards payload holds one entry per
    // provider, four in all.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "qvn://setup");
    EXPECT_EQ(events[1].name, "qvn://providers");
    EXPECT_EQ(events[1].payload.size(), 4u);
}

TEST(SetupWizard, OpensHiddenOnceThenBringsItForward) {
    testing::TestApp t;
    open_wizard(t.app);
    auto window = t.shell->window("wizard");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->config.page, "wizard.html");
    EXPECT_EQ(window->config.title, "Welcome to Quorvane");
    EXPECT_EQ(window->config.inner_size.width, 720);
    EXPECT_EQ(window->config.inner_size.height, 604);
    // The window is created hidden, without decorations, transparent and not resizable, with a
    // page-load handler attached.
    EXPECT_FALSE(window->config.visible);
    EXPECT_FALSE(window->config.decorations);
    EXPECT_TRUE(window->config.transparent);
    EXPECT_FALSE(window->config.resizable);
    EXPECT_FALSE(window->config.skip_taskbar);
    EXPECT_TRUE(window->on_page_load);

    // Opening again with the window minimized must restore, show and focus it without creating a
    // second one.
    t.shell->set_minimized("wizard", true);
    open_wizard(t.app);
    window = t.shell->window("wizard");
    EXPECT_FALSE(window->minimized);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    const auto log = t.shell->log();
    // The shell log shows a single create for the two open calls.
    EXPECT_EQ(std::count(log.begin(), log.end(), "create wizard"), 1);
}

} // namespace
} // namespace qvn
