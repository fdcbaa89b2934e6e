// Installing the AI tools with real child processes and a loopback release feed: npm played by
// fake_ai (its command line, environment, file counts, failures, cancel and the shared lock), the
// refresh of installed packages, and the Antigravity download from a feed serving real archives.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <httplib.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "platform/posix/scoped_env.h"
#include "provider.h"
#include "setup/installer.h"
#include "setup/locator.h"
#include "setup/refresh.h"
#include "support/digest.h"
#include "support/fake_ai.h"
#include "support/fake_http_server.h"
#include "support/processes.h"
#include "support/test_archive.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

using nlohmann::json;
using testing::sha512_hex;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::FakeResponse;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A .tar.gz in memory holding the given regular files (or one symbolic link when `link` is set).
std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& files, const std::string& link = {}) {
    // libarchive writes through the callback below, which appends each block to bytes; the
    // string's address is the callback's data.
    std::string bytes;
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(), &archive_write_free);
    // The filter and format must be set before archive_write_open.
    archive_write_add_filter_gzip(out.get());
    archive_write_set_format_pax_restricted(out.get());
    archive_write_open(
        out.get(), &bytes, nullptr,
        [](archive*, void* data, const void* buffer, std::size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& [name, content] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        // Every entry is stored with mode 0644, which the install test checks is changed to 0755.
        archive_entry_set_perm(entry, 0644);
        // With link set, every entry becomes a symbolic link to that target and its content is
        // ignored; no data follows its header.
        if (!link.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, link.c_str());
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size goes into the header, so it must be set before archive_write_header.
            archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        }
        archive_write_header(out.get(), entry);
        if (link.empty()) archive_write_data(out.get(), content.data(), content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip trailer into bytes, and reset frees the archive before bytes is
    // returned.
    archive_write_close(out.get());
    out.reset();
    return bytes;
}

// Runs installs in-process against fake_ai processes. PATH points at an empty folder, and a
// runtime folder under program_dir holds a node link to fake_ai plus an npm-cli.js stub. The
// scenario and log variables tell fake_ai how to behave and where to record its starts and exits.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        // Paired with TearDown, which fails the test if any child process is still alive.
        testing::become_subreaper();
        // A real clock and sleeper, because these installs wait on real processes and real time
        // limits.
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        fs::create_directories(runtime / "lib/node_modules/npm/bin");
        // The stub only has to exist at the path npm's argv uses, as the command-line check below
        // shows.
        std::ofstream(npm_cli) << "#!/usr/bin/env node\n";
        // runtime/node is fake_ai itself, whose node rules answer both the version query and the
        // install.
        fs::create_symlink(ai.program(), runtime / "node");
        // engine is npm's prefix and working folder, and the parent of bin/agy and staging.
        engine = *t.app->dirs.local_sub("engine");
    }
    void TearDown() override { EXPECT_TRUE(testing::no_children_left()) << "a process was left behind"; }

    // npm's steps for this test; node answers --version with `version`.
    void npm_plays(json steps, const std::string& version = "v22.11.0\n") {
        ai.set_scenario({{"tools",
                          {{"node",
                            {{"rules",
                              {{{"when", {{"args", {"--version"}}}}, {"steps", {{{"stdout", version}}}}},
                               {{"when", {{"contains", {"install"}}}}, {"steps", std::move(steps)}}}}}}}}});
    }

    // Runs one install to its end, waits for the provider rescan it starts, and gives the trouble
    // text it left ("" when done or cancelled).
    std::string trouble_after_install(ProviderId id) {
        // The count is taken before the install, so a scan already in the log is not mistaken for
        // this install's rescan.
        const auto scans = scans_done();
        run_provider_install(t.app, id);
        EXPECT_TRUE(testing::wait_until([&] { return scans_done() > scans; }));
        return trouble(id);
    }
    std::size_t scans_done() {
        const auto events = t.shell->events();
        // Each rescan sends one event under the name compared here; counting them is how the
        // fixture sees a scan finish.
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "qvn://ollama"; });
    }
    // Forgets what the last scan found, so that the next install does not take the tool as there.
    void forget_scan() { t.app->registry.replace_entries({}); }
    // No trouble maps to "", the value the tests compare against when an install succeeds or is
    // cancelled.
    std::string trouble(ProviderId id) { return setup_trouble(t.app->setup, id).value_or(""); }

    // Writes a minimal package.json where a global install under engine keeps it, which is where
    // the refresh tests expect installed versions to be read.
    void write_package(const std::string& name, const std::string& version) {
        const fs::path folder = engine / "lib/node_modules" / name;
        fs::create_directories(folder);
        std::ofstream(folder / "package.json") << json({{"name", name}, {"version", version}}).dump();
    }

    // Only starts whose argv contains install count; the --version calls are left out.
    std::vector<json> npm_runs() {
        std::vector<json> runs;
        for (auto& start : ai.records("start")) {
            const auto& argv = start["argv"];
            if (std::find(argv.begin(), argv.end(), "install") != argv.end()) runs.push_back(start);
        }
        return runs;
    }
    // The install jobs with a size sent to the pages, in order.
    std::vector<json> published_jobs() {
        std::vector<json> jobs;
        for (const auto& event : t.shell->events()) {
            // Skips events with a null job or an empty size, so the job's opening publication
            // without a count is not included; each job is copied through dump and parse.
            if (event.name == "qvn://setup" && !event.payload["job"].is_null() && event.payload["job"]["size"] != "") {
                jobs.push_back(json::parse(event.payload["job"].dump()));
            }
        }
        return jobs;
    }
    // The sizes of the install jobs sent to the pages, in order.
    std::vector<std::string> published_sizes() {
        std::vector<std::string> sizes;
        for (const auto& event : t.shell->events()) {
            if (event.name != "qvn://setup" || event.payload["job"].is_null()) continue;
            const std::string size = event.payload["job"]["size"];
            // A run of identical sizes collapses to one entry, so the list shows changes, starting
            // with "" for the job's first publication.
            if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
        }
        return sizes;
    }

    // Members are built in declaration order, so t exists before ai, the ScopedEnv values and the
    // paths use t.dir and t.app.
    testing::TestApp t;
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
    // Children inherit these variables, so fake_ai finds its scenario and log wherever it is
    // started.
    posix::ScopedEnv scenario_env{"QVN_FAKE_AI_SCENARIO", ai.scenario_path().string()};
    posix::ScopedEnv log_env{"QVN_FAKE_AI_LOG", ai.log_path().string()};
    // PATH is an empty folder, so no node or npm on the machine can be found; the installer puts
    // runtime in front of it, as the env check shows.
    posix::ScopedEnv path_env{"PATH", (t.dir / "empty-path").string()};
    fs::path runtime = t.app->dirs.program_dir / "runtime";
    fs::path npm_cli = runtime / "lib/node_modules/npm/bin/npm-cli.js";
    fs::path engine;
};

TEST_F(Installer, NpmRunsWithItsCommandLineEnvironmentAndFileCounts) {
    t.app->limits.install.npm_progress_gap = milliseconds(100);
    json steps = json::array();
    for (int i = 0; i < 6; ++i) {
        steps.push_back({{"stdout", "npm http fetch GET 200 https://registry.npmjs.org/pkg-" + std::to_string(i) + "\n"}});
        steps.push_back({{"sleep_ms", 60}});
    }
    steps.push_back({{"stderr", "npm warn EPERM while cleaning up\n"}});  // exit 0 wins
    npm_plays(steps);

    EXPECT_EQ(trouble_after_install(ProviderId::claude), "");
    const auto runs = npm_runs();
    ASSERT_EQ(runs.size(), 1u);
    const json& run = runs[0];
    // npm runs as node npm-cli.js install --global --prefix engine with the pinned package and the
    // fund, audit and log-level flags; --loglevel=http makes npm print the fetch lines counted as
    // files.
    EXPECT_EQ(run["argv"], json({(runtime / "node").string(), npm_cli.string(), "install", "--global", "--prefix",
                                 engine.string(), "@anthropic-ai/claude-code@2.1.215", "--no-fund", "--no-audit",
                                 "--loglevel=http"}));
    EXPECT_EQ(run["cwd"], engine.string());
    // runtime comes before the inherited PATH, so npm's children find the shipped node first.
    EXPECT_EQ(run["env"]["PATH"], runtime.string() + ":" + (t.dir / "empty-path").string());
    // engine is created with mode 0700, for the owner only.
    EXPECT_EQ(fs::status(engine).permissions() & fs::perms::all, fs::perms(0700));

    // The job: the start, then some of the counts (at most one per 100 ms), never beyond six.
    const auto sizes = published_sizes();
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes.front(), "");
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        EXPECT_TRUE(sizes[i] == "1 file" || sizes[i].ends_with(" files")) << sizes[i];
    }
    // Fewer than seven entries: the opening "" plus at most six counts, one per fetch line.
    EXPECT_LT(sizes.size(), 7u);
    // After the run, the job is cleared and busy is reset.
    EXPECT_EQ(setup_job(t.app->setup), std::nullopt);
    EXPECT_FALSE(t.app->setup.busy);
}

// npm's error code picks the trouble text. ENOTFOUND, and an EACCES whose message mentions
// network, read as being offline; a plain EACCES reads as a permission problem; ENOSPC reads as no
// space; E404 and death by signal 9 read as a general failure.
TEST_F(Installer, NpmFailuresBecomeTheProvidersTroubleText) {
    struct Case {
        json steps;
        std::string message;
    } cases[] = {
        {{{{"stderr", "npm error code ENOTFOUND\nnpm error network request to https://registry.npmjs.org failed\n"}},
          {{"exit", 1}}},
         "No internet connection. Connect and try again."},
        {{{{"stderr", "npm error code EACCES\nnpm error network and permissions\n"}}, {{"exit", 1}}},
         "No internet connection. Connect and try again."},
        {{{{"stderr", "npm error code EACCES\nnpm error syscall mkdir\n"}}, {{"exit", 243}}},
         "This computer would not allow the setup. Try again as an administrator."},
        {{{{"stderr", "npm error code ENOSPC\n"}}, {{"exit", 1}}}, "There is not enough free space on this computer."},
        {{{{"stderr", "npm error code E404\n"}}, {{"exit", 1}}}, "The setup did not finish. Try again."},
        {{{{"signal", 9}}}, "The setup did not finish. Try again."},
    };
    for (const auto& c : cases) {
        npm_plays(c.steps);
        EXPECT_EQ(trouble_after_install(ProviderId::chatgpt), c.message) << c.steps.dump();
    }

    // npm_run bounds a whole npm run; at 300 ms a hanging npm is stopped and reported as too slow.
    t.app->limits.install.npm_run = milliseconds(300);
    npm_plays({{{"hang", true}}});
    EXPECT_EQ(trouble_after_install(ProviderId::chatgpt), "The setup took too long. Try again.");
}

// Version gate and launch failures: v19.9.0 is refused before any job is published, an unreadable
// version lets the install go on, and a node that cannot run and a missing node each get their own
// text.
TEST_F(Installer, NodeMissingTooOldOrNotStarting) {
    npm_plays(json::array(), "v19.9.0\n");
    EXPECT_EQ(trouble_after_install(ProviderId::claude), "This computer cannot run the setup. Reinstall QVN and try again.");
    EXPECT_TRUE(npm_runs().empty());
    EXPECT_TRUE(published_sizes().empty()) << "no job is set before the gate";

    npm_plays(json::array(), "not a version\n");  // unreadable: the install goes on
    EXPECT_EQ(trouble_after_install(ProviderId::claude), "");
    EXPECT_EQ(npm_runs().size(), 1u);

    // A shipped node that cannot run: its version reads as nothing, and npm does not start.
    fs::remove(runtime / "node");
    // A plain text file replaces the link; npm must not start, and the text differs from the
    // missing-node case below.
    std::ofstream(runtime / "node") << "not a program";
    EXPECT_EQ(trouble_after_install(ProviderId::claude), "The setup could not start on this computer.");

    fs::remove(runtime / "node");
    EXPECT_EQ(trouble_after_install(ProviderId::claude), "QVN cannot set itself up on this computer.");
}

// When the registry already holds the tool, the install ends at once without even running node
// --version.
TEST_F(Installer, AToolTheScanFoundIsDoneAtOnce) {
    npm_plays(json::array());
    // Only an entry for the same ProviderId is needed for the install to end at once.
    t.app->registry.replace_entries({ProviderEntry{LaunchSpec{"/usr/bin/true", {}}, false, ProviderId::claude}});
    run_provider_install(t.app, ProviderId::claude);
    EXPECT_EQ(trouble(ProviderId::claude), "");
    EXPECT_TRUE(published_sizes().empty());
    EXPECT_TRUE(ai.log().empty()) << "not even the version gate runs";
}

TEST_F(Installer, CancelDuringNpmEndsItsWholeGroupAtOnce) {
    // The spawned child is not detached, so it stays in npm's group, and the cancel must end both
    // within a second.
    npm_plays({{{"spawn", {{"detached", false}}}}, {{"stdout", "npm http fetch GET 200 x\n"}}, {{"hang", true}}});
    std::thread worker([&] { run_provider_install(t.app, ProviderId::chatgpt); });
    ASSERT_TRUE(testing::wait_until([&] { return ai.records("spawned").size() == 1; }));
    // fake_ai records the spawned child's pid and its own, which process_ends then watches.
    const int grandchild = ai.records("spawned")[0]["child"];
    const int npm = npm_runs()[0]["pid"];

    const auto pressed = std::chrono::steady_clock::now();
    // Setting the flag is all a cancel does here; nothing else tells the install to stop.
    t.app->setup.cancel = true;
    EXPECT_TRUE(testing::process_ends(npm));
    EXPECT_TRUE(testing::process_ends(grandchild));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, milliseconds(1000));
    worker.join();
    EXPECT_EQ(trouble(ProviderId::chatgpt), "") << "cancelled leaves no trouble text";
    EXPECT_FALSE(t.app->setup.busy);
    // The install resets cancel as well as busy when it ends.
    EXPECT_FALSE(t.app->setup.cancel);
}

TEST_F(Installer, RefreshAndAUserInstallNeverRunNpmAtOnce) {
    // A refresh with a reinstall to do and a user install start together; the recorded monotonic
    // start and exit times show that the two npm runs never overlap.
    npm_plays({{{"sleep_ms", 300}}});
    // @openai/codex at 0.150.0 differs from its pin, so the refresh has an npm run to do.
    write_package("@openai/codex", "0.150.0");
    std::thread refresh([&] { refresh_provider_tools(t.app); });
    std::thread user([&] { run_provider_install(t.app, ProviderId::claude); });
    refresh.join();
    user.join();

    const auto starts = npm_runs();
    const auto exits = ai.records("exit");
    ASSERT_EQ(starts.size(), 2u);
    // Each run ends before the other starts.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    // Pairs each start with the exit of the same pid, giving one span per run.
    for (const auto& start : starts) {
        for (const auto& exit : exits) {
            if (exit["pid"] == start["pid"]) spans.emplace_back(start["mono_ns"], exit["mono_ns"]);
        }
    }
    ASSERT_EQ(spans.size(), 2u);
    std::sort(spans.begin(), spans.end());
    // After sorting by start, the first run's exit is at or before the second run's start.
    EXPECT_LE(spans[0].second, spans[1].first);
}

// The refresh compares each installed version with its pin and reinstalls only what differs, in
// either direction.
TEST_F(Installer, RefreshReinstallsWhatDiffersFromThePins) {
    npm_plays({{{"exit", 0}}});
    // Both at their pins: no Node.js lookup, no npm run.
    write_package("@openai/codex", "0.149.0");
    write_package("@anthropic-ai/claude-code", "2.1.215");
    refresh_provider_tools(t.app);
    // The log stays empty: not even node --version ran.
    EXPECT_TRUE(ai.log().empty());

    // Claude behind, Codex ahead: both go back to the pins, Codex first. The first run failing
    // does not stop the second.
    write_package("@openai/codex", "0.150.0");
    write_package("@anthropic-ai/claude-code", "2.1.200");
    ai.set_scenario({{"tools",
                      {{"node",
                        {{"rules",
                          {{{"when", {{"contains", {"@openai/codex@0.149.0"}}}}, {"steps", {{{"exit", 1}}}}}}}}}}}});
    refresh_provider_tools(t.app);
    auto runs = npm_runs();
    ASSERT_EQ(runs.size(), 2u);
    // argv[6] is the package spec, following the layout checked in the first test: node, cli,
    // install, --global, --prefix, engine, spec.
    EXPECT_EQ(runs[0]["argv"][6], "@openai/codex@0.149.0");
    EXPECT_EQ(runs[1]["argv"][6], "@anthropic-ai/claude-code@2.1.215");
    EXPECT_TRUE(published_sizes().empty()) << "the refresh shows no job";

    // Differences, but no Node.js with npm anywhere: nothing runs.
    fs::remove(runtime / "node");
    // With runtime/node gone and PATH empty, no node is found and the run count stays at two.
    refresh_provider_tools(t.app);
    EXPECT_EQ(npm_runs().size(), 2u);
}

// ---- the Antigravity release feed ----------------------------------------------------------------

class ReleaseFeed : public Installer {
protected:
    void SetUp() override {
        // Points the release feed at the loopback server and sets progress_step to 1 MiB.
        Installer::SetUp();
        t.app->endpoints.release_feed = feed.url("/feed");
        t.app->limits.install.progress_step = 1024 * 1024;
    }
    // Serves a linux_amd64 manifest naming the file's URL, the given sha512 text and version
    // 1.4.2, then serves the file itself with response.
    void publish(const std::string& file, FakeResponse response, std::string sha) {
        feed.on("GET", "/feed/manifests/linux_amd64.json",
                FakeResponse::json(json({{"url", feed.url(file)}, {"sha512", sha}, {"version", "1.4.2"}}).dump()));
        feed.on("GET", file, std::move(response));
    }
    fs::path agy() { return engine / "bin/agy"; }
    // The tests expect staging under engine to be removed after each outcome they check.
    bool staging_gone() { return !fs::exists(engine / "staging"); }

    testing::FakeHttpServer feed;
};

TEST_F(ReleaseFeed, InstallsTheArchivesToolAndTheScanFindsIt) {
    // The tool in the archive is a script that runs fake_ai as agy.
    const std::string tool = "#!/bin/sh\nQVN_FAKE_AI_TOOL=agy exec '" + ai.program().string() + "' \"$@\"\n";
    // The archive holds a README.md beside the antigravity script; only the script is checked
    // afterwards, at engine/bin/agy.
    const std::string archive = tar_gz({{"README.md", "docs"}, {"antigravity", tool}});
    // The digest is published in upper case with a trailing newline, and the install still accepts
    // it.
    std::string upper = sha512_hex(archive);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    publish("/builds/agy-1.4.2-linux-amd64.tar.gz", FakeResponse::text(archive), upper + "\n");
    // A models call prints one tab-separated model, which agy_models reads as one entry.
    ai.set_scenario({{"tools", {{"agy", {{"rules", {{{"when", {{"prefix", {"models"}}}},
                                                      {"steps", {{{"stdout", "gemini-2.5-pro\tGemini 2.5 Pro\n"}}}}}}}}}}}});

    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "");
    EXPECT_EQ(read_all(agy()), tool);
    // The installed tool has mode 0755, although the archive stored it as 0644.
    EXPECT_EQ(fs::status(agy()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(staging_gone());
    EXPECT_EQ(find_provider_cli(t.app, ProviderId::gemini), (LaunchSpec{agy(), {}}));
    EXPECT_EQ(agy_models(t.app, *find_provider_cli(t.app, ProviderId::gemini)).size(), 1u);
    EXPECT_TRUE(testing::wait_until([&] { return find_provider(t.app, ProviderId::gemini).has_value(); }))
        << "the rescan after the install finds it";
}

// The sized reply carries Content-Length, so jobs read "N MB of 3 MB" with a percent; the chunked
// reply does not, so only the received size is shown and percent is null.
TEST_F(ReleaseFeed, ProgressWithAndWithoutALength) {
    constexpr std::size_t MiB = 1024 * 1024;
    std::string body;
    for (std::size_t i = 0; i < 3 * MiB; ++i) body += testing::stream_byte(i);
    FakeResponse sized;
    sized.stream_size = 3 * MiB;
    publish("/agy", sized, sha512_hex(body));
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "");
    EXPECT_EQ(read_all(agy()), body) << "a download that is no archive is the tool itself";
    auto jobs = published_jobs();
    ASSERT_FALSE(jobs.empty());
    // The first counted job is at 1 MB of 3 MB, and one third gives 33 percent.
    EXPECT_EQ(jobs.front(), json({{"kind", "engine"}, {"target", "Gemini"}, {"phase", "Setting up Gemini\u2026"},
                                  {"size", "1 MB of 3 MB"}, {"percent", 33}}));
    for (const auto& job : jobs) EXPECT_TRUE(std::string(job["size"]).ends_with(" MB of 3 MB")) << job.dump();

    t.shell->clear_log();
    // Makes the second install download again instead of taking the tool found by the rescan.
    forget_scan();
    FakeResponse chunked = sized;
    chunked.stream_chunked = true;
    publish("/agy.TAR.GZ", chunked, sha512_hex(body));  // not the exact ending: no unpacking
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "");
    jobs = published_jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.front()["size"], "1 MB");
    EXPECT_TRUE(jobs.front()["percent"].is_null());
}

TEST_F(ReleaseFeed, TheSizeCapHoldsAtExactlyItsValue) {
    // download_cap = 2 MiB + 17 = 2097169 bytes. A body of exactly cap installs and cap + 1 is
    // refused, with staging removed either way.
    constexpr std::size_t cap = 2 * 1024 * 1024 + 17;
    t.app->limits.install.download_cap = cap;
    for (std::size_t size : {cap, cap + 1}) {
        std::string body;
        for (std::size_t i = 0; i < size; ++i) body += testing::stream_byte(i);
        FakeResponse response;
        response.stream_size = size;
        publish("/agy", response, sha512_hex(body));
        EXPECT_EQ(trouble_after_install(ProviderId::gemini),
                  size == cap ? "" : "That AI was larger than QVN expected, so it was not set up.");
        EXPECT_TRUE(staging_gone());
        EXPECT_EQ(fs::exists(agy()), size == cap);
        // Removing agy and forgetting the scan reset the state before the next size.
        fs::remove(agy());
        forget_scan();
    }
}

TEST_F(ReleaseFeed, AMismatchedDigestUnpacksNothing) {
    const std::string archive = tar_gz({{"antigravity", "#!/bin/sh\n"}});
    // The published digest is of the archive plus one byte, so it does not match; nothing is
    // unpacked and engine/bin is never created.
    publish("/agy.tar.gz", FakeResponse::text(archive), sha512_hex(archive + "x"));
    EXPECT_EQ(trouble_after_install(ProviderId::gemini),
              "That download did not pass its safety check, so QVN did not set it up.");
    EXPECT_FALSE(fs::exists(engine / "bin"));
    EXPECT_TRUE(staging_gone());

    // An archive whose antigravity member is a symbolic link to /bin/sh passes the digest but is
    // refused.
    const std::string linked = tar_gz({{"antigravity", ""}}, "/bin/sh");
    publish("/agy.tar.gz", FakeResponse::text(linked), sha512_hex(linked));
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "That AI could not be set up. Try again.");
    EXPECT_FALSE(fs::exists(agy()));
    EXPECT_TRUE(staging_gone());
}

TEST_F(ReleaseFeed, FeedFailures) {
    // Nothing is registered for the manifest yet, so the first install reads as a download
    // failure. After that, a non-string url and a missing url read as a setup failure, and a 404
    // for the file reads as a download failure.
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "That AI would not download. Check your internet connection.");
    feed.on("GET", "/feed/manifests/linux_amd64.json", FakeResponse::json(R"({"url": 5, "sha512": "x"})"));
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "That AI could not be set up. Try again.");
    feed.on("GET", "/feed/manifests/linux_amd64.json", FakeResponse::json(R"({"sha512": "x"})"));
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "That AI could not be set up. Try again.");
    // 128 characters is the length of a sha512 hex digest.
    publish("/missing", FakeResponse::text("gone", 404), std::string(128, '0'));
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "That AI would not download. Check your internet connection.");
    EXPECT_TRUE(staging_gone());
}

TEST_F(ReleaseFeed, AFailureBeforeTheAnswerIsTheRequestsAndOneAfterItTheBodys) {
    // The text depends on whether a reply began: a drop before any answer reads as no download,
    // and a break after the 200 and its headers reads as a stop part way.
    const std::string no_download = "That AI would not download. Check your internet connection.";
    const std::string stopped = "The download stopped part way. Try again.";
    auto broken_after = [](std::size_t bytes, bool chunked) {
        FakeResponse response;
        response.stream_size = 2 * 1024 * 1024;
        response.stream_chunked = chunked;
        response.stream_stop_after = bytes;
        return response;
    };
    FakeResponse dropped;
    dropped.close_without_answer = true;
    const struct {
        const char* what;
        FakeResponse response;
        std::string trouble;
    } cases[] = {
        {"the connection ends before any answer", dropped, no_download},
        {"200 and its headers, then the connection ends", broken_after(0, false), stopped},
        {"200 and the headers of a chunked body, then the connection ends", broken_after(0, true), stopped},
        {"part of the body, then the connection ends", broken_after(100'000, false), stopped},
    };
    for (const auto& c : cases) {
        // Each case replaces the file's reply and reruns the install; staging must be gone after
        // each failure.
        publish("/agy", c.response, std::string(128, '0'));
        EXPECT_EQ(trouble_after_install(ProviderId::gemini), c.trouble) << c.what;
        EXPECT_TRUE(staging_gone()) << c.what;
    }
    // Nothing listens where the download is.
    feed.on("GET", "/feed/manifests/linux_amd64.json",
            FakeResponse::json(json({{"url", "http://127.0.0.1:1/agy"}, {"sha512", std::string(128, '0')}}).dump()));
    // A refused connection counts as no answer, which gives the same text as a dropped one.
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), no_download);
}

TEST_F(ReleaseFeed, AToolThatUnpacksPastTheCapIsNotSetUp) {
    // A digest that matches, and a sparse member one byte larger than the (shrunk) cap.
    t.app->limits.install.download_cap = 1024 * 1024;
    const std::string archive = testing::make_sparse_tar_gz("antigravity", 1024 * 1024 + 1);
    publish("/agy.tar.gz", FakeResponse::text(archive), sha512_hex(archive));
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "That AI was larger than QVN expected, so it was not set up.");
    EXPECT_FALSE(fs::exists(agy()));
    EXPECT_TRUE(staging_gone());
}

// A feed whose download sends a first MiB, then (trickling) 64 KiB every 50 ms or (stalled)
// nothing at all, until the test ends.
class StallingFeed : public ReleaseFeed {
protected:
    // A separate httplib server serves /agy as chunked data. The first call sends 1 MiB + 1 bytes;
    // each later call waits on cv, for 50 ms when trickling or 20 s when stalled, and sends 64 KiB
    // unless released was set, which ends the body.
    void SetUp() override {
        ReleaseFeed::SetUp();
        server.Get("/agy", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                // offset is 0 only on the first call; that piece of more than 1 MiB passes
                // progress_step, so a job gets published.
                if (offset == 0) {
                    const std::string piece(1024 * 1024 + 1, 'x');
                    return sink.write(piece.data(), piece.size());
                }
                std::unique_lock lock(mu);
                // With a predicate, wait_for returns true only once released is set, and returning
                // false then ends the provider; a timeout returns false, which means keep sending.
                if (cv.wait_for(lock, trickle ? milliseconds(50) : milliseconds(20000), [this] { return released; })) {
                    return false;
                }
                const std::string piece(64 * 1024, 'y');
                return sink.write(piece.data(), piece.size());
            });
        });
        // bind_to_any_port picks a free loopback port before the manifest is written with it;
        // listen_after_bind then serves on the thread.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        feed.on("GET", "/feed/manifests/linux_amd64.json",
                FakeResponse::json(json({{"url", "http://127.0.0.1:" + std::to_string(port) + "/agy"},
                                         {"sha512", std::string(128, '0')}})
                                       .dump()));
    }
    // released is set under mu before the notify, so a waiting provider call cannot miss it; stop
    // and join end the server thread before the base teardown checks for children.
    void TearDown() override {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
        server.stop();
        thread.join();
        ReleaseFeed::TearDown();
    }
    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    // Atomic because the server thread reads it while the test thread may set it.
    std::atomic<bool> trickle{true};
};

TEST_F(StallingFeed, CancelStopsTheDownloadAndRemovesStaging) {
    // A cancel during a trickling download ends the install with no trouble text, no agy and
    // staging removed.
    std::thread worker([&] { run_provider_install(t.app, ProviderId::gemini); });
    // A published job means the download has begun and staging exists.
    ASSERT_TRUE(testing::wait_until([&] { return !published_jobs().empty(); }));
    EXPECT_TRUE(fs::exists(engine / "staging"));
    t.app->setup.cancel = true;
    worker.join();  // the loop stops at its next piece
    EXPECT_EQ(trouble(ProviderId::gemini), "");
    EXPECT_TRUE(staging_gone());
    EXPECT_FALSE(fs::exists(agy()));
}

TEST_F(StallingFeed, AStalledDownloadEndsAtTheLowSpeedLimit) {
    // With trickle off, the server sends 1 MiB + 1 bytes and then nothing for 20 s; a 1 s
    // low_speed_period must end the download well within 10 s, as a stop part way.
    trickle = false;
    t.app->limits.install.low_speed_period = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(trouble_after_install(ProviderId::gemini), "The download stopped part way. Try again.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(staging_gone());
}

} // namespace
} // namespace qvn
