// The child-process runner against real programs: the fake AI tool, cat, echo and sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "proc.h"
#include "support/fake_ai.h"
#include "support/minisign.h"
#include "support/processes.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixture for every runner test. SetUp makes this test process the reaper for orphaned
// descendants, and TearDown then fails the test if any child or grandchild outlived it.
class ProcRun : public ::testing::Test {
protected:
    void SetUp() override { testing::become_subreaper(); }
    void TearDown() override { EXPECT_TRUE(testing::no_children_left()) << "a process was left behind"; }

    // A request for the fake tool playing the given steps.
    ChildRequest fake(const json& steps, std::vector<std::string> args = {}) {
        // The scenario is written before the request is built, so the fake reads these steps when
        // it starts. Each call replaces the scenario for every later run.
        ai.set_scenario({{"steps", steps}});
        ChildRequest request;
        request.program = ai.program();
        request.args = std::move(args);
        request.env = ai.env();
        return request;
    }

    // A ChildError becomes a test failure that prints the error's numeric value. A default
    // ChildOutput is returned so the checks that follow fail on empty fields instead of touching a
    // missing variant.
    ChildOutput run_ok(ChildRequest request) {
        auto result = run_child(*t.app, std::move(request));
        if (auto* error = std::get_if<ChildError>(&result)) {
            ADD_FAILURE() << "run failed: " << static_cast<int>(*error);
            return {};
        }
        return std::get<ChildOutput>(std::move(result));
    }

    testing::TestApp t;
    // Declared after t because its initializer reads t.dir. Members are built in declaration
    // order, so swapping the two would use t before it exists.
    testing::FakeAi ai{QVN_FAKE_AI, t.dir / "fake"};
};

TEST_F(ProcRun, PassesArgumentsAndStandardInputExactly) {
    auto request = fake(json::array({{{"stdin", "all"}}, {{"echo_stdin", "stdout"}}, {{"stderr", "done"}}}),
                        {"", "two words", "say \"hi\"", "back\\slash\\", "", "--print="});
    // The explicit length of 21 keeps the embedded NUL byte, because building from the literal
    // alone would stop at it. Two UTF-8 bytes are appended after it.
    const std::string input = std::string("line one\r\nnul \0 byte\n", 21) + "\xC3\xA9";
    request.stdin = input;
    const auto out = run_ok(std::move(request));

    // Byte-for-byte equality shows that the runner neither translates CR LF nor stops at the NUL.
    EXPECT_EQ(out.stdout, input);
    EXPECT_EQ(out.stderr, "done");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
    const auto start = ai.records("start").at(0);
    const json argv = {ai.program().string(), "", "two words", "say \"hi\"", "back\\slash\\", "", "--print="};
    EXPECT_EQ(start["argv"], argv);
    const auto stdin_record = ai.records("stdin").at(0);
    // The fake logs everything it read as hex, so any byte that was dropped, added or changed on
    // the way shows up as a mismatch.
    EXPECT_EQ(stdin_record["hex"], "6c696e65206f6e650d0a6e756c200020627974650ac3a9");
    // eof is true: the runner closed its end of the input pipe after the last byte, so the child
    // saw the end of its input.
    EXPECT_TRUE(stdin_record["eof"]);
}

TEST_F(ProcRun, EmptyInputIsClosedAtOnce) {
    // With no input set, the child's read for all of stdin still returns at once with nothing,
    // instead of blocking until a timeout.
    const auto out = run_ok(fake(json::array({{{"stdin", "all"}}, {{"stdout", "read"}}})));
    EXPECT_EQ(out.stdout, "read");
    const auto record = ai.records("stdin").at(0);
    EXPECT_EQ(record["hex"], "");
    EXPECT_TRUE(record["eof"]);
}

TEST_F(ProcRun, ExitCodeOnlyWhenTheChildEndedByItself) {
    struct Case {
        json steps;
        std::optional<std::int32_t> code;
    };
    // The cases cover ending with no steps (code 0), an ordinary code (3), the highest code (255),
    // and death by signal 15. The signal case gives no code at all, and timed_out stays false.
    const Case cases[] = {
        {json::array(), 0},
        {json::array({{{"exit", 3}}}), 3},
        {json::array({{{"exit", 255}}}), 255},
        {json::array({{{"stdout", "x"}}, {{"signal", 15}}}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = run_ok(fake(c.steps));
        // The dumped steps name the case that failed.
        EXPECT_EQ(out.exit_code, c.code) << c.steps.dump();
        EXPECT_FALSE(out.timed_out);
    }
}

TEST_F(ProcRun, LinesReachTheCallbackAndTheOutputsKeepTheBytes) {
    // stdout: CR LF, then a last line without a line feed; stderr: invalid UTF-8, blank lines.
    auto request = fake(json::array({{{"stdout_hex", "6f6e650d0a74776f"}},
                                     {{"stderr_hex", "ff6261640a2020200a0a"}},
                                     {{"stdout", " \xC3\xA9t\xC3\xA9\n"}}}));
    // The vector is guarded by a mutex, and the lines are sorted before comparing. The test
    // therefore depends neither on which thread calls on_line nor on how stdout and stderr lines
    // interleave.
    std::mutex mu;
    std::vector<std::string> lines;
    request.on_line = [&](const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
    };
    const auto out = run_ok(std::move(request));

    // The second stdout write continues the unterminated line, so the output is one CR LF line
    // followed by the joined second line. In stderr, the invalid byte is stored as U+FFFD.
    EXPECT_EQ(out.stdout, "one\r\ntwo \xC3\xA9t\xC3\xA9\n");
    EXPECT_EQ(out.stderr, "\xEF\xBF\xBD" "bad\n   \n\n");
    std::sort(lines.begin(), lines.end());
    // Callback lines arrive without their line ending, including the CR of "one". A line of only
    // spaces arrives as empty, and a blank line still reaches the callback as an empty string.
    std::vector<std::string> expected = {"one", "two \xC3\xA9t\xC3\xA9", "\xEF\xBF\xBD" "bad", "", ""};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(ProcRun, TimeLimitStopsTheChildAndKeepsWhatItPrinted) {
    // A limit of 0 ms is an immediate limit, not "no limit": both values must end in timed_out.
    for (const auto limit : {0ms, 1000ms}) {
        auto request = fake(json::array({{{"stdout", "started\n"}}, {{"hang", true}}}));
        request.timeout = limit;
        // Set from the callback and read after the run, so it is atomic.
        std::atomic<bool> printed{false};
        request.on_line = [&](const std::string&) { printed = true; };
        const auto out = run_ok(std::move(request));
        EXPECT_TRUE(out.timed_out) << limit.count();
        // A stopped child has no exit code, because the code is kept only when the child ended by
        // itself.
        EXPECT_FALSE(out.exit_code);
        // Whatever the child printed before it was stopped is kept (a slow start may mean nothing).
        EXPECT_EQ(out.stdout, printed ? "started\n" : "") << limit.count();
    }
}

TEST_F(ProcRun, CancelStopsTheRunWithinAPollingInterval) {
    auto request = fake(json::array({{{"stdout", "ready\n"}}, {{"hang", true}}}));
    // The request holds a shared pointer to the same atomic that the canceller thread raises.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    request.cancel = cancel;
    request.timeout = 60s;
    std::promise<void> ready;
    std::once_flag once;
    // call_once is needed because setting a promise twice throws. The fake may produce more than
    // one line before it hangs.
    request.on_line = [&](const std::string&) { std::call_once(once, [&] { ready.set_value(); }); };

    std::chrono::steady_clock::time_point raised;
    // The flag is raised only after the first line arrives, so the child has surely started and
    // printed "ready\n" before cancellation.
    std::thread canceller([&] {
        ready.get_future().wait();
        raised = std::chrono::steady_clock::now();
        cancel->store(true);
    });
    const auto out = run_ok(std::move(request));
    // Measured from the moment the flag was raised to the moment the run returned.
    const auto stopped_after = std::chrono::steady_clock::now() - raised;
    canceller.join();

    // Cancellation counts neither as a timeout nor as an exit.
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.exit_code);
    EXPECT_EQ(out.stdout, "ready\n");
    // 50 ms polling; the bound is loose for a loaded machine (the benchmark measures it).
    EXPECT_LT(stopped_after, 1500ms);

    // A flag raised before the start stops the child at the first look.
    auto early = fake(json::array({{{"hang", true}}}));
    // The flag is already true before the start, and the 60 s limit is not set, so only the cancel
    // check can end this hanging child.
    early.cancel = std::make_shared<std::atomic<bool>>(true);
    const auto out2 = run_ok(std::move(early));
    EXPECT_FALSE(out2.timed_out);
    EXPECT_FALSE(out2.exit_code);
}

TEST_F(ProcRun, FiveMegabytesThroughCat) {
    std::string input;
    // 5 << 20 is 5,242,880 bytes. The loop stops at the first whole line that reaches this size.
    input.reserve(5 << 20);
    for (int i = 0; input.size() < (5u << 20); ++i) input += "line " + std::to_string(i) + " of the big input\n";
    const auto expected_lines = std::count(input.begin(), input.end(), '\n');

    ChildRequest request;
    // A bare name, resolved through the search path, unlike the full paths used for the fake.
    request.program = "cat";
    request.stdin = input;
    std::atomic<long> lines{0};
    // Counted with an atomic, since the callback may run on a reader thread while the main thread
    // waits.
    request.on_line = [&](const std::string&) { ++lines; };
    const auto out = run_ok(std::move(request));
    EXPECT_EQ(out.exit_code, 0);
    // Compared with EXPECT_TRUE so a failure prints only the size rather than two 5 MB strings.
    EXPECT_TRUE(out.stdout == input) << "stdout differs, " << out.stdout.size() << " bytes";
    EXPECT_EQ(lines.load(), expected_lines);
}

TEST_F(ProcRun, ChildThatNeverReadsItsInput) {
    // More than a pipe holds: the writer meets a closed pipe, which must not raise SIGPIPE here.
    auto request = fake(json::array({{{"stdout", "ignored the input"}}, {{"exit", 4}}}));
    // 4 << 20 is 4 MiB of input that the child never reads. Its exit code and output must still
    // come back, and the test process must survive the write to the closed pipe.
    request.stdin = std::string(4 << 20, 'i');
    const auto out = run_ok(std::move(request));
    EXPECT_EQ(out.exit_code, 4);
    EXPECT_EQ(out.stdout, "ignored the input");
}

TEST_F(ProcRun, GrandchildHoldingStdoutIsKilledAfterTheCollectionTime) {
    // The collection time is how long the run waits for the output pipes to close after the child
    // has ended.
    t.app->limits.proc.collection = 400ms;
    auto request = fake(json::array({{{"spawn", {{"hold", {"stdout"}}}}}, {{"stdout", "lost"}}, {{"stderr", "kept"}}}));
    const auto began = std::chrono::steady_clock::now();
    const auto out = run_ok(std::move(request));
    const auto took = std::chrono::steady_clock::now() - began;

    EXPECT_EQ(out.exit_code, 0);
    // Empty even though the child wrote to it: a stream still held open when the collection time
    // ran out contributes nothing.
    EXPECT_EQ(out.stdout, "");     // still held open when the collection time ran out
    EXPECT_EQ(out.stderr, "kept"); // the grandchild let go of stderr
    // The lower bound shows the run really waited out the collection time before giving up on
    // stdout.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 10s); // bounded by the collection time, not by the grandchild
    // The fake records the grandchild's pid. process_ends confirms that the run killed it rather
    // than leaving it holding the pipe.
    const int grandchild = ai.records("spawned").at(0)["child"];
    EXPECT_TRUE(testing::process_ends(grandchild));
}

TEST_F(ProcRun, DetachedGrandchildDoesNotHoldTheRun) {
    // A collection time so long that waiting for it would show.
    t.app->limits.proc.collection = 120s;
    auto request = fake(json::array({{{"spawn", {{"detached", true}}}}, {{"stdout", "all here"}}}));
    const auto began = std::chrono::steady_clock::now();
    const auto out = run_ok(std::move(request));
    // With a collection time of 120 s, finishing in under 60 s shows that the runner did not wait
    // on the detached grandchild.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_EQ(out.stdout, "all here");
    // It left the group on purpose, so ending the group does not reach it: end it here.
    const int grandchild = ai.records("spawned").at(0)["child"];
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(testing::process_ends(grandchild));
}

TEST_F(ProcRun, ChildGetsOnlyItsStreamsItsOwnGroupAndDefaultSignals) {
    // Descriptors that this process would pass on to any child it forks.
    const int leaky_file = ::open("/dev/null", O_RDONLY);
    int leaky_pipe[2];
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    // SIGPIPE ignored here and a signal blocked on the calling thread: neither reaches the child.
    const auto old_sigpipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1, saved;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &saved);

    // An empty step list: the fake only logs its start and exits 0.
    const auto out = run_ok(fake(json::array()));

    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::signal(SIGPIPE, old_sigpipe);
    ::close(leaky_file);
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);

    EXPECT_EQ(out.exit_code, 0);
    const auto start = ai.records("start").at(0);
    // Only 0, 1 and 2: the descriptors opened above did not reach the child.
    EXPECT_EQ(start["fds"], json({0, 1, 2}));
    // pgid equals pid, so the child leads its own process group. That group is what ending the
    // group at the collection time reaches.
    EXPECT_EQ(start["pgid"], start["pid"]);
    EXPECT_EQ(start["sigpipe"], "default");
    EXPECT_FALSE(start["signals_blocked"]);
    for (const auto& target : start["stdio"]) EXPECT_TRUE(target.get<std::string>().starts_with("pipe:"));
}

TEST_F(ProcRun, StartFailures) {
    const auto plain = t.dir / "plain";
    // Mode 0644 leaves the script without any execute bit.
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    ::chmod(plain.c_str(), 0644);
    fs::create_directories(t.dir / "folder");

    struct Case {
        const char* what;
        fs::path program;
        std::optional<fs::path> cwd;
        std::vector<std::pair<std::string, std::string>> env;
    };
    // Each case must fail as StartFailed and not as a run with an error code. The cases cover
    // program lookup, file type and permission, the working folder, and environment names that
    // cannot be written as "name=value".
    const Case cases[] = {
        {"bare name found nowhere", "qvn-no-such-tool", {}, {}},
        {"missing file", t.dir / "missing", {}, {}},
        {"not executable", plain, {}, {}},
        {"a folder", t.dir / "folder", {}, {}},
        {"missing working folder", ai.program(), t.dir / "missing", {}},
        {"working folder is a file", ai.program(), plain, {}},
        {"variable name with =", ai.program(), {}, {{"A=B", "c"}}},
        {"empty variable name", ai.program(), {}, {{"", "c"}}},
        {"empty program", "", {}, {}},
    };
    for (const auto& c : cases) {
        ChildRequest request;
        request.program = c.program;
        request.cwd = c.cwd;
        request.env = c.env;
        const auto result = run_child(*t.app, std::move(request));
        ASSERT_TRUE(std::holds_alternative<ChildError>(result)) << c.what;
        EXPECT_EQ(std::get<ChildError>(result), ChildError::StartFailed) << c.what;
    }
    // The fake's log stays empty, so in the cases that name the fake, the bad folder or variable
    // name was caught before the fake ever ran.
    EXPECT_TRUE(ai.log().empty());
}

TEST_F(ProcRun, EnvironmentPairsWorkingFolderAndToolName) {
    ::setenv("QVN_PROC_TEST_INHERITED", "outer", 1);
    ::setenv("QVN_PROC_TEST_KEPT", "kept", 1);
    // Creates a link named after the tool in ai.bin(). The fake tells which name it was started
    // under, and the scenario's rules apply per tool name.
    ai.link("claude");
    ai.set_scenario({{"tools", {{"claude", {{"rules", {{{"when", {{"prefix", {"auth", "status"}}}},
                                                         {"steps", {{{"stdout", "{\"loggedIn\":true}"}}}}}}}}}}},
                     {"steps", {{{"stdout", "not claude"}}}}});
    const auto work = t.dir / "work";
    fs::create_directories(work);

    ChildRequest request;
    // The bare name is resolved with the PATH from the request's pairs, not with this process's
    // PATH.
    request.program = "claude"; // found through the PATH that the pairs set
    request.args = {"auth", "status"};
    request.cwd = work;
    request.env = ai.env();
    request.env.push_back({"PATH", ai.bin().string()});
    // Overrides the inherited value. The two NEW entries show that for a duplicate name the last
    // pair wins.
    request.env.push_back({"QVN_PROC_TEST_INHERITED", "inner"});
    request.env.push_back({"QVN_PROC_TEST_NEW", "first"});
    request.env.push_back({"QVN_PROC_TEST_NEW", "second"});
    const auto out = run_ok(std::move(request));
    ::unsetenv("QVN_PROC_TEST_INHERITED");
    ::unsetenv("QVN_PROC_TEST_KEPT");

    EXPECT_EQ(out.stdout, "{\"loggedIn\":true}");
    const auto start = ai.records("start").at(0);
    EXPECT_EQ(start["tool"], "claude");
    EXPECT_EQ(start["argv"], json({"claude", "auth", "status"}));
    EXPECT_EQ(start["cwd"], work.string());
    const auto& env = start["env"];
    EXPECT_EQ(env["QVN_PROC_TEST_INHERITED"], "inner");
    // Variables that the pairs do not mention are inherited unchanged.
    EXPECT_EQ(env["QVN_PROC_TEST_KEPT"], "kept");
    EXPECT_EQ(env["QVN_PROC_TEST_NEW"], "second");
    EXPECT_EQ(env["PATH"], ai.bin().string());
}

TEST_F(ProcRun, TwentyRunsAtOnceEachGetTheirOwnOutput) {
    ai.set_scenario({{"steps", {{{"echo_args", "stdout"}}, {{"echo_args", "stderr"}}}}});
    constexpr int kRuns = 20;
    std::vector<std::optional<ChildOutput>> outputs(kRuns);
    std::vector<std::vector<std::string>> lines(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        // Twenty threads start runs at once. Each run gets its own arguments and its own mutex,
        // since each callback writes only to lines[i].
        threads.emplace_back([&, i] {
            ChildRequest request;
            request.program = ai.program();
            request.args = {"run", std::to_string(i)};
            request.env = ai.env();
            std::mutex mu;
            request.on_line = [&, i](const std::string& line) {
                std::lock_guard lock(mu);
                lines[i].push_back(line);
            };
            auto result = run_child(*t.app, std::move(request));
            // outputs[i] stays empty if the run failed, which the ASSERT below reports per index.
            if (auto* out = std::get_if<ChildOutput>(&result)) outputs[i] = std::move(*out);
        });
    }
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < kRuns; ++i) {
        const std::string own = "run " + std::to_string(i);
        ASSERT_TRUE(outputs[i]) << i;
        EXPECT_EQ(outputs[i]->stdout, own + "\n");
        EXPECT_EQ(outputs[i]->stderr, own + "\n");
        // Exactly two lines per run, both its own, so no line from another child reached this
        // callback.
        EXPECT_EQ(lines[i], std::vector<std::string>({own, own}));
    }
    // No run's pipes leaked into another run's child.
    const auto starts = ai.records("start");
    // Twenty start records, one per run. Each child seeing only 0, 1 and 2 shows that no run
    // inherited another run's pipe ends while they were being forked at the same time.
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(kRuns));
    for (const auto& start : starts) EXPECT_EQ(start["fds"], json({0, 1, 2})) << start["argv"];
}

TEST_F(ProcRun, DetachedStartRunsOnItsOwnWithNothingInherited) {
    ai.set_scenario({{"steps", {{{"stdin", "all"}}, {{"exit", 0}}}}});
    SpawnSpec spec;
    spec.file = ai.program();
    spec.argv = {"ollama", "serve"};
    // Entries are "name=value" strings: this process's environment followed by the fake's
    // variables.
    spec.environment = inherited_environment();
    for (const auto& [name, value] : ai.env()) spec.environment.push_back(name + "=" + value);
    spec.cwd = t.dir.path();
    // Opened without O_CLOEXEC so that the child's fd list can show whether it was passed on.
    const int leaky_file = ::open("/dev/null", O_RDONLY);
    ASSERT_TRUE(start_detached(spec));
    ::close(leaky_file);

    // It logs its start and, reading /dev/null, ends at once; as it was re-parented to this test
    // process (a subreaper), the check for leftover children also shows it did not stay a zombie.
    std::vector<json> exits;
    // Polls every 10 ms up to 500 times, about 5 s, for the fake's exit record.
    for (int i = 0; i < 500 && exits.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        exits = ai.records("exit");
    }
    ASSERT_EQ(exits.size(), 1u);
    const auto start = ai.records("start").at(0);
    // The tool name comes from argv[0], not from the file that was run.
    EXPECT_EQ(start["tool"], "ollama");
    EXPECT_EQ(start["argv"], json({"ollama", "serve"}));
    EXPECT_EQ(start["cwd"], t.dir.path().string());
    EXPECT_EQ(start["fds"], json({0, 1, 2}));
    EXPECT_EQ(start["stdio"], json({"/dev/null", "/dev/null", "/dev/null"}));
    // A different session and a different group from this process, so the child is started on its
    // own.
    EXPECT_NE(start["sid"], ::getsid(0));
    EXPECT_NE(start["pgid"], ::getpgrp());
    EXPECT_EQ(start["sigpipe"], "default");

    SpawnSpec missing = spec;
    missing.file = t.dir / "missing";
    // A missing file or folder makes start_detached return false, so the failure reaches the
    // caller.
    EXPECT_FALSE(start_detached(missing));
    SpawnSpec bad_folder = spec;
    bad_folder.cwd = t.dir / "missing";
    EXPECT_FALSE(start_detached(bad_folder));
}

// A file of `size` bytes that differ from one read piece to the next.
std::string patterned_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    return bytes;
}

// Reads one byte more than expected with pread, which leaves the file offset alone. An image
// longer than size therefore shows as an extra byte, and a failed read gives an empty string.
std::string held_bytes(int fd, std::size_t size) {
    std::string held(size + 1, '\0');
    const ssize_t n = ::pread(fd, held.data(), held.size(), 0);
    held.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return held;
}

// The largest value, so no file is ever over this cap.
constexpr std::uint64_t kNoCap = UINT64_MAX;

TEST_F(ProcRun, AProgramImageIsSealedBeforeItIsReadAndHoldsExactlyThoseBytes) {
    if (!testing::memory_files_may_run()) GTEST_SKIP() << "no in-memory file may run here";
    // Larger than one read, so the image is read back in several pieces.
    const std::string bytes = patterned_bytes(600 * 1024);
    const fs::path file = t.dir / "program";
    std::ofstream(file, std::ios::binary) << bytes;
    // Mode 0540 here is checked again on the image below, showing that the in-memory copy takes
    // the file's permission bits.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read);

    // Another process of this user writing into the in-memory file through /proc while the
    // pieces are handed on: the image must be sealed by then.
    std::string pieces;
    int tampered = 0;
    // The callback runs once per piece read. Each time, it looks for this process's in-memory file
    // through /proc and tries to write two bytes into it.
    auto image = open_program_image(file, kNoCap, [&](std::string_view piece) {
        pieces += piece;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (!fs::read_symlink(entry.path(), ec).string().starts_with("/memfd:program")) continue;
            const int writer = ::open(entry.path().c_str(), O_WRONLY);
            if (writer < 0) continue;
            if (::pwrite(writer, "XY", 2, 0) == 2) ++tampered;
            ::close(writer);
        }
    });
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->sealed());
    EXPECT_FALSE(image->script());
    EXPECT_EQ(tampered, 0);
    EXPECT_EQ(pieces, bytes);
    const int fd = image->fd();
    EXPECT_GE(fd, 3);
    // The image descriptor is above the standard streams and is closed on exec, so it does not
    // leak into unrelated children.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0540u);
    // Exactly these four seals. F_SEAL_SEAL then makes the F_ADD_SEALS call below fail, along with
    // the write and the truncate.
    EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);
    EXPECT_LT(::ftruncate(fd, 0), 0);
    EXPECT_LT(::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
    // The sealed copy still holds exactly the bytes of the file.
    EXPECT_EQ(held_bytes(fd, bytes.size()), bytes);
}

TEST_F(ProcRun, WhereNoMemoryFileMayRunTheImageIsTheFileOpenedOnce) {
    // The opposite case of the test above, so exactly one of the two runs on any machine.
    if (testing::memory_files_may_run()) GTEST_SKIP() << "in-memory files may run here";
    const std::string bytes = patterned_bytes(300 * 1024);
    const fs::path file = t.dir / "program";
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, fs::perms::owner_all);
    std::string pieces;
    auto image = open_program_image(file, kNoCap, [&](std::string_view piece) { pieces += piece; });
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->sealed());
    EXPECT_EQ(pieces, bytes);
    EXPECT_GE(image->fd(), 3);
    EXPECT_EQ(::fcntl(image->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(image->fd(), &held), 0);
    ASSERT_EQ(::stat(file.c_str(), &named), 0);
    // Same inode: the image is the file itself, opened once, not a copy.
    EXPECT_EQ(held.st_ino, named.st_ino);
    // Another file renamed over the path changes nothing of the image.
    testing::write_text_file(t.dir / "other", "#!/bin/sh\nexit 0\n");
    // The rename replaces only the name. The held descriptor still refers to the old inode, so its
    // bytes are unchanged.
    fs::rename(t.dir / "other", file);
    EXPECT_EQ(held_bytes(image->fd(), bytes.size()), bytes);
}

TEST_F(ProcRun, AProgramImageIsOnlyEverARegularFileWithinTheCap) {
    const fs::path file = t.dir / "program";
    std::ofstream(file, std::ios::binary) << patterned_bytes(1000);
    fs::permissions(file, fs::perms::owner_all);
    fs::create_directories(t.dir / "folder");
    fs::create_symlink(file, t.dir / "link");
    // A fifo with no writer would block a plain read-only open, so this case returning at all
    // shows that it does not block.
    ASSERT_EQ(::mkfifo((t.dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::uint64_t cap;
        bool opens;
    };
    // A fifo must not block; a file over the cap is refused from its size alone.
    const Case cases[] = {{"program", 1000, true}, {"program", 999, false}, {"program", 0, false},
                          {"missing", kNoCap, false}, {"folder", kNoCap, false}, {"link", kNoCap, false},
                          {"fifo", kNoCap, false}};
    for (const auto& c : cases) {
        std::size_t read = 0;
        const auto image = open_program_image(t.dir / c.name, c.cap, [&](std::string_view piece) { read += piece.size(); });
        EXPECT_EQ(image.has_value(), c.opens) << c.name << " " << c.cap;
        // A refused path hands on no piece at all: it is turned away before any byte is read.
        EXPECT_EQ(read, c.opens ? 1000u : 0u) << c.name << " " << c.cap;
    }
}

// Standard input closed in this process for the life of the guard, as some launchers start
// programs.
class StandardInputClosed {
public:
    // F_DUPFD_CLOEXEC with a minimum of 3 keeps the saved copy off descriptors 0 to 2 and out of
    // any child, before 0 is closed. The destructor puts it back on 0.
    StandardInputClosed() : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) { ::close(0); }
    ~StandardInputClosed() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    // Copying is deleted so that the saved descriptor is restored and closed exactly once.
    StandardInputClosed(const StandardInputClosed&) = delete;
    StandardInputClosed& operator=(const StandardInputClosed&) = delete;

private:
    int saved_;
};

TEST_F(ProcRun, ADetachedImageStartsWithItsStreamsAndOnlyAScriptKeepsItsDescriptor) {
    const fs::path record = t.dir / "record";
    const fs::path script = t.dir / "script";
    testing::write_text_file(script, testing::recording_installer(record, t.dir.path(), 0));
    fs::permissions(script, fs::perms::owner_all);
    const auto env = [&] {
        auto out = inherited_environment();
        for (const auto& [name, value] : ai.env()) out.push_back(name + "=" + value);
        return out;
    }();
    const std::vector<std::string> null_streams{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    // All four combinations: a script or a compiled program, each with this process's standard
    // input open and with it closed.
    for (const bool script_program : {false, true}) {
        for (const bool input_closed : {false, true}) {
            SCOPED_TRACE(std::string(script_program ? "script" : "compiled program") +
                         (input_closed ? ", standard input closed" : ""));
            // The record folder and the fake's log are reset on each pass, so each pass checks
            // only its own child.
            fs::remove_all(record);
            fs::create_directories(record);
            fs::remove(ai.log_path());
            ai.set_scenario({{"steps", {{{"exit", 0}}}}});
            const fs::path file = script_program ? script : ai.program();
            auto image = open_program_image(file, kNoCap, [](std::string_view) {});
            ASSERT_TRUE(image);
            EXPECT_EQ(image->script(), script_program);
            SpawnSpec spec;
            spec.file = file;
            // Points into image, which must stay alive until start_detached has returned.
            spec.program = &*image;
            spec.argv = {"ollama", "serve"};
            spec.environment = env;
            const int leaky_file = ::open("/dev/null", O_RDONLY);
            bool started = false;
            {
                // Standard input is closed only across start_detached and restored at the end of
                // this block, before any ASSERT can return early.
                std::optional<StandardInputClosed> closed;
                if (input_closed) closed.emplace();
                started = start_detached(spec);
            }
            ::close(leaky_file);
            ASSERT_TRUE(started);
            if (script_program) {
                // The script's interpreter reads it as /dev/fd/N, so N stays open in it.
                ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record / "done"); }));
                const auto argv = testing::read_text_file(record / "argv");
                // The interpreter is handed the image's descriptor as a /dev/fd path in place of
                // the file's name.
                ASSERT_TRUE(argv.starts_with("/dev/fd/")) << argv;
                std::istringstream listed(testing::read_text_file(record / "fds"));
                std::vector<std::string> fds;
                for (std::string line; std::getline(listed, line);) fds.push_back(line);
                std::sort(fds.begin(), fds.end());
                const std::string own = std::to_string(image->fd()) + " ";
                auto expected = null_streams;
                // The script keeps the image descriptor under the same number and with the same
                // target it has in this process.
                expected.push_back(own + fs::read_symlink("/proc/self/fd/" + std::to_string(image->fd())).string());
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(fds, expected);
            } else {
                // A compiled program keeps its argument vector and gets nothing but its streams.
                ASSERT_TRUE(testing::wait_until([&] { return !ai.records("exit").empty(); }));
                const auto start = ai.records("start").at(0);
                EXPECT_EQ(start["argv"], json({"ollama", "serve"}));
                EXPECT_EQ(start["fds"], json({0, 1, 2}));
                EXPECT_EQ(start["stdio"], json({"/dev/null", "/dev/null", "/dev/null"}));
            }
        }
    }
}

TEST_F(ProcRun, AGroupChildGetsItsThreePipesWhenStandardInputIsClosed) {
    // The fake reads all its input and echoes it back on stdout.
    auto request = fake(json::array({{{"stdin", "all"}}, {{"echo_stdin", "stdout"}}}));
    request.stdin = "through its own pipe";
    std::optional<StandardInputClosed> closed;
    // With 0 closed, a new pipe takes the lowest free descriptors, so one of the runner's own pipe
    // ends can land on 0. The child must still get its three pipes in their places.
    closed.emplace();
    const auto out = run_ok(std::move(request));
    // Restored right after the run, before the checks.
    closed.reset();
    EXPECT_EQ(out.stdout, "through its own pipe");
    const auto start = ai.records("start").at(0);
    EXPECT_EQ(start["fds"], json({0, 1, 2}));
    for (const auto& target : start["stdio"]) EXPECT_TRUE(target.get<std::string>().starts_with("pipe:")) << target;
}

TEST_F(ProcRun, AnImageThatCannotRunIsAFailedStart) {
    const auto image_of = [&](const std::string& text, fs::perms perms) {
        const fs::path file = t.dir / "script";
        // Removed first so that each script gets a new inode. An image that holds the file itself,
        // as the fallback does, then keeps its own bytes when the next script is written.
        fs::remove(file);
        std::ofstream(file, std::ios::binary) << text;
        fs::permissions(file, perms);
        return std::move(*open_program_image(file, kNoCap, [](std::string_view) {}));
    };
    const ProgramImage not_executable = image_of("#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
    const ProgramImage no_interpreter = image_of("#!/nonexistent/sh\nexit 0\n", fs::perms::owner_all);
    const ProgramImage not_a_program = image_of("plain text\n", fs::perms::owner_all);
    // A script without an execute bit, one whose interpreter does not exist, and plain text that
    // is neither a script nor a program: each must make start_detached return false.
    for (const ProgramImage* program : {&not_executable, &no_interpreter, &not_a_program}) {
        SpawnSpec spec;
        spec.file = t.dir / "script";
        spec.program = program;
        spec.argv = {"script"};
        EXPECT_FALSE(start_detached(spec));
    }
}

} // namespace
} // namespace qvn
