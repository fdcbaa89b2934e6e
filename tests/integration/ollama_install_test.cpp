// The Ollama server install against a loopback download host: the pinned hash checked before
// anything is unpacked, hostile archives refused, the download's progress, failures, cancel and
// the stall limit; and a good archive (whose bin/ollama is the fake tool) installed and started.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>

#include "ollama.h"
#include "platform/posix/scoped_env.h"
#include "setup/ollama_install.h"
#include "support/digest.h"
#include "support/fake_ai.h"
#include "support/paced_http_server.h"
#include "support/processes.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"
#include "support/test_archive.h"
#include "support/wait.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::sha256_hex;
using testing::PacedHttpServer;
using testing::PacedScript;
using testing::Piece;

// Reads the whole file as raw bytes, so the installed executable can be compared byte for byte
// with the fake tool it was packed from.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binds a loopback socket with port 0 (the value-initialised `sin_port`), so the kernel picks a
// free port, reads the chosen port back with getsockname, then closes the socket and returns the
// number for the fake server to listen on.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The kernel reports the port in network byte order; ntohs turns it into the plain number used
    // in the endpoint URL.
    return ntohs(addr.sin_port);
}

// Installs run synchronously on the calling thread with the real clock, so each test inspects the
// outcome as soon as `install` returns; `ran` tells TearDown whether a rescan must be awaited.
class OllamaInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Paired with TearDown's check that no child process is left behind after the started
        // server is killed.
        testing::become_subreaper();
        // The PATH member below points at this folder; it exists but holds nothing.
        fs::create_directories(t.dir / "path");
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        // The good archive's fake server needs time to come up: up to 10 s, asked every 50 ms, so
        // at most about 200 polls.
        t.app->limits.ollama.start_wait = 10s;
        t.app->limits.ollama.start_poll = 50ms;
    }
    void TearDown() override {
        // Only a job that actually ran ends with a provider rescan on a thread of its own; a job
        // refused because another was busy never sets `ran`.
        if (ran) {
            EXPECT_TRUE(testing::wait_until([&] { return t.app->registry.scanned.load(); }));
        }
        ::unsetenv("QVN_FAKE_AI_SCENARIO");
        ::unsetenv("QVN_FAKE_AI_LOG");
        // The started server belongs to nobody; this test ends it.
        for (const auto& record : ai.records("start")) ::kill(record["pid"].get<int>(), SIGKILL);
        // Runs after the kills above, so only a process the install started and did not record
        // would fail it.
        EXPECT_TRUE(testing::no_children_left()) << "a process was left behind";
    }

    // Pins the address on the server and the hash of `pinned_bytes`, then runs the install.
    void install(const std::string& url, const std::string& pinned_bytes) {
        // The pin holds the host address and the hash of `pinned_bytes`, not of what the host
        // serves, so passing different bytes arranges a hash mismatch. The store is kept in
        // `sealed` so it outlives the call; a later call replaces it.
        sealed = std::make_unique<testing::TestSealedStore>(
            std::initializer_list<std::pair<std::string, std::string>>{
                {"ollama", "url=" + url + "\nsha256=" + sha256_hex(pinned_bytes)}});
        t.app->sealed = sealed->store();
        run_ollama_install(t.app);
        ran = true;
    }

    std::vector<ProgressJob> records() {
        std::vector<ProgressJob> out;
        for (const auto& e : t.shell->events()) {
            if (e.name != "qvn://ollama") continue;
            const auto& job = e.payload["job"];
            if (!job.is_object()) continue;
            std::optional<std::uint8_t> percent;
            // The percent is null while the size is unknown; when present it is 0 to 100, so it
            // fits in a byte.
            if (job["percent"].is_number()) percent = job["percent"].get<std::uint8_t>();
            out.push_back({job["kind"], job["target"], job["phase"], job["size"], percent});
        }
        return out;
    }

    fs::path local() const { return *t.app->dirs.local; }
    // The archive is downloaded here before it is checked and unpacked; every failed or cancelled
    // install must remove it.
    fs::path stage_file() const { return local() / "stage/ollama-linux-amd64.tgz"; }

    // Nothing of a failed install is left: no server folder, no half-unpacked one, no archive.
    void expect_nothing_installed() {
        EXPECT_FALSE(fs::exists(local() / "ollama"));
        EXPECT_FALSE(fs::exists(stage_file()));
        // directory_iterator throws on a missing folder, and a failure before anything is written
        // may leave no local folder at all.
        if (fs::exists(local())) {
            for (const auto& entry : fs::directory_iterator(local()))
                EXPECT_EQ(entry.path().filename().string().find("ollama"), std::string::npos) << entry.path();
        }
    }

    void expect_released() {
        EXPECT_FALSE(t.app->ollama.busy.load());
        EXPECT_FALSE(t.app->ollama.cancel.load());
        EXPECT_EQ(t.app->ollama.job(), std::nullopt);
    }

    testing::TestApp t;
    // Members initialise in declaration order, so `t` and its `t.dir` exist before this and the
    // PATH and HOME folders are named from them.
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
    std::unique_ptr<testing::TestSealedStore> sealed;
    posix::ScopedEnv path{"PATH", (t.dir / "path").string()};
    posix::ScopedEnv home{"HOME", (t.dir / "home").string()};
    bool ran = false;
};

// The archive goes out in one piece, with a Content-Length header, so the installer knows the
// total size and can show a percent.
PacedScript whole(std::string bytes) {
    PacedScript script;
    script.content_type = "application/gzip";
    script.content_length = true;
    script.pieces.push_back(Piece{std::move(bytes)});
    return script;
}

TEST_F(OllamaInstall, GoodArchiveIsInstalledStartedAndAnswers) {
    // One port is shared by the fake server's serve rule and the endpoint the install uses to wait
    // for it.
    const int port = free_port();
    json serve = {{"port", port}, {"version", "0.12.3"}, {"max_ms", 30000}};
    // The rule matches a run of the tool with the single argument "serve" and makes it serve
    // version 0.12.3 on the chosen port.
    json rule = {{"when", {{"args", {"serve"}}}}, {"steps", json::array({json{{"serve", serve}}})}};
    ai.set_scenario({{"tools", {{"ollama", {{"rules", json::array({rule})}}}}}});
    // Exported to the process environment, so the server the install starts as a child inherits
    // the scenario; TearDown unsets them.
    for (const auto& [name, value] : ai.env()) ::setenv(name.c_str(), value.c_str(), 1);
    t.app->endpoints.ollama = "http://127.0.0.1:" + std::to_string(port);

    const std::string program = file_bytes(QVN_FAKE_AI);
    // With a library beside it that does not compress, the download is well over 1 MiB.
    std::string library(1536 * 1024, '\0');
    // A 32-bit linear congruential sequence whose top byte fills each position, so gzip cannot
    // shrink the library. From 12345 the first step gives 87628868, whose top byte is 5.
    std::uint32_t x = 12345;
    for (char& c : library) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    const std::string archive = testing::make_tar_gz({testing::dir_member("bin"),
                                                      testing::file_member("bin/ollama", program, 0755),
                                                      testing::dir_member("lib/ollama"),
                                                      testing::file_member("lib/ollama/libggml.so", library)});
    // An older install is replaced whole.
    fs::create_directories(local() / "ollama/bin");
    // A file the new archive does not contain; it must be gone afterwards, showing the old folder
    // was replaced and not merged.
    std::ofstream(local() / "ollama/old-file") << "old";
    PacedHttpServer host("GET", "/ollama-linux-amd64.tgz", whole(archive));
    // Pinned to the very bytes served, so the hash check passes.
    install(host.url("/ollama-linux-amd64.tgz"), archive);

    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt);
    expect_released();
    EXPECT_EQ(file_bytes(local() / "ollama/bin/ollama"), program);
    EXPECT_FALSE(fs::exists(local() / "ollama/old-file"));
    EXPECT_FALSE(fs::exists(stage_file()));
    // The empty PATH folder leaves the installed copy as the only executable that can be found.
    EXPECT_EQ(find_ollama_exe(*t.app), local() / "ollama/bin/ollama");
    // The version comes from the started fake server, which proves it came up and answers.
    EXPECT_EQ(ollama_version(*t.app), "0.12.3");

    const auto seen = records();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().phase, "Downloading…");
    // After the first mebibyte (the reads are not cut at it): a size text and a percent.
    ASSERT_TRUE(seen.front().percent);
    // The first record appears once at least 1 MiB has arrived, and a read may overshoot it, so
    // its percent is at least 1 MiB × 100 / size, rounded down. For a 2 MiB archive that bound is
    // 50.
    EXPECT_GE(*seen.front().percent, 1024u * 1024u * 100 / archive.size());
    EXPECT_NE(seen.front().size.find(" MB of "), std::string::npos) << seen.front().size;
    // The last two records carry no size or percent: unpacking, then waiting for the started
    // server.
    EXPECT_EQ(seen[seen.size() - 2], (ProgressJob{"install", "Ollama", "Installing…", "", std::nullopt}));
    EXPECT_EQ(seen.back(), (ProgressJob{"install", "Ollama", "Starting…", "", std::nullopt}));
    auto starts = ai.records("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], json({(local() / "ollama/bin/ollama").string(), "serve"}));
}

TEST_F(OllamaInstall, AHashMismatchUnpacksNothing) {
    const std::string archive = testing::make_tar_gz({testing::file_member("bin/ollama", "#!/bin/sh\n", 0755)});
    PacedHttpServer host("GET", "/o.tgz", whole(archive));
    // The pin is the hash of the archive plus one byte, so it can never match what is served.
    install(host.url("/o.tgz"), archive + "x");
    EXPECT_EQ(t.app->ollama.trouble(), std::string(kInstallUnfinished));
    expect_released();
    expect_nothing_installed();
    // A small download shows no "Downloading…" record: straight to "Installing…".
    const auto seen = records();
    // The archive is far below 1 MiB, so no download record is shown; the mismatch is found at
    // "Installing…", before anything is unpacked.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].phase, "Installing…");
}

TEST_F(OllamaInstall, AHostileArchiveIsRefusedEvenWithAGoodHash) {
    const fs::path outside = t.dir / "outside";
    fs::create_directories(outside);
    // "evil" is a symlink to a folder outside the install, and "evil/x" would be written through
    // it if links were followed.
    const std::string archive = testing::make_tar_gz(
        {testing::file_member("bin/ollama", "#!/bin/sh\n", 0755), testing::symlink_member("evil", outside.string()),
         testing::file_member("evil/x", "evil")});
    PacedHttpServer host("GET", "/o.tgz", whole(archive));
    install(host.url("/o.tgz"), archive);
    EXPECT_EQ(t.app->ollama.trouble(), std::string(kInstallUnfinished));
    EXPECT_FALSE(fs::exists(outside / "x"));
    expect_nothing_installed();
}

TEST_F(OllamaInstall, WithoutAPinNothingIsDownloaded) {
    PacedHttpServer host("GET", "/o.tgz", whole("bytes"));
    // The store holds no "ollama" entry, so the install has no address or hash and ends before any
    // request.
    testing::TestSealedStore no_pin({{"site", "url=https://site.example"}});
    t.app->sealed = no_pin.store();
    run_ollama_install(t.app);
    ran = true;
    EXPECT_EQ(t.app->ollama.trouble(), std::string(kInstallUnfinished));
    EXPECT_TRUE(host.bodies().empty());
    EXPECT_TRUE(records().empty());
    expect_released();
}

TEST_F(OllamaInstall, DownloadFailures) {
    struct Case {
        const char* what;
        PacedScript script;
        std::string_view trouble;
    };
    PacedScript missing;
    missing.status = 404;
    // Two MiB with Content-Length, then 1000 more bytes after 50 ms, then the connection is cut,
    // leaving the body shorter than announced.
    PacedScript cut = whole(std::string(2 * 1024 * 1024, 'a'));
    cut.pieces.push_back(Piece{std::string(1000, 'b')});
    cut.pieces[1].pause = 50ms;
    cut.cut = true;
    // A few bytes, then silence: the stall limit ends it long before the download's own limit.
    PacedScript stalled;
    stalled.content_length = true;
    // Three bytes, then a 30 s pause before the next three.
    stalled.pieces = {Piece{"abc"}, Piece{"def", 30s}};
    // 200 and the headers, then the connection ends before the first byte.
    PacedScript cut_at_once;
    cut_at_once.content_length = true;
    cut_at_once.cut = true;
    PacedScript cut_at_once_chunked = cut_at_once;
    cut_at_once_chunked.content_length = false;
    std::vector<Case> cases = {
        {"the host answers 404", missing, kInstallNoStart},
        {"the connection breaks", cut, kInstallBroken},
        {"the connection breaks right after the headers", cut_at_once, kInstallBroken},
        {"the connection breaks right after the headers of a chunked body", cut_at_once_chunked, kInstallBroken},
        {"the host stalls", stalled, kInstallBroken},
    };
    // Fewer than 100 bytes in any 1 s period counts as a stall, so the stalled case ends after
    // about a second instead of waiting out the 30 s pause.
    t.app->limits.ollama.install_low_speed_period = 1s;
    t.app->limits.ollama.install_low_speed_bytes = 100;
    for (auto& c : cases) {
        PacedHttpServer host("GET", "/o.tgz", c.script);
        const auto before = std::chrono::steady_clock::now();
        install(host.url("/o.tgz"), "whatever");
        // The 15 s bound shows the stall limit, not the server's pause, ended the stalled case.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << c.what;
        EXPECT_EQ(t.app->ollama.trouble(), std::string(c.trouble)) << c.what;
        expect_released();
        expect_nothing_installed();
    }
    // Nothing listens at all.
    install("http://127.0.0.1:1/o.tgz", "whatever");
    EXPECT_EQ(t.app->ollama.trouble(), std::string(kInstallNoStart));
}

TEST_F(OllamaInstall, CancelDuringTheDownloadLeavesNoTroubleAndNoFile) {
    PacedScript script;
    // The second piece is held until release, so the worker is still inside the download when the
    // cancel is raised.
    script.pieces = {Piece{std::string(64 * 1024, 'a')}, Piece{std::string(64 * 1024, 'b'), 0ms, true}};
    PacedHttpServer host("GET", "/o.tgz", script);
    std::thread worker([&] { install(host.url("/o.tgz"), "whatever"); });
    ASSERT_TRUE(testing::wait_until([&] { return host.sent() == 1; }));
    // Waiting for the stage file makes sure the cancel must also remove a partly written download.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(stage_file()); }));
    t.app->ollama.cancel.store(true);
    // The next read then sees the raised cancel and ends the job.
    host.release();
    worker.join();
    EXPECT_EQ(t.app->ollama.trouble(), std::nullopt);
    expect_released();
    expect_nothing_installed();
}

TEST_F(OllamaInstall, ASecondJobDoesNothing) {
    PacedHttpServer host("GET", "/o.tgz", whole("bytes"));
    // A job already marked busy makes this one end at once without touching the flag, so busy
    // stays set and `ran` stays false, since no rescan follows.
    t.app->ollama.busy.store(true);
    sealed = std::make_unique<testing::TestSealedStore>(std::initializer_list<std::pair<std::string, std::string>>{
        {"ollama", "url=" + host.url("/o.tgz") + "\nsha256=" + sha256_hex("bytes")}});
    t.app->sealed = sealed->store();
    run_ollama_install(t.app);
    EXPECT_TRUE(host.bodies().empty());
    EXPECT_TRUE(t.app->ollama.busy.load());
    EXPECT_TRUE(t.shell->events().empty());
}

} // namespace
} // namespace qvn
