// Model downloads against a fake local server streaming scripted `/api/pull` lines: the request,
// the outcomes and their trouble texts, cancel while the server is silent, one job at a time.
#include <gtest/gtest.h>

#include "ollama.h"
#include "setup/ollama_pull.h"
#include "support/paced_http_server.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::PacedHttpServer;
using testing::PacedScript;
using testing::Piece;

// Pulls run synchronously on the calling thread; `pulled` tells TearDown to wait for the rescan
// that follows a pull that ran.
class OllamaPull : public ::testing::Test {
protected:
    void TearDown() override {
        // Every pull ends with a rescan on a thread of its own.
        if (pulled) {
            EXPECT_TRUE(testing::wait_until([&] { return t.app->registry.scanned.load(); }));
        }
    }

    // Points the app at the fake server and runs the whole pull, returning only once it has ended.
    void pull(PacedHttpServer& server, const std::string& name = "moondream") {
        t.app->endpoints.ollama = server.url();
        pull_ollama_model(t.app, name);
        pulled = true;
    }

    // Phases of the non-null records in the order they were sent; a null job is the cleared record
    // at the end.
    std::vector<std::string> shown_phases() {
        std::vector<std::string> out;
        for (const auto& e : t.shell->events()) {
            if (e.name == "qvn://ollama" && e.payload["job"].is_object()) out.push_back(e.payload["job"]["phase"]);
        }
        return out;
    }

    void expect_released() {
        EXPECT_FALSE(t.app->ollama.busy.load());
        EXPECT_FALSE(t.app->ollama.cancel.load());
        EXPECT_EQ(t.app->ollama.job(), std::nullopt);
    }

    testing::TestApp t;
    bool pulled = false;
};

// Each text becomes its own piece, sent in order with no pause and no hold.
PacedScript lines(std::vector<std::string> texts) {
    PacedScript script;
    for (auto& text : texts) script.pieces.push_back(Piece{std::move(text)});
    return script;
}

TEST_F(OllamaPull, AFullPullEndsDoneWithTheRequestAsTheServerExpectsIt) {
    // Covers a CRLF ending, an empty line and a line that is not JSON; none of them makes the pull
    // fail.
    PacedHttpServer server("POST", "/api/pull",
                           lines({"{\"status\":\"pulling manifest\"}\n",
                                  "{\"status\":\"pulling 6a07\",\"completed\":10,\"total\":100}\r\n",
                                  "\n", "just text\n", "{\"status\":\"success\"}\n"}));
    // A pull that starts clears the trouble text left by an earlier job.
    t.app->ollama.set_trouble("old trouble");
    pull(server, "moondream");

    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_EQ(server.bodies()[0], R"({"model":"moondream","stream":true})");
    EXPECT_EQ(server.content_types()[0], "application/json");
    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt);
    expect_released();
    // The record starts at "Starting…"; the first line is shown however soon it comes; the rest
    // came within 200 ms of it.
    const auto phases = shown_phases();
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[0], "Starting…");
    // The record's target is the display form made from the name "moondream".
    EXPECT_EQ(t.shell->events().front().payload["job"]["target"], "Moondream");
}

TEST_F(OllamaPull, Outcomes) {
    struct Case {
        const char* what;
        PacedScript script;
        std::optional<std::string_view> trouble;
    };
    PacedScript refused;
    refused.status = 500;
    PacedScript cut = lines({"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"pulling 6a"});
    cut.cut = true;
    // 200 and the headers, then the connection ends before the first line.
    PacedScript cut_at_once;
    cut_at_once.cut = true;
    PacedScript cut_at_once_sized = cut_at_once;
    cut_at_once_sized.content_length = true;
    std::vector<Case> cases;
    // An "error" key with any string value, even an empty one, is a refusal; a null value is not.
    cases.push_back({"an error line", lines({"{\"status\":\"pulling manifest\"}\n", "{\"error\":\"\"}\n"}),
                     kPullRefused});
    cases.push_back({"an error null is no error", lines({"{\"status\":\"x\",\"error\":null}\n"}), std::nullopt});
    cases.push_back({"the server refuses", refused, kPullNoStart});
    cases.push_back({"the connection breaks", cut, kPullBroken});
    cases.push_back({"the connection breaks right after the headers", cut_at_once, kPullBroken});
    cases.push_back({"the connection breaks right after the headers with a length", cut_at_once_sized, kPullBroken});
    cases.push_back({"a line that is not UTF-8", lines({"{\"status\":\"pulling\xff\"}\n"}), kPullBroken});
    // Eleven bytes of prefix, 1 MiB of x and two closing bytes make 1048589 bytes, over the line
    // limit.
    cases.push_back({"a line over 1 MiB", lines({"{\"status\":\"" + std::string(1024 * 1024, 'x') + "\"}\n"}),
                     kPullBroken});
    // Here the prefix, 1048562 x and the closing bytes make 1048575 bytes, and the line feed
    // brings it to exactly 1 MiB, which is still read.
    cases.push_back({"a line just under 1 MiB",
                     lines({"{\"status\":\"" + std::string(1024 * 1024 - 14, 'x') + "\"}\n"}), std::nullopt});
    // A stream that ends without a success line is still no trouble.
    cases.push_back({"no success line", lines({"{\"status\":\"pulling manifest\"}\n"}), std::nullopt});
    cases.push_back({"a last line without its line feed", lines({"{\"error\":\"late\"}"}), kPullRefused});
    for (auto& c : cases) {
        // Each case gets a new app and shell, so the trouble text, the events and the rescan flag
        // start clear for every case.
        testing::TestApp fresh;
        t.app = fresh.app;
        t.shell = fresh.shell;
        PacedHttpServer server("POST", "/api/pull", c.script);
        pull(server);
        EXPECT_EQ(t.app->ollama.trouble(), c.trouble ? std::optional<std::string>(*c.trouble) : std::nullopt)
            << c.what;
        expect_released();
        // The fixture's TearDown sees only the last app, so each case waits for its own rescan
        // here before the next replaces it.
        EXPECT_TRUE(testing::wait_until([&] { return t.app->registry.scanned.load(); })) << c.what;
    }
}

TEST_F(OllamaPull, NoServerAtAll) {
    t.app->endpoints.ollama = "http://127.0.0.1:1";
    pull_ollama_model(t.app, "moondream");
    pulled = true;
    EXPECT_EQ(t.app->ollama.trouble(), std::string(kPullNoStart));
    expect_released();
}

TEST_F(OllamaPull, CancelWhileTheServerIsSilentTakesEffectAtTheNextLine) {
    PacedScript script = lines({"{\"status\":\"pulling manifest\"}\n"});
    // Held until release: the worker stays blocked reading while the cancel is raised.
    script.pieces.push_back(Piece{"{\"status\":\"pulling 6a07\",\"completed\":1,\"total\":2}\n", 0ms, true});
    script.pieces.push_back(Piece{"{\"error\":\"never read\"}\n"});
    PacedHttpServer server("POST", "/api/pull", script);
    t.app->endpoints.ollama = server.url();
    std::thread worker([&] { pull_ollama_model(t.app, "llama3.2-vision"); });
    pulled = true;
    // The first line is read and shown (a cancel before it would take effect at that line).
    ASSERT_TRUE(testing::wait_until([&] { return shown_phases().size() >= 2; }));
    t.app->ollama.cancel.store(true);
    std::this_thread::sleep_for(100ms);
    // The cancel is only checked when a line arrives, so the worker still holds the job while the
    // server is silent.
    EXPECT_TRUE(t.app->ollama.busy.load()); // still waiting for the silent server
    // The released line is read, the cancel is seen there, and the error line after it is never
    // read, so no trouble is left.
    server.release();
    worker.join();
    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt);
    expect_released();
}

TEST_F(OllamaPull, ASecondJobDoesNothing) {
    PacedHttpServer server("POST", "/api/pull", lines({"{\"status\":\"success\"}\n"}));
    // A job already marked busy makes the pull end at once; its trouble text and busy flag belong
    // to the running job and stay untouched.
    t.app->ollama.busy.store(true);
    t.app->ollama.set_trouble("from the running job");
    t.app->endpoints.ollama = server.url();
    pull_ollama_model(t.app, "moondream");
    EXPECT_TRUE(server.bodies().empty());
    EXPECT_TRUE(t.shell->events().empty());
    EXPECT_EQ(t.app->ollama.trouble(), "from the running job");
    EXPECT_TRUE(t.app->ollama.busy.load());
}

} // namespace
} // namespace qvn
