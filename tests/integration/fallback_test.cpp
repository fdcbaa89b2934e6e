// Offline answers: the backend probe, the offline answer and its flags, the start of the local
// server on demand, and the back-online watcher with its notice.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app.h"
#include "fallback.h"
#include "ollama.h"
#include "platform/posix/scoped_env.h"
#include "support/desktop_app.h"
#include "support/fake_http_server.h"
#include "support/sealed_fixture.h"

namespace qvn {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string closed_address() { return "http://127.0.0.1:" + std::to_string(free_port()); }

class Offline : public ::testing::Test {
protected:
    void SetUp() override { t.app->endpoints.ollama = ollama.url(); }
    void use_backend(const std::string& url) {
        backend_store = std::make_unique<testing::TestSealedStore>(
            std::initializer_list<std::pair<std::string, std::string>>{{"backend", "url=" + url + "\nkey=anon-key\n"}});
        t.app->sealed = backend_store->store();
    }
    void no_backend() {
        backend_store = std::make_unique<testing::TestSealedStore>(std::initializer_list<std::pair<std::string, std::string>>{});
        t.app->sealed = backend_store->store();
    }

    posix::ScopedEnv path{"PATH", "/usr/bin:/bin"};
    // Declared before the application, so the sealed tables outlive every thread that reads them.
    std::unique_ptr<testing::TestSealedStore> backend_store;
    FakeHttpServer backend;
    FakeHttpServer ollama;
    testing::DesktopApp t;
    posix::ScopedEnv home{"HOME", (t.dir / "home").string()};
    const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
};

TEST_F(Offline, ProbeOutcomes) {
    no_backend();
    EXPECT_EQ(probe_backend(t.app), ProbeOutcome::not_configured);

    use_backend(backend.url());
    backend.on("GET", "*", FakeResponse::text("unavailable", 503));
    EXPECT_EQ(probe_backend(t.app), ProbeOutcome::reachable);
    const auto request = backend.requests().at(0);
    EXPECT_EQ(request.path, "/auth/v1/health");
    EXPECT_EQ(request.header("apikey"), "anon-key");

    FakeResponse dropped;
    dropped.close_without_answer = true;
    backend.on("GET", "*", dropped);
    EXPECT_EQ(probe_backend(t.app), ProbeOutcome::unreachable);

    t.app->limits.fallback.probe = 300ms;
    auto slow = FakeResponse::text("late");
    slow.delay = 2s;
    backend.on("GET", "*", slow);
    EXPECT_EQ(probe_backend(t.app), ProbeOutcome::unreachable);

    use_backend(closed_address());
    EXPECT_EQ(probe_backend(t.app), ProbeOutcome::unreachable);
}

TEST_F(Offline, AnOfflineAnswerMarksTheProgramOfflineOnlyWhenItSucceeds) {
    use_backend(closed_address());
    auto& fallback = t.app->fallback;

    ollama.on("POST", "/api/generate", FakeResponse::text("down", 500));
    EXPECT_EQ(answer_offline(t.app, png, "Q", "moondream"), AnswerOutcome(AnswerError::SomethingWentWrong));
    ollama.on("POST", "/api/generate", FakeResponse::json(R"({"response":"```\n```"})"));
    EXPECT_EQ(answer_offline(t.app, png, "Q", "moondream"), AnswerOutcome(AnswerError::SomethingWentWrong));
    EXPECT_FALSE(fallback.offline);
    EXPECT_FALSE(fallback.watcher);

    ollama.on("POST", "/api/generate", FakeResponse::json(R"({"response":"```\n\"B) Mars\"\n```"})"));
    // Already offline: the flag stays, and no watcher is started by this answer.
    fallback.offline = true;
    EXPECT_EQ(answer_offline(t.app, png, "Q", "moondream"), AnswerOutcome(std::string("B) Mars")));
    EXPECT_FALSE(fallback.watcher);

    fallback.offline = false;
    EXPECT_EQ(answer_offline(t.app, png, "Q", "moondream"), AnswerOutcome(std::string("B) Mars")));
    EXPECT_TRUE(fallback.offline);
    EXPECT_TRUE(fallback.watcher);  // the watcher sleeps on the virtual clock
    // Let it end: offline mode is over before it wakes.
    fallback.offline = false;
    t.advance(60s);
    ASSERT_TRUE(testing::wait_until([&] { return !fallback.watcher; }));

    // Without a backend there is nothing to come back to.
    no_backend();
    fallback.offline = false;
    EXPECT_EQ(answer_offline(t.app, png, "Q", "moondream"), AnswerOutcome(std::string("B) Mars")));
    EXPECT_FALSE(fallback.offline);
}

TEST_F(Offline, WatcherSaysWhoAnswersAgainOnceTheBackendIsBack) {
    use_backend(backend.url());
    FakeResponse dropped;
    dropped.close_without_answer = true;
    backend.on_sequence("GET", "*", {dropped, FakeResponse::json("{}")});
    t.app->state.replace_connected_ais({{"claude", "Claude Opus"}, {"gemini", "Gemini"}});
    t.app->state.select_ready_model("gemini");
    auto& fallback = t.app->fallback;
    fallback.offline = true;
    fallback.watcher = true;

    std::thread watcher([&] { watch_back_online(t.app); });
    t.advance(60s);  // the first probe: still unreachable
    ASSERT_TRUE(backend.wait_for_requests(1));
    t.advance(60s);  // the second: back
    watcher.join();
    EXPECT_FALSE(fallback.offline);
    EXPECT_FALSE(fallback.watcher);
    t.run_jobs();
    EXPECT_EQ(t.notifier->bodies(), std::vector<std::string>{"Back online. Gemini is answering again."});
}

TEST_F(Offline, WatcherStaysQuietForOllamaAndWhenSomeoneElseEndedOfflineMode) {
    use_backend(backend.url());
    backend.on("GET", "*", FakeResponse::json("{}"));
    t.app->state.store_chosen_variant("ollama", {"moondream", "Ollama · Moondream"});
    t.app->state.replace_connected_ais({{"ollama", "Ollama · Moondream"}});
    auto& fallback = t.app->fallback;

    fallback.offline = true;
    fallback.watcher = true;
    std::thread watcher([&] { watch_back_online(t.app); });
    t.advance(60s);
    watcher.join();
    EXPECT_FALSE(fallback.offline);

    // Offline answers turned off meanwhile: the watcher ends at its next wake-up, asking nothing.
    backend.clear_requests();
    fallback.offline = true;
    fallback.watcher = true;
    std::thread second([&] { watch_back_online(t.app); });
    ASSERT_TRUE(testing::wait_until([&] { return t.clock->waiting() >= 1; }));
    fallback.offline = false;
    t.advance(60s);
    second.join();
    EXPECT_FALSE(fallback.watcher);
    EXPECT_TRUE(backend.requests().empty());
    t.shell->run_posted();
    EXPECT_TRUE(t.notifier->bodies().empty());
}

TEST(FallbackWatcher, AStoppingWatcherTakesBackOfflineModeThatCameMeanwhile) {
    Fallback fallback;
    fallback.watcher = true;
    EXPECT_TRUE(release_watcher(fallback));
    EXPECT_FALSE(fallback.watcher);

    // An offline answer set the flag while this watcher was stopping (and so started none).
    fallback.watcher = true;
    fallback.offline = true;
    EXPECT_FALSE(release_watcher(fallback));
    EXPECT_TRUE(fallback.watcher);
}

TEST_F(Offline, StartingTheServerShowsItsJobAndLeavesATroubleWhenItWillNotStart) {
    t.app->clock = std::make_shared<SystemClock>();
    t.app->sleeper = std::make_shared<SystemSleeper>();
    t.app->limits.ollama.start_wait = 300ms;
    t.app->limits.ollama.start_poll = 50ms;
    t.app->endpoints.ollama = closed_address();
    auto& state = t.app->ollama;

    EXPECT_FALSE(start_ollama_and_wait(t.app));
    EXPECT_EQ(state.trouble(), "Ollama would not start. Try starting it yourself.");
    EXPECT_EQ(state.job(), std::nullopt);
    EXPECT_FALSE(state.busy);
    const auto events = t.shell->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].name, "qvn://ollama");
    EXPECT_EQ(events[0].payload["job"]["phase"], "Starting\u2026");
    EXPECT_EQ(events[0].payload["job"]["kind"], "install");
    EXPECT_EQ(events[0].payload["trouble"], nullptr);
    // The start ends with a provider scan. Its last word is the provider cards, sent after the
    // setup snapshot: once they are in, the scan has nothing more to send.
    ASSERT_TRUE(testing::wait_until([&] { return t.shell->sent_after("qvn://setup", "qvn://providers"); }));

    // Another Ollama job holds the state: this call only waits, and changes nothing.
    t.app->endpoints.ollama = ollama.url();
    ollama.on("GET", "/api/version", FakeResponse::json(R"({"version":"0.12.3"})"));
    state.busy = true;
    state.set_job(ProgressJob{"download", "Moondream", "Downloading\u2026", "1 of 2 GB", 50});
    t.shell->clear_log();
    EXPECT_TRUE(start_ollama_and_wait(t.app));
    EXPECT_TRUE(state.busy);
    EXPECT_EQ(state.job()->kind, "download");
    EXPECT_EQ(state.trouble(), "Ollama would not start. Try starting it yourself.");
    EXPECT_TRUE(t.shell->events().empty());
}

} // namespace
} // namespace qvn
