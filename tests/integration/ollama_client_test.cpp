// The Ollama client against a scripted server on 127.0.0.1: the status check with the vision
// test, the answer request and its failures, finding and starting the server program (fake_ai
// playing `ollama serve`) and waiting for it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app.h"
#include "ollama.h"
#include "platform/posix/scoped_env.h"
#include "support/fake_ai.h"
#include "support/fake_http_server.h"
#include "support/processes.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeResponse;
using posix::ScopedEnv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
int free_port() {
    // Binding with sin_port left zero by the value-initialised address lets the kernel pick an
    // unused loopback port; getsockname reads back which one, and closing the socket leaves that
    // port with nothing listening, so a connect to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is read back in network byte order, so ntohs turns it into the host number that the
    // tests put into URLs.
    return ntohs(address.sin_port);
}

// Creates the parent folders first so the path may be new, writes a shell script that only exits
// 0, and sets owner read, write and execute as the only permission bits.
void make_executable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
}

class OllamaClient : public ::testing::Test {
protected:
    void SetUp() override {
        // A real clock and sleeper are used because these tests talk to a live local server; the
        // wait test below swaps in fake ones.
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        t.app->endpoints.ollama = server.url();
    }
    // No `ollama` anywhere unless a test puts one there.
    ScopedEnv path{"PATH", "/usr/bin:/bin"};
    testing::TestApp t;
    // Declared after t because its value is built from t.dir; members are constructed in
    // declaration order, so t must exist first.
    ScopedEnv home{"HOME", (t.dir / "home").string()};
    FakeHttpServer server;
};

TEST_F(OllamaClient, RunningServerListsModelsWithTheirVisionAndSizes) {
    server.on("GET", "/api/version", FakeResponse::json(R"({"version":"0.12.3"})"));
    server.on("GET", "/api/tags", FakeResponse::json(R"({"models":[
        {"name":"zeta:latest","size":5000000},{"name":"alpha","size":100},{"name":"beta:7b","size":2000000000},
        {"name":"broken","size":0}]})"));
    // Responses are handed out in request order, and the show requests go out in tag-list order
    // (checked at the end), so zeta gets a vision capability, alpha a llama family without vision,
    // beta an mllama family with no capability list, and broken a 500.
    server.on_sequence("POST", "/api/show",
                       {FakeResponse::json(R"({"capabilities":["completion","vision"]})"),
                        FakeResponse::json(R"({"details":{"families":["llama"]},"capabilities":["completion"]})"),
                        FakeResponse::json(R"({"details":{"families":["mllama"]}})"),
                        FakeResponse::text("boom", 500)});

    EXPECT_EQ(refresh_ollama_status(t.app), OllamaStatus::running);
    const auto snapshot = t.app->ollama.snapshot();
    EXPECT_EQ(snapshot.version, "0.12.3");
    ASSERT_EQ(snapshot.models.size(), 4u);
    // The sizes read in powers of 1024: 2000000000 bytes is about 1.86 GiB, shown as 1.9 GB;
    // 5000000 is about 4.8 MiB, shown as 5 MB; 100 bytes rounds up to 1 KB; and a zero size shows
    // nothing. A ":latest" tag is dropped from the label, while other tags appear in brackets.
    EXPECT_EQ(snapshot.models[0], (OllamaModel{"beta:7b", "Beta (7b)", "1.9 GB", true}));
    EXPECT_EQ(snapshot.models[1], (OllamaModel{"zeta:latest", "Zeta", "5 MB", true}));
    EXPECT_EQ(snapshot.models[2], (OllamaModel{"alpha", "Alpha", "1 KB", false}));
    EXPECT_EQ(snapshot.models[3], (OllamaModel{"broken", "Broken", "", false}));

    std::vector<std::string> shown;
    for (const auto& request : server.requests()) {
        if (request.path != "/api/show") continue;
        shown.push_back(request.body);
        EXPECT_EQ(request.header("content-type"), "application/json");
    }
    EXPECT_EQ(shown, (std::vector<std::string>{R"({"model":"zeta:latest"})", R"({"model":"alpha"})",
                                               R"({"model":"beta:7b"})", R"({"model":"broken"})"}));
}

TEST_F(OllamaClient, StatusWithoutAnAnsweringServer) {
    server.on("GET", "/api/version", FakeResponse::json(R"({"version":"0.12.3"})"));
    server.on("GET", "/api/tags", FakeResponse::text("down", 500));
    // Running rests on the version reply alone; a failing tag list only leaves the model list
    // empty.
    EXPECT_EQ(refresh_ollama_status(t.app), OllamaStatus::running);
    EXPECT_TRUE(t.app->ollama.snapshot().models.empty());

    t.app->endpoints.ollama = "http://127.0.0.1:" + std::to_string(free_port());
    EXPECT_EQ(refresh_ollama_status(t.app), OllamaStatus::missing);
    EXPECT_EQ(t.app->ollama.snapshot().version, std::nullopt);

    // A folder under the program's name does not count; the file does.
    fs::create_directories(t.dir / "home/.local/bin/ollama");
    // With nothing listening, the status is missing when no program file is found, and stopped
    // once one exists.
    EXPECT_EQ(refresh_ollama_status(t.app), OllamaStatus::missing);
    make_executable(*t.app->dirs.local / "ollama/bin/ollama");
    EXPECT_EQ(find_ollama_exe(*t.app), *t.app->dirs.local / "ollama/bin/ollama");
    EXPECT_EQ(refresh_ollama_status(t.app), OllamaStatus::stopped);
    fs::remove_all(t.dir / "home/.local/bin/ollama");
    make_executable(t.dir / "home/.local/bin/ollama");
    // The copy under dirs.local still exists here, so the program in the home .local/bin folder is
    // preferred over it.
    EXPECT_EQ(find_ollama_exe(*t.app), t.dir / "home/.local/bin/ollama");
    make_executable(t.dir / "path/ollama");
    ScopedEnv on_path("PATH", (t.dir / "path").string());
    // A program found on PATH is preferred over both files made before.
    EXPECT_EQ(find_ollama_exe(*t.app), t.dir / "path/ollama");
}

TEST_F(OllamaClient, VersionBodiesAreCappedAndRepaired) {
    server.on("GET", "/api/version", FakeResponse::json("{\"version\":\"0.1\xff\"}"));
    // The stray 0xff byte is replaced by U+FFFD rather than failing the version.
    EXPECT_EQ(ollama_version(*t.app), "0.1\uFFFD");
    t.app->limits.ollama.get_body_cap = 10;
    // The reply body is 18 bytes, so a cap of 10 makes the version unreadable.
    EXPECT_EQ(ollama_version(*t.app), std::nullopt);
}

TEST_F(OllamaClient, AnswerRequestAndItsOutcomes) {
    // Not a real image: seven bytes whose base64 form is checked in the request body below.
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    t.app->limits.ollama.generate = 500ms;
    // The 5000-character answer case below crosses this 4096-byte cap on the reply body.
    t.app->limits.ollama.post_body_cap = 4096;

    // Without a model nothing is asked.
    EXPECT_EQ(ask_ollama(t.app, png, "Which?", std::nullopt), AnswerOutcome(AnswerError::NoAiConnected));
    EXPECT_TRUE(server.requests().empty());

    struct Case {
        const char* name;
        FakeResponse response;
        AnswerOutcome outcome;
    } cases[] = {
        {"an answer", FakeResponse::json(R"({"response":" C) Saturn","done":true})"), std::string(" C) Saturn")},
        {"past the time limit", [] {
             auto r = FakeResponse::json(R"({"response":"late"})");
             // Three seconds against the 500 ms generate limit set above, so the client gives up
             // before the reply arrives.
             r.delay = 3s;
             return r;
         }(), AnswerError::TookTooLong},
        {"too many requests", FakeResponse::text("slow down", 429), AnswerError::RateLimited},
        {"refused for memory",
         FakeResponse::json(R"x({"error":"model requires more system memory (5.6 GiB) than is available (3.1 GiB)"})x", 500),
         AnswerError::NotEnoughMemory},
        {"a status with a plain body", FakeResponse::text("Internal Server Error", 500), AnswerError::SomethingWentWrong},
        {"dropped connection", [] {
             FakeResponse r;
             // The server drops the connection without replying; the client reports this the same
             // way as the refused connection at the end of the test.
             r.close_without_answer = true;
             return r;
         }(), AnswerError::OllamaNotRunning},
        {"over the size cap", FakeResponse::json("{\"response\":\"" + std::string(5000, 'x') + "\"}"),
         AnswerError::SomethingWentWrong},
        {"invalid UTF-8", FakeResponse::json("{\"response\":\"B\xff\"}"), AnswerError::SomethingWentWrong},
        {"an error in a good reply", FakeResponse::json(R"({"response":"B","error":"rate limit reached"})"),
         AnswerError::RateLimited},
    };
    // Each case replaces the generate route and clears the request log first, so after the loop
    // only the last case's request remains; the body is the same for every case.
    for (const auto& c : cases) {
        server.on("POST", "/api/generate", c.response);
        server.clear_requests();
        EXPECT_EQ(ask_ollama(t.app, png, "Which planet?", "moondream:latest"), c.outcome) << c.name;
    }
    ASSERT_TRUE(server.wait_for_requests(1));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The expected body has its keys in sorted order, the image as base64, a temperature of zero
    // and streaming off.
    EXPECT_EQ(request.body,
              R"({"images":["iVBORwECAw=="],"model":"moondream:latest","options":{"temperature":0},"prompt":"Which planet?","stream":false})");

    t.app->endpoints.ollama = "http://127.0.0.1:" + std::to_string(free_port());
    EXPECT_EQ(ask_ollama(t.app, png, "Which?", "moondream"), AnswerOutcome(AnswerError::OllamaNotRunning));
}

TEST_F(OllamaClient, WaitAsksEveryHalfSecondUntilItsLimit) {
    auto clock = std::make_shared<fakes::FakeClock>();
    t.app->clock = clock;
    t.app->sleeper = std::make_shared<fakes::FakeSleeper>(*clock);
    server.on("GET", "/api/version", FakeResponse::text("starting", 503));
    EXPECT_FALSE(wait_for_ollama(*t.app));
    // Asked at 0, 0.5, ... 45.0 seconds of the (virtual) clock.
    EXPECT_EQ(server.requests().size(), 91u);
    EXPECT_EQ(clock->elapsed(), 45500ms);

    server.clear_requests();
    server.on_sequence("GET", "/api/version",
                       {FakeResponse::text("starting", 503), FakeResponse::text("starting", 503),
                        FakeResponse::json(R"({"version":"0.12.3"})")});
    // The third reply is the first good one, so the wait stops after exactly three asks.
    EXPECT_TRUE(wait_for_ollama(*t.app));
    EXPECT_EQ(server.requests().size(), 3u);
}

class OllamaServe : public OllamaClient {
protected:
    void SetUp() override {
        OllamaClient::SetUp();
        testing::become_subreaper();
    }
    void TearDown() override {
        // Every recorded fake process still alive is killed before the check, so a failed test
        // does not leave a server running into the next one.
        for (const auto& start : ai.records("start")) {
            const int pid = start["pid"].get<int>();
            if (testing::process_alive(pid)) ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(testing::no_children_left()) << "a process was left behind";
    }
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
};

TEST_F(OllamaServe, StartsTheProgramDetachedAndWaitsForIt) {
    const int port = free_port();
    t.app->endpoints.ollama = "http://127.0.0.1:" + std::to_string(port);
    // The fake plays the server on the free port for up to 60 seconds, long enough for the wait
    // below.
    ai.set_scenario({{"tools", {{"ollama", {{"steps", {{{"serve", {{"port", port}, {"max_ms", 60000}}}}}}}}}}});
    ScopedEnv scenario("QVN_FAKE_AI_SCENARIO", ai.scenario_path().string());
    ScopedEnv log("QVN_FAKE_AI_LOG", ai.log_path().string());
    const fs::path program = t.dir / "home/.local/bin/ollama";
    fs::create_directories(program.parent_path());
    fs::create_symlink(QVN_FAKE_AI, program);

    // The linked program makes the status stopped before anything is started.
    EXPECT_EQ(refresh_ollama_status(t.app), OllamaStatus::stopped);
    spawn_ollama_serve(*t.app);
    EXPECT_TRUE(wait_for_ollama(*t.app));
    EXPECT_EQ(refresh_ollama_status(t.app), OllamaStatus::running);

    const auto start = ai.records("start").at(0);
    EXPECT_EQ(start["argv"], json({program.string(), "serve"}));
    // All three standard streams of the started server go to /dev/null.
    EXPECT_EQ(start["stdio"], json({"/dev/null", "/dev/null", "/dev/null"}));
    // A session id different from the test's shows the server was started in a session of its own.
    EXPECT_NE(start["sid"], ::getsid(0));
}

TEST_F(OllamaServe, NoProgramNoStart) {
    // PATH holds only system folders and nothing is placed under HOME, so no program is found and
    // the fake's log stays empty.
    spawn_ollama_serve(*t.app);
    EXPECT_TRUE(ai.log().empty());
}

} // namespace
} // namespace qvn
