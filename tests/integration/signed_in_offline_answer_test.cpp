// The answer worker with a configured backend and a signed-in user: an AI that takes too long
// is answered by the local model when the backend cannot be reached either (the program then
// marks itself offline and watches for the way back), and shows its own failure when the
// backend answers.
#include <gtest/gtest.h>

#include "account.h"
#include "answer_worker.h"
#include "fakes/fake_window_capture.h"
#include "fallback.h"
#include "platform/posix/scoped_env.h"
#include "provider.h"
#include "support/account_fakes.h"
#include "support/desktop_app.h"
#include "support/fake_ai.h"
#include "support/processes.h"

namespace qvn {
namespace {

using nlohmann::json;
using testing::BackendEndpoint;
using testing::FakeResponse;
using namespace std::chrono_literals;

class SignedInOfflineAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        fakes.attach(app);
        fakes.sign_in(app);
        app->capture = desktop;
        app->clock = std::make_shared<SystemClock>();
        app->sleeper = std::make_shared<SystemSleeper>();
        app->limits.proc.collection = 1s;
        app->limits.provider.claude_answer = 400ms;
        app->limits.fallback.watch_interval = 50ms;
        app->endpoints.ollama = ollama.url();
        ASSERT_FALSE(create_tray_icon(app));
        desktop->set_window({100, 100, 900, 700});
        desktop->window_pixels = fakes::solid_pixels(800, 600, 250, 250, 250);
        for (std::size_t i = 0; i < 800 * 40; ++i) desktop->window_pixels->bgrx.data()[4 * i] = 0;

        // Claude is selected and never answers; a local vision model is chosen and running.
        app->registry.replace_entries({{LaunchSpec{ai.link("claude"), {}}, true, ProviderId::claude}});
        store_scan_result(app);
        app->state.store_chosen_variant("ollama", {"moondream:latest", "Ollama · Moondream"});
        const json steps = json::array({json{{"stdin", "line"}}, json{{"hang", true}}});
        ai.set_scenario(json{{"tools", {{"claude", {{"steps", steps}}}}}});
        ollama.on("GET", "/api/version", FakeResponse::json(R"({"version":"0.12.3"})"));
        ollama.on("POST", "/api/generate", FakeResponse::json(R"({"response":"B) Mars"})"));
        ollama.on("GET", "/api/tags", FakeResponse::json(R"({"models":[{"name":"moondream:latest"}]})"));
        ollama.on("POST", "/api/show", FakeResponse::json(R"({"capabilities":["vision"]})"));
    }
    void TearDown() override {
        // Let the back-online watcher find the backend and stop before the fakes go.
        fakes.backend.clear_script(BackendEndpoint::probe);
        EXPECT_TRUE(testing::wait_until([&] { return !app->fallback.watcher.load(); }));
        d.shell->run_posted();
        EXPECT_TRUE(testing::no_children_left()) << "a process was left behind";
    }

    std::vector<std::string> press() {
        const std::size_t before = d.notifier->count();
        EXPECT_TRUE(app->state.try_begin_answer());
        set_tray_status(app, TrayStatus::busy());
        run_answer(app);
        d.shell->run_posted();
        auto bodies = d.notifier->bodies();
        return {bodies.begin() + static_cast<std::ptrdiff_t>(before), bodies.end()};
    }

    testing::AccountFakes fakes;
    testing::FakeHttpServer ollama;
    posix::ScopedEnv path{"PATH", "/usr/bin:/bin"};
    testing::DesktopApp d;
    AppHandle app = d.app;
    posix::ScopedEnv home{"HOME", (d.dir / "home").string()};
    std::shared_ptr<fakes::FakeWindowCapture> desktop = std::make_shared<fakes::FakeWindowCapture>();
    testing::FakeAi ai{QVN_FAKE_AI, d.dir / "fake"};
    posix::ScopedEnv scenario{"QVN_FAKE_AI_SCENARIO", ai.scenario_path().string()};
    posix::ScopedEnv log{"QVN_FAKE_AI_LOG", ai.log_path().string()};
};

TEST_F(SignedInOfflineAnswer, ATimeOutWithTheBackendOutOfReachAnswersLocally) {
    FakeResponse dropped;
    dropped.close_without_answer = true;
    fakes.backend.script(BackendEndpoint::probe, dropped);
    const auto bodies = press();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), "B");
    EXPECT_GE(fakes.backend.requests(BackendEndpoint::probe).size(), 1u);
    const auto probe = fakes.backend.requests(BackendEndpoint::probe).at(0);
    EXPECT_EQ(probe.header("apikey"), testing::FakeBackend::kApiKey);
    // With a backend the program stays offline and watches for the way back.
    EXPECT_TRUE(app->fallback.offline.load());
    EXPECT_TRUE(app->fallback.watcher.load());
}

TEST_F(SignedInOfflineAnswer, ATimeOutWithTheBackendInReachIsShown) {
    const auto bodies = press();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].rfind("That took too long. Try again or switch AI (", 0), 0u) << bodies[0];
    EXPECT_EQ(fakes.backend.requests(BackendEndpoint::probe).size(), 1u);
    EXPECT_FALSE(app->fallback.offline.load());
    for (const auto& request : ollama.requests()) EXPECT_NE(request.path, "/api/generate");
}

TEST_F(SignedInOfflineAnswer, SignedOutUsersAreAskedToSignIn) {
    end_session(app);
    EXPECT_EQ(press(), (std::vector<std::string>{"Please sign in to get answers!"}));
    EXPECT_TRUE(ai.records("start").empty());
}

} // namespace
} // namespace qvn
