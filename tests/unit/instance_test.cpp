#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "instance.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A port that nobody listens on: one the system handed out and that was closed again.
std::uint16_t dead_port() {
    auto listener = LoopbackListener::open();
    return listener->port();
}

// A running instance's listener on its own thread, counting the hand-overs it answered.
struct ServedInstance {
    testing::TestApp t;
    RunningInstance running;
    std::atomic<int> handed_over{0};
    std::thread thread;

    ServedInstance() {
        t.app->sleeper = std::make_shared<SystemSleeper>();
        running = *become_running_instance(*t.app);
        thread = std::thread(serve_instance_requests, t.app, running.listener, running.token,
                             [this] { ++handed_over; });
    }
    ~ServedInstance() {
        running.listener->shut_down();
        thread.join();
    }
};

// One raw peer of the listener: sends `request` and reads what comes back until the end.
std::optional<std::string> send_and_read(std::uint16_t port, const std::string& request) {
    auto conn = connect_loopback(port, 5s);
    if (!conn) return std::nullopt;
    conn->set_timeouts(10s);
    if (!request.empty() && !conn->send_all(request)) return std::nullopt;
    std::string reply;
    while (auto part = conn->receive_once(64)) {
        if (part->empty()) return reply;
        reply += *part;
    }
    return std::nullopt;
}

TEST(InstanceLockFile, ParsesPortAndTokenLines) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;  // none: the file is refused
        std::string token;
    };
    const Case cases[] = {
        {"4242\n0123abcd\n", 4242, "0123abcd"},
        {" +123 \r\n\ttok \r\nignored\n", 123, "tok"},
        {"0080\ntok", 80, "tok"},
        {"65535\ntok\n", 65535, "tok"},
        {"4242\ntok\u3000\n", 4242, "tok"},  // Unicode white space is trimmed too
        {"abc\ntok\n", std::nullopt, ""},
        {"70000\ntok\n", std::nullopt, ""},
        {"-1\ntok\n", std::nullopt, ""},
        {"+\ntok\n", std::nullopt, ""},
        {"12 3\ntok\n", std::nullopt, ""},
        {"4242\n\n", std::nullopt, ""},
        {"4242\n  \r\n", std::nullopt, ""},
        {"4242\n", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"4242\ntok\xff\n", std::nullopt, ""},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto lock = parse_instance_lock(c.text);
        ASSERT_EQ(lock.has_value(), c.port.has_value());
        if (!lock) continue;
        EXPECT_EQ(lock->port, *c.port);
        EXPECT_EQ(lock->token, c.token);
    }
    EXPECT_EQ(instance_lock_text({8080, "ab"}), "8080\nab\n");
}

TEST(InstanceLockFile, TokenIsTwelveRandomBytesElseTheTime) {
    testing::TestApp t;
    EXPECT_EQ(new_instance_token(*t.app), "0102030405060708090a0b0c");
    t.random->fail = true;
    t.clock->set_unix(1'750'000'000);
    t.clock->advance(std::chrono::milliseconds(1'250));
    // The time in nanoseconds (its sub-second part included), little-endian, then four zero bytes.
    const std::uint64_t nanos = 1'750'000'001ull * 1'000'000'000ull + 250'000'000ull;
    std::string expected;
    char buf[3];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((nanos >> (8 * i)) & 0xff));
        expected += buf;
    }
    expected += "00000000";
    EXPECT_EQ(new_instance_token(*t.app), expected);
    t.clock->set_unix(-10);
    EXPECT_EQ(new_instance_token(*t.app), std::string(24, '0'));
}

TEST(SingleInstance, RunningInstanceWritesAPrivateLockFileAndAnswersASecondStart) {
    ServedInstance first;
    const auto path = *instance_lock_path(*first.t.app);
    EXPECT_TRUE(first.t.app->lock_written.load());
    const auto written = read_file(path);
    EXPECT_EQ(written, std::to_string(first.running.listener->port()) + "\n" +
                           first.running.token + "\n");
    EXPECT_EQ(first.running.token.size(), 24u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second start on the same folders hands over and leaves the file alone.
    auto second = std::make_shared<App>();
    second->dirs = first.t.app->dirs;
    EXPECT_TRUE(reach_running_instance(*second));
    EXPECT_EQ(read_file(path), written);
    EXPECT_FALSE(second->lock_written.load());
    EXPECT_TRUE(testing::wait_until([&] { return first.handed_over.load() == 1; }));
}

TEST(SingleInstance, StaleOrBrokenFileMeansTakingOver) {
    testing::TestApp t;
    const auto path = *instance_lock_path(*t.app);
    // A live listener that would notice any connection attempt.
    auto witness = LoopbackListener::open();
    const auto live = std::to_string(witness->port());
    const auto dead = std::to_string(dead_port());
    const std::string cases[] = {
        dead + "\n0123456789abcdef01234567\n",  // nobody listens on the port
        "+" + dead + "\n0123456789abcdef01234567\n",
        "abc\n0123456789abcdef01234567\n",
        "70000\n0123456789abcdef01234567\n",
        live + "\n\n",                           // empty token: no connection at all
        live + "\n",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        write_file(path, text);
        EXPECT_FALSE(reach_running_instance(*t.app));
    }
    fs::remove(path);
    EXPECT_FALSE(reach_running_instance(*t.app));  // no file

    // Nothing above reached the live listener: the first peer it accepts is this marker.
    std::string first_request;
    std::thread accept_one([&] {
        auto peer = witness->accept();
        if (peer.connection) first_request = peer.connection->receive_once(64).value_or("");
    });
    auto marker = connect_loopback(witness->port(), 5s);
    ASSERT_TRUE(marker);
    marker->send_all("marker");
    accept_one.join();
    EXPECT_EQ(first_request, "marker");
}

TEST(SingleInstance, SilentOrWrongRunningInstanceMeansTakingOver) {
    testing::TestApp t;
    t.app->limits.instance.exchange = 200ms;
    auto listener = LoopbackListener::open();
    const auto path = *instance_lock_path(*t.app);
    write_file(path, std::to_string(listener->port()) + "\ntok\n");

    // Accepts and never answers: the reply time limit ends the wait.
    std::thread silent([&] {
        auto held = listener->accept();
        auto again = listener->accept();  // keeps the first connection open until shut down
    });
    EXPECT_FALSE(reach_running_instance(*t.app));
    listener->shut_down();
    silent.join();

    // Answers something other than "ok".
    auto other = LoopbackListener::open();
    write_file(path, std::to_string(other->port()) + "\ntok\n");
    std::thread wrong([&] {
        auto peer = other->accept();
        if (peer.connection) {
            peer.connection->receive_once(64);
            peer.connection->send_all("no");
        }
    });
    EXPECT_FALSE(reach_running_instance(*t.app));
    wrong.join();
}

TEST(SingleInstance, ListenerAnswersOnlyItsTokenAndKeepsServing) {
    ServedInstance first;
    const auto port = first.running.listener->port();
    const auto& token = first.running.token;
    struct Case {
        std::string request;
        std::string reply;  // empty: the connection closes without a byte
    };
    const Case cases[] = {
        {token + "\n", "ok"},
        {token + "\r\n", "ok"},
        {"  " + token + " \t\n", "ok"},
        {token, "ok"},
        {"wrong\n", ""},
        {token.substr(0, 23) + "\n", ""},
        {token + "x\n", ""},
        {token + "\xff", ""},
    };
    int expected_handovers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto conn = connect_loopback(port, 5s);
        ASSERT_TRUE(conn);
        conn->set_timeouts(10s);
        ASSERT_TRUE(conn->send_all(c.request));
        std::string reply;
        while (auto part = conn->receive_once(64)) {
            if (part->empty()) break;
            reply += *part;
        }
        EXPECT_EQ(reply, c.reply);
        if (!c.reply.empty()) ++expected_handovers;
    }
    EXPECT_TRUE(testing::wait_until([&] { return first.handed_over.load() == expected_handovers; }));
}

TEST(SingleInstance, SilentPeerHoldsTheListenerAtMostTheExchangeLimit) {
    ServedInstance first;  // the real 1.5 s limit
    const auto port = first.running.listener->port();
    auto silent = connect_loopback(port, 5s);
    ASSERT_TRUE(silent);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(send_and_read(port, first.running.token + "\n"), "ok");
    const auto waited = std::chrono::steady_clock::now() - started;
    // Served once the silent peer's 1.5 s ran out (generous upper bound for a loaded machine).
    EXPECT_LT(waited, 1500ms + 5s);
}

TEST(SingleInstance, ReleaseDeletesTheFileOnceAndOnlyWhenWritten) {
    testing::TestApp t;
    const auto path = *instance_lock_path(*t.app);
    write_file(path, "1\nother\n");
    release_instance_lock(*t.app);  // this run never wrote it
    EXPECT_TRUE(fs::exists(path));
    t.app->lock_written = true;
    release_instance_lock(*t.app);
    EXPECT_FALSE(fs::exists(path));
    write_file(path, "1\nnewer\n");
    release_instance_lock(*t.app);  // a second exit path finds it already released
    EXPECT_TRUE(fs::exists(path));
}

TEST(RunEvents, LastWindowGoneKeepsRunningAndAnExitWithACodeRemovesTheLock) {
    testing::TestApp t;
    ShellHandlers handlers;
    handlers.run_event = [&](RunEvent& e) { on_run_event(t.app, e); };
    t.shell->set_handlers(handlers);
    ASSERT_TRUE(become_running_instance(*t.app));
    const auto path = *instance_lock_path(*t.app);

    t.shell->request_exit(std::nullopt);  // the last window went away
    EXPECT_EQ(t.shell->exit_code(), std::nullopt);
    EXPECT_TRUE(fs::exists(path));

    t.shell->request_exit(0);  // the tray's quit
    EXPECT_EQ(t.shell->exit_code(), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(t.app->lock_written.load());
}

TEST(StartAtLogin, EntryQuotesThePathForExec) {
    EXPECT_EQ(autostart_entry_text("/opt/qvn/qvn"),
              "[Desktop Entry]\nType=Application\nName=Quorvane\n"
              "Exec=\"/opt/qvn/qvn\" --startup\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Inside the quotes " ` $ \ take a backslash and % doubles; the key file then doubles
    // every backslash once more.
    const auto text = autostart_entry_text("/o p/a\"b`c$d\\e%f/qvn");
    EXPECT_NE(text.find("Exec=\"/o p/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f/qvn\" --startup\n"),
              std::string::npos)
        << text;
    EXPECT_NE(autostart_entry_text("/a\nb/qvn").find("Exec=\"/a\\nb/qvn\" --startup\n"),
              std::string::npos);
}

TEST(StartAtLogin, OnWritesTheEntryOffRemovesItAndBuildFoldersAreLeftAlone) {
    testing::TestApp t;
    const auto entry = *autostart_entry_path(*t.app);
    EXPECT_EQ(entry, t.dir / "config/autostart/com.quorvane.app.desktop");

    t.app->dirs.program_path = t.dir / "opt/qvn/qvn";
    apply_start_at_login_entry(*t.app, true);
    EXPECT_EQ(read_file(entry), autostart_entry_text(t.dir / "opt/qvn/qvn"));
    apply_start_at_login_entry(*t.app, false);
    EXPECT_FALSE(fs::exists(entry));
    apply_start_at_login_entry(*t.app, false);  // off twice is silent
    EXPECT_FALSE(fs::exists(entry));

    // Below a folder named "target" within four levels nothing changes, in both directions.
    t.app->dirs.program_path = t.dir / "target/a/b/c/qvn";
    apply_start_at_login_entry(*t.app, true);
    EXPECT_FALSE(fs::exists(entry));
    write_file(entry, "kept");
    apply_start_at_login_entry(*t.app, false);
    EXPECT_EQ(read_file(entry), "kept");
    // Nor below a CMake build folder (it holds CMakeCache.txt) within four levels.
    fs::create_directories(t.dir / "proj/build/bin");
    write_file(t.dir / "proj/build/CMakeCache.txt", "");
    t.app->dirs.program_path = t.dir / "proj/build/bin/qvn";
    apply_start_at_login_entry(*t.app, true);
    EXPECT_EQ(read_file(entry), "kept");
    apply_start_at_login_entry(*t.app, false);
    EXPECT_EQ(read_file(entry), "kept");
    // Five levels up is no longer a build folder.
    t.app->dirs.program_path = t.dir / "target/a/b/c/d/qvn";
    apply_start_at_login_entry(*t.app, false);
    EXPECT_FALSE(fs::exists(entry));
    // No program path: nothing happens.
    t.app->dirs.program_path.reset();
    apply_start_at_login_entry(*t.app, true);
    EXPECT_FALSE(fs::exists(entry));
}

} // namespace
} // namespace qvn
