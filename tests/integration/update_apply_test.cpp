// Starting a staged installer: the attempt count, the detached start with its three arguments
// and nothing of this program's descriptors, the second signature check, what runs being what
// that check read, and the stage lock. The suite also runs where no in-memory file may run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <span>
#include <sstream>
#include <thread>

#include "commands/bodies.h"
#include "support/minisign.h"
#include "support/processes.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "update/apply.h"
#include "update/stage.h"
#include "update/status.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKey;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& path) {
    std::istringstream in(testing::read_text_file(path));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class UpdateApply : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        sealed = std::make_unique<testing::TestSealedStore>(std::initializer_list<std::pair<std::string, std::string>>{
            {"update", "feed=https://updates.example.test/latest.json\nkey=" + key.public_key()}});
        t.app->sealed = sealed->store();
        fs::create_directories(record);
    }
    void TearDown() override { EXPECT_TRUE(testing::no_children_left()); }

    fs::path stage() const { return *t.app->dirs.local / "stage"; }

    // Stages the recording installer as a checked update would, with the given record.
    void stage_installer(const std::string& version, std::uint32_t attempts) {
        fs::create_directories(stage());
        const std::string script = testing::recording_installer(record, stage(), 0.3);
        const std::string name = installer_file_name(version);
        ASSERT_TRUE(qvn::stage_installer(stage(), name, script, key.sign_bytes(keys.path(), script)));
        ASSERT_TRUE(write_pending(stage(), Pending{version, name, "notes", attempts}));
    }

    bool started() const { return fs::exists(record / "fds"); }
    void wait_for_installer_end() { ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record / "done"); }, 20s)); }

    testing::TempDir keys;
    MinisignKey key{keys.path(), "apply"};
    std::unique_ptr<testing::TestSealedStore> sealed;
    testing::TestApp t;
    fs::path record = t.dir / "record";
};

TEST_F(UpdateApply, FirstStartCountsTheAttemptThenStartsTheInstallerDetached) {
    stage_installer("4.2.0", 0);
    ASSERT_TRUE(apply_pending_update(t.app));
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record / "ids"); }, 20s));
    // A script run from the sealed copy's descriptor sees that descriptor as its path.
    const auto argv = lines_of(record / "argv");
    ASSERT_EQ(argv.size(), 4u);
    ASSERT_TRUE(argv[0].starts_with("/dev/fd/")) << argv[0];
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"/S", "/UPDATE", "/R"}));
    // pending.json held the raised count before the installer started.
    EXPECT_NE(testing::read_text_file(record / "pending.json").find("\"attempts\": 1\n}"), std::string::npos);
    // Its standard streams on /dev/null and no other descriptor of ours than the copy it runs.
    // (The script lists them in the order of their names, "19" before "2": the order is not compared.)
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record / "fds"); }));
    auto fds = lines_of(record / "fds");
    // That copy is the sealed in-memory one, or where no in-memory file may run, the staged file.
    const std::string image = testing::memory_files_may_run() ? "/memfd:097e9ad0373d9ce9.exe (deleted)"
                                                              : (stage() / "097e9ad0373d9ce9.exe").string();
    std::vector<std::string> expected_fds{"0 /dev/null", "1 /dev/null", "2 /dev/null", argv[0].substr(8) + " " + image};
    std::sort(fds.begin(), fds.end());
    std::sort(expected_fds.begin(), expected_fds.end());
    EXPECT_EQ(fds, expected_fds);
    // A session of its own.
    std::istringstream ids(testing::read_text_file(record / "ids"));
    long pid = 0, group = 0, session = 0;
    ids >> pid >> group >> session;
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    EXPECT_NE(group, static_cast<long>(::getpgrp()));
    wait_for_installer_end();
    EXPECT_EQ(read_pending(stage())->attempts, 1u);
}

TEST_F(UpdateApply, AttemptTable) {
    struct Case {
        std::string version;
        std::uint32_t attempts;
        bool starts;
        std::optional<std::uint32_t> stored; // none: the stage was emptied
    };
    const Case cases[] = {
        {"4.2.0", 1, true, 2},
        {"4.2.0", 2, false, std::nullopt},
        {"4.2.0", 7, false, std::nullopt},
        {"4.1.6", 0, false, std::nullopt}, // not newer than this version
        {"4.0.0", 0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(stage());
        fs::remove_all(record);
        fs::create_directories(record);
        set_update_state(t.app, UpdateState::unknown, std::nullopt);
        stage_installer(c.version, c.attempts);
        EXPECT_EQ(apply_pending_update(t.app), c.starts) << c.version << " " << c.attempts;
        if (c.starts) wait_for_installer_end();
        EXPECT_EQ(started(), c.starts);
        if (c.stored) {
            EXPECT_EQ(read_pending(stage())->attempts, *c.stored);
        } else {
            EXPECT_TRUE(fs::is_empty(stage())) << c.version << " " << c.attempts;
        }
        const auto status = update_status(t.app);
        if (c.attempts >= 2 && !c.starts) {
            EXPECT_EQ(status.state, UpdateState::failed);
            EXPECT_EQ(status.trouble, update_text::kWouldNotInstall);
        } else {
            EXPECT_EQ(status.state, UpdateState::unknown);
        }
    }
}

TEST_F(UpdateApply, NothingStaged) {
    EXPECT_FALSE(apply_pending_update(t.app)); // no stage folder
    fs::create_directories(stage());
    EXPECT_FALSE(apply_pending_update(t.app)); // no record
    // A record without attempts reads as 0 and starts; one whose installer is gone counts as none.
    testing::write_text_file(stage() / "pending.json", R"({"version":"4.2.0","file":"gone.exe"})");
    EXPECT_FALSE(apply_pending_update(t.app));
    EXPECT_TRUE(fs::exists(stage() / "pending.json")); // nothing deleted
    EXPECT_EQ(update_status(t.app).state, UpdateState::unknown);
}

TEST_F(UpdateApply, ASwappedOrUnsignedInstallerIsRefused) {
    const std::function<void()> damages[] = {
        [&] { testing::write_text_file(stage() / "097e9ad0373d9ce9.exe", "#!/bin/sh\nexit 0\n"); },
        [&] {
            testing::write_text_file(stage() / "other", "#!/bin/sh\nexit 0\n");
            fs::permissions(stage() / "other", fs::perms::owner_all);
            fs::rename(stage() / "other", stage() / "097e9ad0373d9ce9.exe");
        },
        [&] {
            fs::rename(stage() / "097e9ad0373d9ce9.exe", stage() / "signed");
            fs::create_symlink(stage() / "signed", stage() / "097e9ad0373d9ce9.exe");
        },
        [&] { fs::remove(stage() / "097e9ad0373d9ce9.exe.minisig"); },
        [&] {
            MinisignKey other(keys.path(), "other");
            testing::write_text_file(stage() / "097e9ad0373d9ce9.exe.minisig",
                                     other.sign(stage() / "097e9ad0373d9ce9.exe"));
        },
    };
    for (const auto& damage : damages) {
        fs::remove_all(stage());
        stage_installer("4.2.0", 0);
        fs::permissions(stage() / "097e9ad0373d9ce9.exe", fs::perms::owner_all);
        damage();
        EXPECT_FALSE(apply_pending_update(t.app));
        EXPECT_TRUE(fs::is_empty(stage()));
        EXPECT_EQ(update_status(t.app).trouble, update_text::kUnsafe);
        EXPECT_FALSE(started());
    }
}

TEST_F(UpdateApply, AnInstallerChangedAfterItsCheckStartsAsChecked) {
    // Another script that leaves its own mark; it must never be what runs.
    const std::string other = "#!/bin/bash\ntouch '" + (record / "other-ran").string() + "'\n";
    const fs::path installer = stage() / "097e9ad0373d9ce9.exe";
    const std::function<void()> swaps[] = {
        [&] {
            testing::write_text_file(stage() / "other", other);
            fs::permissions(stage() / "other", fs::perms::owner_all);
            fs::rename(stage() / "other", installer);
        },
        [&] { // the same file, rewritten in place
            std::ofstream(installer, std::ios::binary | std::ios::trunc) << other;
        },
    };
    // Where no in-memory file may run, the staged file itself runs: only a file renamed over it
    // is kept out.
    const std::size_t cases = testing::memory_files_may_run() ? std::size(swaps) : 1;
    for (const auto& swap : std::span(swaps, cases)) {
        fs::remove_all(stage());
        fs::remove_all(record);
        fs::create_directories(record);
        stage_installer("4.2.0", 0);
        std::optional<StagedStart> staged;
        {
            std::lock_guard lock(t.app->updates.stage_mu);
            staged = prepare_staged_start(t.app);
        }
        ASSERT_TRUE(staged);
        EXPECT_EQ(staged->installer, installer);
        swap();
        ASSERT_EQ(testing::read_text_file(installer), other);
        ASSERT_TRUE(start_staged_installer(*staged));
        // One program was started: either the checked installer records its start or the other
        // script leaves its mark.
        ASSERT_TRUE(testing::wait_until(
            [&] { return fs::exists(record / "fds") || fs::exists(record / "other-ran"); }, 20s));
        EXPECT_FALSE(fs::exists(record / "other-ran"));
        EXPECT_TRUE(fs::exists(record / "fds"));
        if (fs::exists(record / "fds")) wait_for_installer_end();
        EXPECT_EQ(read_pending(stage())->attempts, 1u);
    }
}

TEST_F(UpdateApply, AnInstallerOverTheCapIsRefusedUnread) {
    struct Case {
        std::int64_t over; // bytes of the installer beyond the cap
        bool starts;
    };
    for (const auto& c : {Case{0, true}, Case{1, false}}) {
        fs::remove_all(stage());
        fs::remove_all(record);
        fs::create_directories(record);
        set_update_state(t.app, UpdateState::unknown, std::nullopt);
        stage_installer("4.2.0", 0);
        const auto size = fs::file_size(stage() / "097e9ad0373d9ce9.exe");
        t.app->limits.update.installer_cap = size - static_cast<std::uint64_t>(c.over);
        EXPECT_EQ(apply_pending_update(t.app), c.starts) << c.over;
        if (c.starts) {
            wait_for_installer_end();
            EXPECT_EQ(read_pending(stage())->attempts, 1u);
        } else {
            EXPECT_TRUE(fs::is_empty(stage()));
            EXPECT_EQ(update_status(t.app).state, UpdateState::failed);
            EXPECT_EQ(update_status(t.app).trouble, update_text::kUnsafe);
        }
        EXPECT_EQ(started(), c.starts);
    }
}

TEST_F(UpdateApply, NoStartWhenTheCountCannotBeStored) {
    stage_installer("4.2.0", 0);
    const std::string before = testing::read_text_file(stage() / "pending.json");
    // Files may not grow past a few bytes for a moment: pending.json cannot be written.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    const bool result = apply_pending_update(t.app);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(result);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(started());
    EXPECT_EQ(testing::read_text_file(stage() / "pending.json"), before);
}

TEST_F(UpdateApply, AStartThatFailsStaysCounted) {
    stage_installer("4.2.0", 0);
    fs::permissions(stage() / "097e9ad0373d9ce9.exe", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(apply_pending_update(t.app));
    EXPECT_EQ(read_pending(stage())->attempts, 1u);
}

TEST_F(UpdateApply, WaitsForAStagingCheck) {
    stage_installer("4.2.0", 0);
    std::unique_lock staging(t.app->updates.stage_mu);
    auto applied = std::async(std::launch::async, [&] { return apply_pending_update(t.app); });
    EXPECT_EQ(applied.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(read_pending(stage())->attempts, 0u);
    staging.unlock();
    EXPECT_TRUE(applied.get());
    wait_for_installer_end();
}

TEST_F(UpdateApply, InstallCommandEndsTheProgramWithCodeZero) {
    stage_installer("4.2.0", 0);
    const auto answer = commands::install_update(t.app);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<nlohmann::ordered_json>(*answer).at("state"), "unknown");
    t.shell->run_posted();
    EXPECT_EQ(t.shell->exit_requests(), (std::vector<std::optional<int>>{0}));
    wait_for_installer_end();
}

} // namespace
} // namespace qvn
