// The update module's pure parts: the status record, the configuration and address rule, the
// manifest reader, versions, lengths and progress texts, the stage folder's files, and the
// scheduler on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "commands/bodies.h"
#include "support/wait.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/scheduler.h"
#include "update/signature.h"
#include "update/stage.h"
#include "update/status.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;
using testing::TestSealedStore;
using testing::TempDir;

std::size_t update_events(const TestApp& t) {
    std::size_t count = 0;
    for (const auto& event : t.shell->events()) count += event.name == "qvn://update";
    return count;
}

// Truncates the file and writes the text as raw bytes. The temporary stream closes, and so
// flushes, at the end of the statement.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file in binary, with no newline translation. A file that does not exist reads as
// an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The status JSON keeps a fixed key order, so it can be compared as text. Only configured depends
// on the sealed store: an "update" entry makes it true, and a store without one makes it false,
// while every other field keeps its fresh default.
TEST(UpdateStatus, FreshStartWithAndWithoutConfiguration) {
    TestApp t;
    TestSealedStore sealed{{"update", "feed=https://updates.example.test/latest.json\nkey=RWQkey"}};
    t.app->sealed = sealed.store();
    EXPECT_EQ(update_status_json(update_status(t.app)),
              R"({"configured":true,"auto":true,"state":"unknown","current":"4.1.6","available":null,)"
              R"("notes":"","checkedAt":null,"trouble":null,"job":null,"busy":false})");

    TestSealedStore none{{"backend", "url=https://b.example.test\nkey=k"}};
    t.app->sealed = none.store();
    EXPECT_EQ(update_status_json(update_status(t.app)),
              R"({"configured":false,"auto":true,"state":"unknown","current":"4.1.6","available":null,)"
              R"("notes":"","checkedAt":null,"trouble":null,"job":null,"busy":false})");
}

// Changing the state, the available version or the checked time sends no event; only
// set_update_progress does. The job shows 1,048,576 of 3,000,000 bytes as "1 MB of 2 MB", because
// both are cut down to whole MiB (3,000,000 / 1,048,576 ≈ 2.86 becomes 2), and the percent is cut
// down from 34.95 to 34.
TEST(UpdateStatus, FilledRecordAndWhichSettersSendAnEvent) {
    TestApp t;
    set_update_state(t.app, UpdateState::failed, std::string(update_text::kTooLarge));
    set_update_available(t.app, "4.2.0", "Faster \"answers\"");
    set_update_checked_at(t.app, 1'750'000'123);
    EXPECT_EQ(update_events(t), 0u);
    set_update_progress(t.app, download_progress("4.2.0", 1'048'576, 3'000'000));
    ASSERT_EQ(update_events(t), 1u);
    t.app->updates.busy = true;
    EXPECT_EQ(update_status_json(update_status(t.app)),
              R"({"configured":false,"auto":true,"state":"failed","current":"4.1.6","available":"4.2.0",)"
              R"("notes":"Faster \"answers\"","checkedAt":1750000123,)"
              R"("trouble":"The update was larger than QVN expected, so it was not downloaded.",)"
              R"("job":{"kind":"update","target":"QVN 4.2.0","phase":"Downloading…","size":"1 MB of 2 MB","percent":34},)"
              R"("busy":true})");
    // A state without trouble clears the old message.
    set_update_state(t.app, UpdateState::checking, std::nullopt);
    // Setting the checking state with no trouble leaves no trouble message.
    EXPECT_FALSE(update_status(t.app).trouble);
    // The event carried the whole status with the new job.
    EXPECT_EQ(t.shell->events().back().payload.at("job").at("size"), "1 MB of 2 MB");
    EXPECT_EQ(t.shell->events().back().payload.at("available"), "4.2.0");
}

// A configuration needs both a feed and a non-empty key. When feed repeats, the last one wins;
// plain http is accepted only for loopback addresses. An empty feed, a missing feed, an empty key
// or a missing "update" entry each give no configuration.
TEST(UpdateConfig, FromTheSealedEntry) {
    struct Case {
        const char* entry;
        std::optional<std::string> feed;
    };
    const Case cases[] = {
        {"feed=https://a.example.test/m.json\nkey=RWQk", "https://a.example.test/m.json"},
        {"feed=https://first.test/\nfeed=https://second.test/\nkey=RWQk", "https://second.test/"},
        {"feed=http://127.0.0.1:8080/m.json\nkey=RWQk", "http://127.0.0.1:8080/m.json"},
        {"feed=http://updates.example.test/m.json\nkey=RWQk", std::nullopt}, // plain http elsewhere
        {"feed=https://a.example.test/m.json\nkey=", std::nullopt},
        {"feed=\nkey=RWQk", std::nullopt},
        {"key=RWQk", std::nullopt},
    };
    for (const auto& c : cases) {
        TestSealedStore sealed{{"update", c.entry}};
        const auto config = update_config(sealed.store());
        // Reduces the result to the feed address or nothing, so that both cases compare with one
        // expectation.
        EXPECT_EQ(config ? std::optional(config->feed) : std::nullopt, c.feed) << c.entry;
        if (config) {
            EXPECT_EQ(config->key, "RWQk");
        }
    }
    TestSealedStore missing{{"site", "url=https://s.test"}};
    EXPECT_FALSE(update_config(missing.store()));
}

TEST(UpdateConfig, AddressRule) {
    const std::pair<const char*, bool> cases[] = {
        {"https://x", true},
        {"https://", false},
        {"HTTPS://updates.example.test/", false},
        {"ftp://updates.example.test/", false},
        {"", false},
        {"http://localhost", true},
        {"http://localhost:8080/latest.json", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:1/x", true},
        {"http://[::1]", true},
        {"http://[::1]:9/m.json", true},
        {"http://localhost.example.test/", false},
        {"http://localhostx:80/", false},
        {"http://127.0.0.2/", false},
        {"http://[::2]/", false},
        {"http://updates.example.test/", false},
        // The host after "@" is where the connection goes.
        {"http://localhost@evil.example.test/", false},
        {"http://127.0.0.1:80@evil.example.test/", false},
        {"https://updates.example.test@evil.example.test/x", false},
        {"https://updates.example.test/a@b", true}, // "@" in the path, not the authority
    };
    // The URL is streamed with each failure so the failing case can be told apart.
    for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_update_url(url), allowed) << url;
}

TEST(UpdateVersions, PartsAndNewer) {
    struct Case {
        const char* text;
        std::array<std::uint64_t, 4> parts;
        bool newer;
    };
    const Case cases[] = {
        {"v4.2", {4, 2, 0, 0}, true},
        {"4.1.6", {4, 1, 6, 0}, false},
        {"4.1.6-beta.1", {4, 1, 6, 0}, false},
        {"4.1.6+7", {4, 1, 6, 0}, false},
        {"4.1.6.1", {4, 1, 6, 1}, true},
        {"4.1.x", {4, 1, 0, 0}, false},
        {"vv5", {5, 0, 0, 0}, true},
        {"4 . 2", {4, 2, 0, 0}, true},
        {"5.0.0.0.9", {5, 0, 0, 0}, true},
        {"V5", {0, 0, 0, 0}, false},
        {"", {0, 0, 0, 0}, false},
        {"  v4.1.7  ", {4, 1, 7, 0}, true},
        {"4.0.99", {4, 0, 99, 0}, false},
        {"18446744073709551616.0", {0, 0, 0, 0}, false}, // overflow counts as 0
        {"18446744073709551615", {18446744073709551615ULL, 0, 0, 0}, true},
    };
    // One row checks both the parsing and the comparison, so the two functions must agree on every
    // input.
    for (const auto& c : cases) {
        EXPECT_EQ(version_parts(c.text), c.parts) << c.text;
        EXPECT_EQ(is_newer_version(c.text), c.newer) << c.text;
    }
}

// A manifest must be a single JSON object with a string version. notes is optional but must be a
// string, so null is refused. platforms is an object whose entries each need string url and
// signature, and other fields such as size are ignored. engine must map strings to strings. A
// repeated known key fails; a repeated unknown key does not.
TEST(UpdateManifest, Reading) {
    const auto full = read_manifest(R"({"version":"4.2.0","notes":"New","extra":[1,{"x":2}],
        "platforms":{"linux-x86_64":{"url":"https://u.test/i","signature":"c2ln","size":5},
                     "windows-x86_64":{"url":"https://u.test/w","signature":"x"}},
        "engine":{"a":"b"}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, "4.2.0");
    EXPECT_EQ(full->notes, "New");
    EXPECT_EQ(full->platforms.at("linux-x86_64").url, "https://u.test/i");
    EXPECT_EQ(full->platforms.at("linux-x86_64").signature, "c2ln");
    EXPECT_EQ(full->engine.at("a"), "b");

    const auto bare = read_manifest(" {\"version\":\"5\"}\n\t");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->notes, "");
    EXPECT_TRUE(bare->platforms.empty());
    // Keys nobody reads may repeat.
    EXPECT_TRUE(read_manifest(R"({"version":"5","x":1,"x":2})"));

    const char* unreadable[] = {
        R"({"notes":"no version"})",
        R"({"version":"4.2","version":"4.3"})",
        R"({"version":"4.2","notes":"a","notes":"b"})",
        R"({"version":"4.2","platforms":{},"platforms":{}})",
        R"({"version":4.2})",
        R"({"version":"4.2","notes":null})",
        R"({"version":"4.2","platforms":[]})",
        R"({"version":"4.2","platforms":{"linux-x86_64":{"url":"https://u.test/i"}}})",
        R"({"version":"4.2","platforms":{"linux-x86_64":{"url":"a","url":"b","signature":"s"}}})",
        R"({"version":"4.2","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})",
        R"({"version":"4.2","engine":{"a":1}})",
        R"({"version":"4.2"} x)",
        R"({"version":"4.2"}{})",
        R"(["4.2"])",
        "",
        "{\"version\":\"\xff\"}",
    };
    // Also refused: a top-level array, trailing text or a second value, empty input, and bytes
    // that are not valid UTF-8.
    for (const char* text : unreadable) EXPECT_FALSE(read_manifest(text)) << text;
}

TEST(UpdateManifest, LargeAndDeeplyNestedInputs) {
    std::string deep = R"({"version":"4.2","junk":)";
    for (int i = 0; i < 200'000; ++i) deep += '[';
    for (int i = 0; i < 200'000; ++i) deep += ']';
    deep += '}';
    // A 200,000-deep array under a key that is never read still parses, so reading it must not
    // overflow the stack.
    EXPECT_TRUE(read_manifest(deep));
    // 8 << 20 gives 8,388,608 letters of notes, which must come back whole.
    std::string wide = R"({"version":"4.2","notes":")" + std::string(8 << 20, 'n') + "\"}";
    const auto read = read_manifest(wide);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->notes.size(), 8u << 20);
}

// A declared length is decimal digits with at most one leading "+", must be above zero, and must
// fit in 64 bits. The largest 64-bit value is accepted, and one more than it gives no length.
TEST(UpdateDownload, DeclaredLengths) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"419430400", 419'430'400},
        {"+12", 12},
        {"0", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"++1", std::nullopt},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, length] : cases) EXPECT_EQ(read_declared_length(text), length) << text;
}

// 2,097,152 bytes is exactly 2 MiB, and 3,000,000 bytes is cut down to 2 MiB. The percent is
// 2,097,152 / 3,000,000 ≈ 69.9, cut down to 69. The target text is "QVN " followed by the version
// exactly as given.
TEST(UpdateDownload, ProgressTexts) {
    const auto with_length = download_progress("4.2.0", 2'097'152, 3'000'000);
    EXPECT_EQ(with_length, (ProgressJob{"update", "QVN 4.2.0", "Downloading…", "2 MB of 2 MB", 69}));
    // More than declared counts as the declared length.
    EXPECT_EQ(download_progress("4.2.0", 5'000'000, 3'000'000).percent, 100);
    // With 5,000,000 bytes received out of 3,000,000 declared, the received size shows as the
    // declared 2 MB.
    EXPECT_EQ(download_progress("4.2.0", 5'000'000, 3'000'000).size, "2 MB of 2 MB");
    // 3,145,727 bytes is one byte short of 3 MiB and shows as "2 MB". Without a declared length
    // there is no percent and no "of" part.
    const auto without = download_progress("v5", 3'145'727, std::nullopt);
    EXPECT_EQ(without, (ProgressJob{"update", "QVN v5", "Downloading…", "2 MB", std::nullopt}));
}

TEST(UpdateStage, InstallerFileNames) {
    // The name is 16 hex digits worked out from the exact version text, followed by ".exe". The
    // fixed expected values pin that derivation, so changing it breaks these lines.
    EXPECT_EQ(installer_file_name("abc"), "1922bb190541574b.exe");
    EXPECT_EQ(installer_file_name("4.2.0"), "097e9ad0373d9ce9.exe");
    // An empty version still gives a full name, not an error.
    EXPECT_EQ(installer_file_name(""), "cbf29ce484222325.exe");
    EXPECT_NE(installer_file_name("4.2.0"), installer_file_name("v4.2.0"));
}

// write_pending writes JSON with two-space indentation, fixed key order and no final newline.
// Quotes and line breaks are escaped, while é stays as raw UTF-8. Reading the file back gives an
// equal record.
TEST(UpdateStage, PendingFileByteForByte) {
    TempDir dir;
    // The installer file is written first, because read_pending refuses a record whose file does
    // not exist.
    write_file(dir / "097e9ad0373d9ce9.exe", "installer");
    const Pending pending{"4.2.0", "097e9ad0373d9ce9.exe", "Line one\nSay \"hi\" é", 1};
    ASSERT_TRUE(write_pending(dir.path(), pending));
    EXPECT_EQ(read_file(dir / "pending.json"),
              "{\n  \"version\": \"4.2.0\",\n  \"file\": \"097e9ad0373d9ce9.exe\",\n"
              "  \"notes\": \"Line one\\nSay \\\"hi\\\" é\",\n  \"attempts\": 1\n}");
    EXPECT_EQ(read_pending(dir.path()), pending);
}

// notes and attempts may be missing and then default to empty and 0. Two leading byte order marks
// are skipped, and unknown keys are ignored. attempts must be a whole number from 0 to
// 4,294,967,295. file may appear only once and must name an existing regular file directly inside
// the stage folder. Text after the object is refused.
TEST(UpdateStage, ReadingPendingRecords) {
    TempDir dir;
    write_file(dir / "i.exe", "x");
    fs::create_directory(dir / "folder.exe");
    struct Case {
        std::string text;
        std::optional<Pending> pending;
    };
    const Case cases[] = {
        {R"({"version":"4.2","file":"i.exe"})", Pending{"4.2", "i.exe", "", 0}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"version\":\"4.2\",\"file\":\"i.exe\",\"attempts\":2}", Pending{"4.2", "i.exe", "", 2}},
        {R"({"version":"4.2","file":"i.exe","attempts":4294967295,"other":[]})", Pending{"4.2", "i.exe", "", 4294967295u}},
        {R"({"version":"4.2","file":"i.exe","attempts":4294967296})", std::nullopt},
        {R"({"version":"4.2","file":"i.exe","attempts":-1})", std::nullopt},
        {R"({"version":"4.2","file":"i.exe","attempts":1.5})", std::nullopt},
        {R"({"version":"4.2","file":"i.exe","file":"i.exe"})", std::nullopt},
        {R"({"file":"i.exe"})", std::nullopt},
        {R"({"version":"4.2","file":""})", std::nullopt},
        {R"({"version":"4.2","file":"gone.exe"})", std::nullopt},     // the installer was deleted
        {R"({"version":"4.2","file":"folder.exe"})", std::nullopt},
        {R"({"version":"4.2","file":"../i.exe"})", std::nullopt},     // not a plain name
        {R"({"version":"4.2","file":"sub/i.exe"})", std::nullopt},
        {R"({"version":"4.2","file":".."})", std::nullopt},
        {R"({"version":"4.2","file":"/bin/sh"})", std::nullopt},
        {R"({"version":"4.2","file":"i.exe"} trailing)", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same pending.json, and i.exe and folder.exe stay in place for
        // every case.
        write_file(dir / "pending.json", c.text);
        EXPECT_EQ(read_pending(dir.path()), c.pending) << c.text;
    }
    fs::remove(dir / "pending.json");
    // With no pending.json there is no record.
    EXPECT_FALSE(read_pending(dir.path()));
    EXPECT_TRUE(fs::exists(dir / "i.exe")); // reading deletes nothing
}

TEST(UpdateStage, ClearingKeepsFolders) {
    TempDir dir;
    write_file(dir / "pending.json", "{}");
    write_file(dir / "old.exe", "x");
    write_file(dir / "old.exe.minisig", "x");
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "kept", "x");
    // A symlink to a directory and a dangling symlink test how the clearing treats links.
    fs::create_directory_symlink(dir / "sub", dir / "link-to-sub");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // Clearing removes the regular files and the dangling link. It keeps the directory together
    // with its contents, and keeps the link to that directory.
    clear_stage(dir.path());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"link-to-sub", "sub"}));
    EXPECT_TRUE(fs::exists(dir / "sub" / "kept"));
    clear_stage(dir / "missing"); // nothing to list: no failure
}

// Base64 is decoded even with spaces, CR and LF inside it and with or without padding. Otherwise
// the input comes back unchanged, as both the plain text and the last case show.
TEST(UpdateSignature, SignatureFieldDecoding) {
    const std::string file = "untrusted comment: x\nRWQ=\ntrusted comment: t\nAAAA\n";
    // Base64 with line breaks and padding anywhere.
    EXPECT_EQ(signature_file_text("dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQp0cnVzdGVkIGNvbW1lbnQ6IHQKQUFBQQo="), file);
    EXPECT_EQ(signature_file_text("dW50cnVzdGVk\n IGNvbW1lbnQ6IHgK\r\nUldRPQp0cnVzdGVkIGNvbW1lbnQ6IHQKQUFBQQo"), file);
    // Not Base64, or not UTF-8 once decoded: the text itself.
    EXPECT_EQ(signature_file_text(file), file);
    EXPECT_EQ(signature_file_text("/w=="), "/w==");
}

// A sleeper that advances the virtual clock and stops the loop after a number of sleeps.
class CountingSleeper final : public Sleeper {
public:
    // Thrown to break out of the scheduler's loop, which would otherwise never return.
    struct Stop {};
    CountingSleeper(fakes::FakeClock& clock, int sleeps) : clock_(clock), left_(sleeps) {}
    // Allows the given number of sleeps. The next call throws Stop before moving the clock. Each
    // allowed sleep moves the fake clock by the full duration and logs it.
    void sleep_for(std::chrono::milliseconds d) override {
        if (left_-- == 0) throw Stop{};
        clock_.advance(d);
        slept.push_back(d);
    }
    std::vector<std::chrono::milliseconds> slept;

private:
    fakes::FakeClock& clock_;
    int left_;
};

// What one scheduler run asked for: when each check was spawned, in virtual time since the clock
// started, and how many tool refreshes were started.
struct SchedulerRun {
    std::vector<std::chrono::milliseconds> checks; // virtual time of each check asked for
    int refreshes = 0;
};

// Installs the counting sleeper on the app and runs the scheduler with stub steps until Stop ends
// it. The lambdas capture run and t by reference, which holds because the scheduler finishes
// before this function returns. Each check must be an automatic one.
SchedulerRun run_scheduler(TestApp& t, int sleeps) {
    auto sleeper = std::make_shared<CountingSleeper>(*t.clock, sleeps);
    t.app->sleeper = sleeper;
    SchedulerRun run;
    UpdateSchedulerSteps steps;
    steps.spawn_check = [&](const AppHandle&, bool manual) {
        EXPECT_FALSE(manual);
        run.checks.push_back(t.clock->elapsed());
    };
    steps.start_tool_refresh = [&](const AppHandle&) { ++run.refreshes; };
    EXPECT_THROW(run_update_scheduler(t.app, steps), CountingSleeper::Stop);
    return run;
}

TEST(UpdateScheduler, FirstCheckAt25SecondsThenByAge) {
    using std::chrono::seconds;
    // The last check was minutes ago: the first check comes anyway at 25 s. The wakes follow
    // at 925, 1825 and 2725 s; the stored time makes the second wake exactly 86,400 s after it.
    const auto start = static_cast<std::uint64_t>(TestApp().clock->unix_seconds());
    TestApp t;
    // The stubbed check stores no new time, so the age keeps growing. It reaches 86,400 s at the
    // 1825 s wake and is still due at 2725 s.
    t.app->updates.set_update_checked_at(start + 1825 - 86'400);
    const auto run = run_scheduler(t, 1 + 3);
    EXPECT_EQ(run.checks, (std::vector<std::chrono::milliseconds>{seconds(25), seconds(1825), seconds(2725)}));
    // Exactly one tool refresh is started in the whole run.
    EXPECT_EQ(run.refreshes, 1);

    // One second later: 86,399 s at the second wake, no check until the third.
    TestApp later;
    later.app->updates.set_update_checked_at(start + 1825 - 86'399);
    EXPECT_EQ(run_scheduler(later, 1 + 3).checks,
              (std::vector<std::chrono::milliseconds>{seconds(25), seconds(2725)}));

    // A clock set back below the last check: no periodic check.
    TestApp back;
    back.app->updates.set_update_checked_at(start);
    // The clock now stands 10,000 s before the stored check, so the elapsed time counts as 0 and
    // no periodic check comes due even after five wakes.
    back.clock->set_unix(static_cast<std::int64_t>(start) - 10'000);
    EXPECT_EQ(run_scheduler(back, 1 + 5).checks, (std::vector<std::chrono::milliseconds>{seconds(25)}));

    // Never checked successfully: a check at every wake.
    TestApp fresh;
    // With no stored time, every wake checks: the one at 25 s and the wakes every 900 s after it.
    const auto every = run_scheduler(fresh, 1 + 3);
    EXPECT_EQ(every.checks, (std::vector<std::chrono::milliseconds>{seconds(25), seconds(925), seconds(1825), seconds(2725)}));
    EXPECT_EQ(every.refreshes, 1);
}

// periodic_check_due(checked_at, now, period) is due once now minus checked_at reaches period. A
// now before the stored time counts as 0 elapsed, so it is not due even when now is negative. With
// no stored time it is always due, and a stored time of 0 is treated as a real time.
TEST(UpdateScheduler, WhenAPeriodicCheckIsDue) {
    const std::uint64_t at = 1'750'000'000;
    struct Case {
        std::optional<std::uint64_t> checked_at;
        std::int64_t now;
        bool due;
    };
    const Case cases[] = {
        {at, static_cast<std::int64_t>(at) + 86'399, false},
        {at, static_cast<std::int64_t>(at) + 86'400, true},
        {at, static_cast<std::int64_t>(at) - 10'000, false}, // clock set back: 0 s elapsed
        {at, -1, false},                                      // before 1970
        {std::nullopt, -1, true},
        {std::nullopt, 0, true},
        {0, 86'400, true},
    };
    for (const auto& c : cases) EXPECT_EQ(periodic_check_due(c.checked_at, c.now, 86'400), c.due) << c.now;
}

TEST(UpdateChecks, AutomaticCheckWithAutoUpdateOffAndACheckAlreadyRunning) {
    TestApp t;
    TestSealedStore sealed{{"update", "feed=http://127.0.0.1:1/m.json\nkey=RWQk"}};
    t.app->sealed = sealed.store();
    // With auto update off, an automatic check, meaning a second argument of false, does nothing:
    // no event and no change of state.
    t.app->state.store_auto_update(false);
    run_update_check(t.app, false);
    EXPECT_EQ(update_events(t), 0u);
    EXPECT_EQ(update_status(t.app).state, UpdateState::unknown);

    t.app->state.store_auto_update(true);
    // A check already running makes even a manual check return at once, leaving busy and the state
    // as they were.
    t.app->updates.busy = true; // another check runs
    run_update_check(t.app, true);
    EXPECT_EQ(update_events(t), 0u);
    EXPECT_TRUE(update_status(t.app).busy);
    EXPECT_EQ(update_status(t.app).state, UpdateState::unknown);
}

// The feed is plain http to a non-loopback host, so there is no configuration. A manual check then
// resets the state to unknown and clears the trouble, the job, busy and the checked time.
TEST(UpdateChecks, NoConfigurationIsNoFailure) {
    TestApp t;
    TestSealedStore sealed{{"update", "feed=http://updates.example.test/m.json\nkey=RWQk"}};
    t.app->sealed = sealed.store();
    set_update_state(t.app, UpdateState::failed, std::string(update_text::kOffline));
    t.app->updates.set_job(ProgressJob{"update", "QVN 5", "Downloading…", "", std::nullopt});
    // The check is manual, so the auto update setting does not stop it.
    run_update_check(t.app, true);
    const auto status = update_status(t.app);
    EXPECT_EQ(status.state, UpdateState::unknown);
    EXPECT_FALSE(status.trouble);
    EXPECT_FALSE(status.job);
    EXPECT_FALSE(status.busy);
    EXPECT_FALSE(status.checked_at);
    // Only one event is sent, carrying the reset status with busy false.
    ASSERT_EQ(update_events(t), 1u); // only the final status
    EXPECT_EQ(t.shell->events().back().payload.at("busy"), false);
}

// The updates command replies with the status as ordered JSON: state unknown, not busy and no job.
TEST(UpdateCommands, AnswerWithTheStatus) {
    TestApp t;
    auto reply = commands::updates(t.app);
    ASSERT_TRUE(reply);
    const auto& record = std::get<nlohmann::ordered_json>(*reply);
    EXPECT_EQ(record.at("state"), "unknown");
    EXPECT_EQ(record.at("busy"), false);
    EXPECT_TRUE(record.at("job").is_null());
    // Nothing staged: the program keeps running.
    auto install = commands::install_update(t.app);
    // install_update with nothing staged succeeds, and the program is not asked to exit.
    ASSERT_TRUE(install);
    EXPECT_TRUE(t.shell->exit_requests().empty());
}

TEST(UpdateCommands, AutoUpdatePreferenceSendsTheStatus) {
    TestApp t;
    // Off: one event, auto false, no check.
    ASSERT_TRUE(commands::set_preference(t.app, "autoUpdate", false));
    // Turning auto update off sends exactly one event and starts no check.
    ASSERT_EQ(update_events(t), 1u);
    EXPECT_EQ(t.shell->events().back().payload.at("auto"), false);
    // On: the event, then an automatic check on its own thread (no configuration here, so it
    // only sends its final status).
    t.shell->clear_log();
    // clear_log ran first, so the counts from here start at zero. Turning auto update on sends the
    // event and then starts an automatic check on another thread.
    ASSERT_TRUE(commands::set_preference(t.app, "autoUpdate", true));
    // The preference event comes first, before anything from the check.
    EXPECT_EQ(t.shell->events().front().payload.at("auto"), true);
    // The check has no configuration, so all it does is send its final status, which makes the
    // second event.
    EXPECT_TRUE(testing::wait_until([&] { return update_events(t) == 2u; }));
    // Waits for the check's thread to clear busy before the test ends, so the app outlives that
    // thread.
    EXPECT_TRUE(testing::wait_until([&] { return !t.app->updates.busy.load(); }));
}

} // namespace
} // namespace qvn
