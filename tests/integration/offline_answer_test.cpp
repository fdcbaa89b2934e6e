// Offline answers through the answer worker: a network failure of the selected AI answered by
// the local model (running, started on demand, or not starting), and the short-cut while the
// program is marked offline.
#include <gtest/gtest.h>

#include "answer_worker.h"
#include "fakes/fake_window_capture.h"
#include "fallback.h"
#include "platform/posix/scoped_env.h"
#include "provider.h"
#include "support/desktop_app.h"
#include "support/fake_ai.h"
#include "support/fake_http_server.h"
#include "support/processes.h"
#include "support/sealed_fixture.h"

namespace qvn {
namespace {

using nlohmann::json;
using testing::FakeResponse;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNoInternet = "Error: getaddrinfo ENOTFOUND api.anthropic.com";
constexpr const char* kNotice0 = "No internet \u2014 answering on this computer instead\u2026";
constexpr const char* kNotice1 = "Still no internet. Trying on this computer\u2026";

class OfflineAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        app->sealed = sealed.store();
        app->capture = desktop;
        app->clock = std::make_shared<SystemClock>();
        app->sleeper = std::make_shared<SystemSleeper>();
        app->limits.proc.collection = 1s;
        app->limits.ollama.start_poll = 50ms;
        app->endpoints.ollama = ollama.url();
        ASSERT_FALSE(create_tray_icon(app));
        desktop->set_window({100, 100, 900, 700});
        desktop->window_pixels = fakes::solid_pixels(800, 600, 250, 250, 250);
        for (std::size_t i = 0; i < 800 * 40; ++i) desktop->window_pixels->bgrx.data()[4 * i] = 0;  // a dark band

        // Claude is selected and cannot reach its service; a local vision model is chosen.
        app->registry.replace_entries({{LaunchSpec{ai.link("claude"), {}}, true, ProviderId::claude}});
        store_scan_result(app);
        app->state.store_chosen_variant("ollama", {"moondream:latest", "Ollama · Moondream"});
        set_claude({{{"stdin", "line"}}, {{"stderr", kNoInternet}}, {{"exit", 1}}});

        ollama.on("POST", "/api/generate", FakeResponse::json(R"({"response":"B) Mars"})"));
        ollama.on("GET", "/api/tags", FakeResponse::json(R"({"models":[{"name":"moondream:latest"}]})"));
        ollama.on("POST", "/api/show", FakeResponse::json(R"({"capabilities":["vision"]})"));
    }
    void TearDown() override {
        for (const auto& start : ai.records("start")) {
            const int pid = start["pid"].get<int>();
            if (start["tool"] == "ollama" && testing::process_alive(pid)) ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(testing::no_children_left()) << "a process was left behind";
    }

    void set_claude(json steps, json ollama_steps = json::array()) {
        ai.set_scenario({{"tools", {{"claude", {{"steps", std::move(steps)}}}, {"ollama", {{"steps", std::move(ollama_steps)}}}}}});
    }
    void ollama_runs() { ollama.on("GET", "/api/version", FakeResponse::json(R"({"version":"0.12.3"})")); }

    // One answer as the hotkey starts it (tray Busy first); the bodies of its notifications.
    std::vector<std::string> press() {
        const std::size_t before = d.notifier->count();
        EXPECT_TRUE(app->state.try_begin_answer());
        set_tray_status(app, TrayStatus::busy());
        run_answer(app);
        d.shell->run_posted();
        auto bodies = d.notifier->bodies();
        return {bodies.begin() + static_cast<std::ptrdiff_t>(before), bodies.end()};
    }
    // A start of the server ends with a provider scan, which finds no tools on this PATH: wait
    // for it, then scan Claude in again.
    void after_the_scan() {
        ASSERT_TRUE(testing::wait_until([&] { return d.shell->sent_after("qvn://setup", "qvn://providers"); }));
        app->registry.replace_entries({{LaunchSpec{ai.link("claude"), {}}, true, ProviderId::claude}});
        store_scan_result(app);
    }
    std::size_t claude_runs() {
        std::size_t runs = 0;
        for (const auto& start : ai.records("start")) runs += start["tool"] == "claude";
        return runs;
    }
    std::size_t generate_requests() {
        std::size_t count = 0;
        for (const auto& request : ollama.requests()) count += request.path == "/api/generate";
        return count;
    }

    testing::TestSealedStore sealed{testing::EntryTexts{}, testing::test_prompts()};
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

TEST_F(OfflineAnswer, RunningServerAnswersInsteadWithNoticeOne) {
    ollama_runs();
    EXPECT_EQ(press(), (std::vector<std::string>{kNotice1, "B"}));
    EXPECT_EQ(generate_requests(), 1u);
    const auto request = ollama.requests().back();
    EXPECT_EQ(json::parse(request.body)["model"], "moondream:latest");
    // The tooltip said so while the local model answered.
    const auto tips = d.tray->tooltips();
    EXPECT_NE(std::find(tips.begin(), tips.end(), "QVN | Answering offline\u2026"), tips.end());
    // Without a backend there is no offline mode to stay in.
    EXPECT_FALSE(app->fallback.offline);
}

TEST_F(OfflineAnswer, StoppedServerIsStartedFirst) {
    // The installed server program is the fake (it only stays alive); the fake server answers
    // /api/version once the program was started, as a starting server would.
    const fs::path program = d.dir / "home/.local/bin/ollama";
    fs::create_directories(program.parent_path());
    fs::create_symlink(QVN_FAKE_AI, program);
    ollama.on("GET", "/api/version", FakeResponse::text("not yet", 503));
    set_claude({{{"stdin", "line"}}, {{"stderr", kNoInternet}}, {{"exit", 1}}}, {{{"hang", true}}});
    std::thread started([&] {
        const bool spawned = testing::wait_until([&] {
            for (const auto& start : ai.records("start")) {
                if (start["tool"] == "ollama") return true;
            }
            return false;
        });
        if (spawned) ollama_runs();
    });
    const auto bodies = press();
    started.join();
    EXPECT_EQ(bodies, (std::vector<std::string>{kNotice0, kNotice1, "B"}));
    // The page saw the start under way.
    bool starting = false;
    for (const auto& event : d.shell->events()) {
        if (event.name == "qvn://ollama" && event.payload["job"].is_object())
            starting |= event.payload["job"]["phase"] == "Starting\u2026";
    }
    EXPECT_TRUE(starting);
    EXPECT_EQ(app->ollama.trouble(), std::nullopt);
    after_the_scan();
}

TEST_F(OfflineAnswer, ServerThatWillNotStartShowsTheFirstFailure) {
    app->limits.ollama.start_wait = 400ms;
    ollama.on("GET", "/api/version", FakeResponse::text("not yet", 503));
    const fs::path program = d.dir / "home/.local/bin/ollama";
    fs::create_directories(program.parent_path());
    fs::create_symlink(QVN_FAKE_AI, program);
    set_claude({{{"stdin", "line"}}, {{"stderr", kNoInternet}}, {{"exit", 1}}}, {{{"exit", 0}}});
    EXPECT_EQ(press(), (std::vector<std::string>{kNotice0, "No internet connection. Open Settings to turn on Offline Answers."}));
    EXPECT_EQ(app->ollama.trouble(), "Ollama would not start. Try starting it yourself.");
    EXPECT_EQ(generate_requests(), 0u);
    after_the_scan();

    // Not installed at all: the failure at once, without a notice.
    fs::remove(program);
    EXPECT_EQ(press(), (std::vector<std::string>{"No internet connection. Open Settings to turn on Offline Answers."}));

    // Offline answers off: the failure too.
    ollama_runs();
    app->state.store_ollama_fallback(false);
    EXPECT_EQ(press(), (std::vector<std::string>{"No internet connection. Open Settings to turn on Offline Answers."}));
}

TEST_F(OfflineAnswer, ShortCutWhileOffline) {
    ollama_runs();
    set_claude({{{"stdin", "line"}}, {{"stdout", R"({"type":"result","subtype":"success","is_error":false,"result":"C) Saturn"})" "\n"}}});

    // Marked offline: the local model answers at once and Claude is not asked.
    app->fallback.offline = true;
    EXPECT_EQ(press(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(claude_runs(), 0u);
    EXPECT_TRUE(app->fallback.offline);

    // Offline answers turned off meanwhile: the mark goes and Claude answers.
    app->state.store_ollama_fallback(false);
    EXPECT_EQ(press(), (std::vector<std::string>{"C"}));
    EXPECT_FALSE(app->fallback.offline);
    EXPECT_EQ(claude_runs(), 1u);

    // Ollama itself selected: the mark goes and Ollama answers on the normal road.
    app->state.store_ollama_fallback(true);
    app->registry.replace_entries({{LaunchSpec{ai.link("claude"), {}}, true, ProviderId::claude},
                                   {std::nullopt, true, ProviderId::ollama}});
    store_scan_result(app);
    ASSERT_TRUE(app->state.select_ready_model("ollama"));
    app->fallback.offline = true;
    EXPECT_EQ(press(), (std::vector<std::string>{"B"}));
    EXPECT_FALSE(app->fallback.offline);
}

} // namespace
} // namespace qvn
