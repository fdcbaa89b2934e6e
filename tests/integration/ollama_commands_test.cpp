// The five local-model commands through the command router with their real bodies: the panel
// record of the moment, the worker commands answering at once and reporting only through
// "qvn://ollama", one Ollama job at a time, the name passed on as it came, argument errors, and
// the cancel flag as the page raises it. The workers' own steps are tested with the workers.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>

#include "commands/bridge.h"
#include "ollama.h"
#include "platform/posix/scoped_env.h"
#include "setup/ollama_install.h"
#include "setup/ollama_pull.h"
#include "support/command_answer.h"
#include "support/digest.h"
#include "support/fake_http_server.h"
#include "support/paced_http_server.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::sha256_hex;
using nlohmann::ordered_json;
using testing::PacedHttpServer;
using testing::PacedScript;
using testing::Piece;

PacedScript lines(std::vector<Piece> pieces) {
    PacedScript script;
    script.pieces = std::move(pieces);
    return script;
}

class OllamaCommands : public ::testing::Test {
protected:
    OllamaCommands() : path("PATH", (t.dir / "path").string()), home("HOME", (t.dir / "home").string()) {
        // Real time: the pull shows its lines on the clock, and the start waits on it.
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        t.app->limits.ollama.start_wait = 300ms;
        t.app->limits.ollama.start_poll = 50ms;
    }
    void TearDown() override {
        // Every job that ran ends with a provider rescan on a thread of its own.
        if (jobs) {
            EXPECT_TRUE(testing::wait_until([&] { return t.app->registry.scanned.load(); }));
        }
    }

    ordered_json call(const std::string& name, json args = json::object()) {
        return testing::command_answer(t.app, name, std::move(args));
    }

    // The job of each "qvn://ollama" sent so far (null where it had none).
    std::vector<json> shown_jobs() {
        std::vector<json> out;
        for (const auto& e : t.shell->events()) {
            if (e.name == "qvn://ollama") out.push_back(json::parse(e.payload["job"].dump()));
        }
        return out;
    }

    // The rescan that ends every job has sent its pages: the provider cards, the Ollama page,
    // then the setup snapshot and the cards again, its last event.
    bool rescan_sent() { return t.shell->sent_after("qvn://setup", "qvn://providers"); }

    std::size_t records_shown() {
        const auto seen = shown_jobs();
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](const json& j) { return j.is_object(); }));
    }

    bool job_ended() {
        return !t.app->ollama.busy.load() && t.app->ollama.job() == std::nullopt && !t.app->ollama.cancel.load();
    }

    testing::TestApp t;
    posix::ScopedEnv path, home;
    bool jobs = false;
};

TEST_F(OllamaCommands, PanelAnswersTheRecordOfTheMomentAndAsksTheServerNothing) {
    testing::FakeHttpServer server;
    server.on("GET", "*", testing::FakeResponse::json(R"({"version":"9.9.9"})"));
    server.on("POST", "*", testing::FakeResponse::json("{}"));
    t.app->endpoints.ollama = server.url();
    t.app->ollama.replace_status(OllamaSnapshot{{{"moondream:latest", "Moondream", "1.6 GB", true},
                                                 {"llama3:8b", "Llama3 (8b)", "4.3 GB", false}},
                                                std::string("0.12.3"),
                                                OllamaStatus::running});
    t.app->state.store_chosen_variant("ollama", {"moondream:latest", "Ollama · Moondream"});
    t.app->ollama.set_job(ProgressJob{"download", "Llama 3.2 Vision", "Downloading…", "1 GB of 7.8 GB", 12});
    t.app->ollama.set_trouble("That download could not be finished. Try another one.");

    const ordered_json panel = call("ollama_panel");
    EXPECT_EQ(panel, ollama_page_value(build_ollama_page(t.app)));
    EXPECT_EQ(panel["status"], "running");
    EXPECT_EQ(panel["version"], "0.12.3");
    ASSERT_EQ(panel["models"].size(), 2u);
    EXPECT_EQ(panel["models"][0]["name"], "moondream:latest");
    EXPECT_EQ(panel["models"][0]["selected"], true);
    EXPECT_EQ(panel["models"][1]["selected"], false);
    EXPECT_EQ(panel["job"]["phase"], "Downloading…");
    EXPECT_EQ(panel["job"]["percent"], 12);
    EXPECT_EQ(panel["trouble"], "That download could not be finished. Try another one.");

    // A fresh run: nothing asked yet, nothing running.
    t.app->ollama.replace_status(OllamaSnapshot{});
    t.app->ollama.set_job(std::nullopt);
    t.app->ollama.set_trouble(std::nullopt);
    const ordered_json fresh = call("ollama_panel");
    EXPECT_EQ(fresh["status"], "asking");
    EXPECT_TRUE(fresh["job"].is_null());
    EXPECT_TRUE(fresh["trouble"].is_null());

    // Reading sends nothing, asks the server nothing and changes nothing.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(t.shell->events().empty());
    EXPECT_FALSE(t.app->ollama.busy.load());
}

TEST_F(OllamaCommands, DownloadNeedsATextNameAndPassesItOnAsItCame) {
    PacedHttpServer server("POST", "/api/pull", lines({Piece{"{\"status\":\"success\"}\n"}}));
    t.app->endpoints.ollama = server.url();
    for (const json& args : {json::object(), json{{"name", nullptr}}, json{{"name", 5}}, json{{"model", "x"}}}) {
        const auto answer = call("download_ollama_model", args);
        ASSERT_TRUE(answer.is_string()) << args;
        EXPECT_TRUE(answer.get<std::string>().starts_with("error: ")) << args;
    }
    EXPECT_EQ(call("download_ollama_model"),
              "error: invalid args `name` for command `download_ollama_model`: command download_ollama_model missing "
              "required key name");
    EXPECT_EQ(call("download_ollama_model", {{"name", 5}}),
              "error: invalid args `name` for command `download_ollama_model`: invalid type: integer `5`, "
              "expected a string");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.bodies().empty()) << "no worker started";
    EXPECT_TRUE(t.shell->events().empty());
    EXPECT_FALSE(t.app->ollama.busy.load());

    // Neither trimmed nor checked: the empty name and one with blanks reach the server as sent.
    for (const std::string name : {"", " Llava:7B "}) {
        jobs = true;
        EXPECT_TRUE(call("download_ollama_model", {{"name", name}}).is_null());
        ASSERT_TRUE(testing::wait_until([&] { return rescan_sent(); })) << name;
        EXPECT_EQ(server.bodies().back(), json({{"model", name}, {"stream", true}}).dump());
        EXPECT_EQ(shown_jobs().front()["target"], pull_target(name));
        t.shell->clear_log();
    }
    EXPECT_EQ(server.bodies().size(), 2u);
}

TEST_F(OllamaCommands, ADownloadAnswersAtOnceHoldsTheStateAndStopsOnCancel) {
    PacedHttpServer server("POST", "/api/pull",
                           lines({Piece{"{\"status\":\"pulling 6a07\",\"completed\":5,\"total\":10}\n"},
                                  Piece{"{\"status\":\"pulling 6a07\",\"completed\":6,\"total\":10}\n", 0ms, true},
                                  Piece{"{\"status\":\"success\"}\n"}}));
    t.app->endpoints.ollama = server.url();
    // A pinned install that would reach its host if it ran beside the download.
    testing::FakeHttpServer host;
    host.on("GET", "/o.tgz", testing::FakeResponse::text("bytes"));
    testing::TestSealedStore pin({{"ollama", "url=" + host.url("/o.tgz") + "\nsha256=" + sha256_hex("bytes")}});
    t.app->sealed = pin.store();

    jobs = true;
    // Answered while the server still holds its second line (a command that waited for the pull
    // would not come back before the release below).
    EXPECT_TRUE(call("download_ollama_model", {{"name", "moondream"}}).is_null());
    // The first line is shown; the server then holds the second.
    ASSERT_TRUE(testing::wait_until([&] {
        const auto seen = shown_jobs();
        return seen.size() >= 2 && seen[1].is_object() && seen[1]["phase"] == "Downloading…";
    }));
    const auto seen = shown_jobs();
    EXPECT_EQ(seen[0], json({{"kind", "download"}, {"target", "Moondream"}, {"phase", "Starting…"}, {"size", ""},
                             {"percent", nullptr}}));
    EXPECT_EQ(seen[1]["percent"], 50);
    EXPECT_EQ(call("ollama_panel")["job"]["phase"], "Downloading…");

    // Every other job while it runs ends at once without a word: no second request, no record
    // of its own (the start only waits for the server).
    EXPECT_TRUE(call("download_ollama_model", {{"name", "llama3.2-vision"}}).is_null());
    EXPECT_TRUE(call("install_ollama").is_null());
    EXPECT_TRUE(call("start_ollama").is_null());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(server.bodies().size(), 1u);
    EXPECT_TRUE(host.requests().empty());
    EXPECT_EQ(records_shown(), 2u);
    EXPECT_EQ(t.app->ollama.job()->target, "Moondream");
    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt);

    // The page's cancel is seen with the next line: cancelled, no trouble text, flags cleared.
    EXPECT_TRUE(call("cancel_ollama_job").is_null());
    server.release();
    ASSERT_TRUE(testing::wait_until([&] { return job_ended(); }));
    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt);
    EXPECT_EQ(records_shown(), 2u) << "the cancelled line is not shown";
    // No page is sent at the end but the rescan's: the provider cards and the refreshed page.
    ASSERT_TRUE(testing::wait_until([&] { return rescan_sent(); }));
    EXPECT_TRUE(shown_jobs().back().is_null());
}

TEST_F(OllamaCommands, ACancelWithNothingRunningDoesNotStopTheNextJob) {
    EXPECT_TRUE(call("cancel_ollama_job").is_null());
    EXPECT_TRUE(t.app->ollama.cancel.load()) << "raised although nothing runs";
    EXPECT_TRUE(t.shell->events().empty());

    PacedHttpServer server("POST", "/api/pull",
                           lines({Piece{"{\"status\":\"pulling 6a07\",\"completed\":1,\"total\":4}\n"},
                                  Piece{"{\"status\":\"success\"}\n"}}));
    t.app->endpoints.ollama = server.url();
    jobs = true;
    EXPECT_TRUE(call("download_ollama_model", {{"name", "moondream"}}).is_null());
    ASSERT_TRUE(testing::wait_until([&] { return rescan_sent(); }));
    EXPECT_TRUE(job_ended());
    // The stale cancel was cleared at the start: the first line was read and shown.
    const auto seen = shown_jobs();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1]["phase"], "Downloading…");
    EXPECT_EQ(seen[1]["percent"], 25);
    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt);
}

TEST_F(OllamaCommands, InstallTwiceRunsOneJobAndTheCancelEndsItsDownload) {
    PacedScript script;
    script.content_length = true;
    script.pieces = {Piece{std::string(1536 * 1024, 'a')}, Piece{std::string(64 * 1024, 'b'), 0ms, true}};
    PacedHttpServer host("GET", "/ollama-linux-amd64.tgz", script);
    testing::TestSealedStore pin(
        {{"ollama", "url=" + host.url("/ollama-linux-amd64.tgz") + "\nsha256=" + sha256_hex("whatever")}});
    t.app->sealed = pin.store();

    jobs = true;
    EXPECT_TRUE(call("install_ollama").is_null());
    EXPECT_TRUE(call("install_ollama").is_null());
    ASSERT_TRUE(testing::wait_until([&] { return host.sent() == 1; }));
    ASSERT_TRUE(testing::wait_until([&] { return !shown_jobs().empty(); }));
    EXPECT_EQ(shown_jobs()[0]["kind"], "install");
    EXPECT_EQ(shown_jobs()[0]["phase"], "Downloading…");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host.bodies().size(), 1u) << "the second install ended at once";

    EXPECT_TRUE(call("cancel_ollama_job").is_null());
    host.release();
    ASSERT_TRUE(testing::wait_until([&] { return job_ended(); }));
    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt);
    EXPECT_FALSE(fs::exists(*t.app->dirs.local / "stage/ollama-linux-amd64.tgz"));
    EXPECT_FALSE(fs::exists(*t.app->dirs.local / "ollama"));
    for (const auto& job : shown_jobs()) {
        if (job.is_object()) {
            EXPECT_EQ(job["phase"], "Downloading…") << "nothing was installed";
        }
    }
}

TEST_F(OllamaCommands, StartAnswersAtOnceAndItsWorkerReportsThroughTheEvent) {
    testing::FakeHttpServer closed;
    t.app->endpoints.ollama = closed.url();  // answers 404 to /api/version: the server never comes up
    t.app->limits.ollama.start_wait = 1s;
    jobs = true;
    EXPECT_TRUE(call("start_ollama").is_null());
    // The worker waits a second for the server before it leaves its trouble text.
    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt) << "the command does not wait for the server";
    ASSERT_TRUE(testing::wait_until([&] { return t.app->ollama.trouble().has_value(); }));
    EXPECT_EQ(t.app->ollama.trouble(), "Ollama would not start. Try starting it yourself.");
    ASSERT_TRUE(testing::wait_until([&] { return rescan_sent(); }));
    EXPECT_TRUE(job_ended());
    EXPECT_EQ(shown_jobs().front(), json({{"kind", "install"}, {"target", "Ollama"}, {"phase", "Starting…"},
                                          {"size", ""}, {"percent", nullptr}}));
    EXPECT_EQ(call("ollama_panel")["trouble"], "Ollama would not start. Try starting it yourself.");
}

} // namespace
} // namespace qvn
