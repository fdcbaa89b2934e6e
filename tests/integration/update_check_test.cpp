// One update check against a loopback feed: the manifest, the download with its limits and
// progress, signatures made by the real minisign program, the stage, and the check command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "commands/bodies.h"
#include "state.h"
#include "support/fake_http_server.h"
#include "support/minisign.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "update/check.h"
#include "update/signature.h"
#include "update/stage.h"
#include "update/status.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::MinisignKey;
using namespace std::chrono_literals;

// Builds the feed's JSON text with one platform entry under `platform`, holding the installer
// address and signature; passing another platform key gives a manifest with no entry for this
// computer.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& platform = "linux-x86_64") {
    nlohmann::json m;
    m["version"] = version;
    m["notes"] = "Notes of " + version;
    m["platforms"][platform] = {{"url", url}, {"signature", signature}};
    m["engine"] = {{"claude", "2.1.215"}};
    return m.dump();
}

// Each byte comes from testing::stream_byte(i). The signature is made over these bytes while the
// server is given only a stream_size, so the check can reach ready only if the streamed body is
// this same sequence.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = testing::stream_byte(i);
    return bytes;
}

// Each test gets its own signing key, a sealed store whose "update" entry points at the loopback
// feed, and a fresh application.
class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is written with two leading spaces and a trailing space and newline; checks
        // still pass, so the stored key is read with surrounding whitespace.
        sealed = std::make_unique<testing::TestSealedStore>(std::initializer_list<std::pair<std::string, std::string>>{
            {"update", "feed=" + feed.url("/latest.json") + "\nkey=  " + key.public_key() + " \n"}});
        t.app->sealed = sealed->store();
    }

    // Offers `bytes` as version `version`, signed by `signer` (Base64 in the manifest).
    void offer(const std::string& version, const std::string& bytes, const MinisignKey& signer, bool legacy = false) {
        // The manifest carries the Base64 of the signature text; `legacy` is passed through to the
        // signer and yields a signature the checker refuses.
        feed.on("GET", "/latest.json", FakeResponse::json(manifest(version, feed.url("/installer"),
                                                                   testing::base64(signer.sign_bytes(keys.path(), bytes, legacy)))));
        feed.on("GET", "/installer", FakeResponse::text(bytes));
    }

    fs::path stage() const { return *t.app->dirs.local / "stage"; }

    std::vector<nlohmann::ordered_json> update_events() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& event : t.shell->events())
            if (event.name == "qvn://update") out.push_back(event.payload);
        return out;
    }

    // Counts installer downloads, which tells whether a later check downloaded again or reused the
    // stage.
    std::size_t installer_requests() const {
        std::size_t count = 0;
        for (const auto& r : feed.requests()) count += r.path == "/installer";
        return count;
    }

    // Used to print the failure text when a state assertion fails.
    std::optional<std::string> trouble() const { return update_status(t.app).trouble; }

    testing::TempDir keys;
    MinisignKey key{keys.path(), "feed"};
    std::unique_ptr<testing::TestSealedStore> sealed;
    FakeHttpServer feed;
    testing::TestApp t;
};

TEST_F(UpdateCheck, TheCommandStagesANewerSignedInstaller) {
    const std::string installer = "#!/bin/sh\necho new version\n";
    offer("4.2.0", installer, key);
    // The command answers at once with the running version, "4.1.6" here; the check itself goes
    // on, so the test waits for the event that clears busy.
    const auto answer = commands::check_for_updates(t.app);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<nlohmann::ordered_json>(*answer).at("current"), "4.1.6");
    ASSERT_TRUE(testing::wait_until([&] {
        const auto events = update_events();
        return !events.empty() && events.back().at("busy") == false;
    }, 20s));

    // checking → downloading (Downloading…, then Checking…) → ready, the last with no job.
    const auto events = update_events();
    // Exactly four events: checking, two downloading events (the download, then verification), and
    // ready.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].at("state"), "checking");
    EXPECT_EQ(events[0].at("busy"), true);
    EXPECT_EQ(events[1].at("state"), "downloading");
    // At the start of the download no bytes are counted yet, so size is empty and percent is null.
    EXPECT_EQ(events[1].at("job"), (nlohmann::ordered_json{{"kind", "update"}, {"target", "QVN 4.2.0"},
                                                           {"phase", "Downloading…"}, {"size", ""}, {"percent", nullptr}}));
    EXPECT_EQ(events[1].at("available"), "4.2.0");
    EXPECT_EQ(events[2].at("job").at("phase"), "Checking…");
    EXPECT_EQ(events[3].at("state"), "ready");
    EXPECT_TRUE(events[3].at("job").is_null());
    EXPECT_EQ(events[3].at("notes"), "Notes of 4.2.0");
    // checkedAt comes from the test clock, not the wall clock.
    EXPECT_EQ(events[3].at("checkedAt"), t.clock->unix_seconds());

    // The installer, its signature beside it, and the record, written last.
    const fs::path file = stage() / "097e9ad0373d9ce9.exe";
    EXPECT_EQ(testing::read_text_file(file), installer);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read, write and run the staged installer (mode 0700).
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The saved signature checks against the configured key, so staging keeps the signature as
    // received.
    EXPECT_TRUE(verify_minisign(key.public_key(), testing::read_text_file(stage() / "097e9ad0373d9ce9.exe.minisig"),
                                installer));
    // pending.json starts with attempts 0 and two-space indentation; a test that searches its text
    // relies on this layout.
    EXPECT_EQ(testing::read_text_file(stage() / "pending.json"),
              "{\n  \"version\": \"4.2.0\",\n  \"file\": \"097e9ad0373d9ce9.exe\",\n  \"notes\": \"Notes of 4.2.0\",\n"
              "  \"attempts\": 0\n}");
    // The check time went to the settings file.
    EXPECT_NE(testing::read_text_file(*t.app->dirs.roaming / "settings.json")
                  .find("\"updateCheckedAt\": " + std::to_string(t.clock->unix_seconds())),
              std::string::npos);

    // Checking again: already staged, no second download.
    run_update_check(t.app, true);
    EXPECT_EQ(update_status(t.app).state, UpdateState::ready);
    // The second check finds the same version already staged and downloads nothing.
    EXPECT_EQ(installer_requests(), 1u);

    // The same version written differently is downloaded again.
    offer("v4.2.0", installer, key);
    // "v4.2.0" maps to another installer file name, so it is downloaded again and the file for
    // "4.2.0" is removed.
    run_update_check(t.app, true);
    EXPECT_EQ(update_status(t.app).state, UpdateState::ready);
    EXPECT_EQ(installer_requests(), 2u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(stage() / installer_file_name("v4.2.0")));

    // The feed goes back to this version: current, and the stage is emptied.
    feed.on("GET", "/latest.json", FakeResponse::json(manifest("4.1.6", feed.url("/installer"), "x")));
    // A feed version equal to the running one gives current, clears notes and availability, and
    // empties the stage.
    run_update_check(t.app, true);
    const auto status = update_status(t.app);
    EXPECT_EQ(status.state, UpdateState::current);
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.notes, "");
    EXPECT_TRUE(fs::is_empty(stage()));
}

TEST_F(UpdateCheck, TwoChecksAtOnceMakeOne) {
    auto slow = FakeResponse::json(manifest("4.1.6", feed.url("/installer"), "x"));
    // The delay keeps the first manifest request open while the second command arrives.
    slow.delay = 400ms;
    feed.on("GET", "/latest.json", slow);
    // With automatic updates off, the command still runs a check.
    t.app->state.store_auto_update(false); // a manual check runs anyway
    const auto first = commands::check_for_updates(t.app);
    // Waiting for the first request makes sure the second command lands during the first check.
    ASSERT_TRUE(feed.wait_for_requests(1));
    const auto second = commands::check_for_updates(t.app);
    ASSERT_TRUE(first && second);
    // The second command does not start a check; it only reports that one is running.
    EXPECT_EQ(std::get<nlohmann::ordered_json>(*second).at("busy"), true);
    ASSERT_TRUE(testing::wait_until([&] { return !update_events().empty() && update_events().back().at("busy") == false; }, 20s));
    // Gives a late second manifest request time to show up before the request count is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(feed.requests().size(), 1u);
    const auto events = update_events();
    // A check that ends with current emits only the opening checking event and the final status.
    EXPECT_EQ(events.size(), 2u); // checking, then the final status
    EXPECT_EQ(events.back().at("state"), "current");
}

TEST_F(UpdateCheck, ProgressRecordsEveryMebibyte) {
    // 3,000,000 bytes are sent with a declared length.
    const std::string bytes = pattern(3'000'000);
    auto body = FakeResponse::text("");
    body.stream_size = bytes.size();
    // The signature is given as plain text here, not Base64; the checker accepts both.
    feed.on("GET", "/latest.json", FakeResponse::json(manifest("4.2.0", feed.url("/installer"),
                                                               key.sign_bytes(keys.path(), bytes))));
    feed.on("GET", "/installer", body);
    run_update_check(t.app, true);
    std::vector<std::pair<std::string, nlohmann::ordered_json>> jobs;
    for (const auto& event : update_events())
        if (event.at("job").is_object()) jobs.emplace_back(event.at("job").at("size"), event.at("job").at("percent"));
    // Sizes count whole mebibytes: 3,000,000 / 1,048,576 ≈ 2.86 gives "2 MB". Percent is
    // truncated: 1 MiB gives 34 and 2 MiB gives 69. No 3 MB record appears because 3,000,000 bytes
    // is less than 3 MiB.
    const std::vector<std::pair<std::string, nlohmann::ordered_json>> expected{
        {"", nullptr}, {"1 MB of 2 MB", 34}, {"2 MB of 2 MB", 69}, {"", nullptr}};
    EXPECT_EQ(jobs, expected);
    EXPECT_EQ(update_status(t.app).state, UpdateState::ready) << trouble().value_or("");

    // Without a declared length: whole mebibytes received; under one mebibyte: no size record.
    for (const auto& [size, sizes] : std::vector<std::pair<std::size_t, std::vector<std::string>>>{
             {2'621'440, {"", "1 MB", "2 MB", ""}}, {1'048'575, {"", ""}}}) {
        // Clears earlier events so each round compares only its own records.
        t.shell->clear_log();
        const std::string chunked_bytes = pattern(size);
        auto chunked = FakeResponse::text("");
        chunked.stream_size = size;
        chunked.stream_chunked = true;
        // A different version each round, so its installer is never taken as already staged.
        feed.on("GET", "/latest.json", FakeResponse::json(manifest("4.3." + std::to_string(size), feed.url("/installer"),
                                                                   key.sign_bytes(keys.path(), chunked_bytes))));
        feed.on("GET", "/installer", chunked);
        run_update_check(t.app, true);
        std::vector<std::string> seen;
        for (const auto& event : update_events())
            if (event.at("job").is_object()) seen.push_back(event.at("job").at("size"));
        EXPECT_EQ(seen, sizes) << size;
        EXPECT_EQ(update_status(t.app).state, UpdateState::ready) << trouble().value_or("");
    }
}

TEST_F(UpdateCheck, SignatureCases) {
    const std::string bytes = "#!/bin/sh\nexit 0\n";
    const std::string good = key.sign_bytes(keys.path(), bytes);
    MinisignKey other(keys.path(), "other");
    // The trusted comment changed after signing: the global signature no longer holds.
    std::string tampered = good;
    // 18 is the length of "\ntrusted comment: ", so the x goes at the start of the trusted
    // comment's text.
    tampered.insert(tampered.find("\ntrusted comment: ") + 18, "x");
    // The first line is free: changing it changes nothing.
    std::string free_comment = good;
    // 19 is the length of "untrusted comment: ", so only the untrusted comment line changes.
    free_comment.insert(free_comment.find("untrusted comment: ") + 19, "x");
    struct Case {
        const char* name;
        std::string signature_field;
        bool verifies;
    };
    const Case cases[] = {
        {"prehashed, Base64", testing::base64(good), true},
        {"prehashed, plain text", good, true},
        {"legacy", testing::base64(key.sign_bytes(keys.path(), bytes, true)), false},
        {"tampered trusted comment", testing::base64(tampered), false},
        {"changed free comment", testing::base64(free_comment), true},
        {"another key", testing::base64(other.sign_bytes(keys.path(), bytes)), false},
        {"not a signature", "bm90IGEgc2lnbmF0dXJl", false},
        {"empty", "", false},
    };
    // Each case offers a new version, so a stage left by an earlier good case cannot stand in for
    // a download.
    int version = 1;
    for (const auto& c : cases) {
        const std::string offered = "4.5." + std::to_string(version++);
        feed.on("GET", "/latest.json", FakeResponse::json(manifest(offered, feed.url("/installer"), c.signature_field)));
        feed.on("GET", "/installer", FakeResponse::text(bytes));
        run_update_check(t.app, true);
        const auto status = update_status(t.app);
        EXPECT_EQ(status.state, c.verifies ? UpdateState::ready : UpdateState::failed) << c.name;
        if (!c.verifies) {
            // A signature that fails gives unsafe and writes no installer for the offered version.
            EXPECT_EQ(status.trouble, update_text::kUnsafe) << c.name;
            // Nothing was written: the stage holds what the last good check left.
            EXPECT_FALSE(fs::exists(stage() / installer_file_name(offered))) << c.name;
        }
    }
    // The other key's own public key is no substitute: ids differ from the configured one.
    EXPECT_FALSE(verify_minisign(other.public_key(), good, bytes));
    // Whitespace around the public key does not matter.
    EXPECT_TRUE(verify_minisign(" \t" + key.public_key() + "\n", good, bytes));
    // One extra byte in the data breaks the signature.
    EXPECT_FALSE(verify_minisign(key.public_key(), good, bytes + "x"));
}

TEST_F(UpdateCheck, Failures) {
    const std::string bytes = "#!/bin/sh\n";
    const std::string signature = testing::base64(key.sign_bytes(keys.path(), bytes));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* trouble;
        // Failures before a usable manifest leave no check time. Failures after the manifest was
        // read, such as a missing platform entry or a bad download, store one.
        bool checked; // the last-check time was stored
    };
    // Serves a valid signed manifest and lets each case choose the installer response.
    auto offer_with = [&](FakeResponse installer) {
        feed.on("GET", "/latest.json", FakeResponse::json(manifest("4.2.0", feed.url("/installer"), signature)));
        feed.on("GET", "/installer", std::move(installer));
    };
    // Builds a streamed body of `size` bytes, with or without a declared length.
    auto streamed = [](std::size_t size, bool chunked) {
        auto r = FakeResponse::text("");
        r.stream_size = size;
        r.stream_chunked = chunked;
        return r;
    };
    const Case cases[] = {
        {"manifest status 500", [&] { feed.on("GET", "/latest.json", FakeResponse::text("no", 500)); },
         update_text::kNoCheck, false},
        {"manifest connection dropped",
         [&] {
             auto r = FakeResponse::text("");
             r.close_without_answer = true;
             feed.on("GET", "/latest.json", r);
         },
         update_text::kOffline, false},
        {"manifest time limit",
         [&] {
             t.app->limits.update.manifest = 200ms;
             auto r = FakeResponse::json("{}");
             r.delay = 2s;
             feed.on("GET", "/latest.json", r);
         },
         update_text::kOffline, false},
        {"manifest not UTF-8", [&] { feed.on("GET", "/latest.json", FakeResponse::json("{\"version\":\"5\xff\"}")); },
         update_text::kNoCheck, false},
        {"manifest larger than its cap",
         [&] {
             // 64 bytes is smaller than the manifest produced below, so it is cut off as too
             // large.
             t.app->limits.update.manifest_cap = 64;
             feed.on("GET", "/latest.json", FakeResponse::json(manifest("4.2.0", feed.url("/installer"), signature)));
         },
         update_text::kNoCheck, false},
        {"manifest without version", [&] { feed.on("GET", "/latest.json", FakeResponse::json(R"({"notes":"x"})")); },
         update_text::kUnreadable, false},
        {"manifest redirected elsewhere",
         [&] { feed.on("GET", "/latest.json", FakeResponse::redirect("http://updates.example.test/latest.json")); },
         update_text::kNoCheck, false},
        {"no entry for this computer",
         [&] {
             // The only platform entry is for another system, so this computer has nothing to
             // install.
             feed.on("GET", "/latest.json",
                     FakeResponse::json(manifest("4.2.0", feed.url("/installer"), signature, "windows-x86_64")));
         },
         update_text::kNotForThisComputer, true},
        {"installer address not allowed",
         [&] { feed.on("GET", "/latest.json", FakeResponse::json(manifest("4.2.0", "http://updates.example.test/i", signature))); },
         update_text::kUnreadable, true},
        {"installer status 404", [&] { offer_with(FakeResponse::text("gone", 404)); }, update_text::kNoDownload, true},
        {"installer redirected elsewhere",
         [&] { offer_with(FakeResponse::redirect("http://user@127.0.0.1:1/i")); }, update_text::kNoDownload, true},
        {"declared length over the cap", [&] { offer_with(streamed(419'430'401, false)); }, update_text::kTooLarge, true},
        {"declared length at the cap, then broken off",
         [&] {
             // 419,430,400 bytes is exactly 400 MiB; one byte more is refused as too large before
             // download. At exactly 400 MiB the download starts and then ends with stopped after 1
             // MiB.
             auto r = streamed(419'430'400, false);
             r.stream_stop_after = 1 << 20;
             offer_with(r);
         },
         update_text::kStopped, true},
        {"chunked past a shrunk cap",
         [&] {
             // Without a declared length, the 3 MiB cap is enforced while bytes arrive: the 3 MiB
             // + 1 byte body is refused as too large.
             t.app->limits.update.installer_cap = 3 << 20;
             offer_with(streamed((3 << 20) + 1, true));
         },
         update_text::kTooLarge, true},
        {"length that lies",
         [&] {
             // The body declares 2 MiB but ends after 1 MiB; the short read is reported as
             // stopped.
             auto r = streamed(2 << 20, false);
             r.stream_stop_after = 1 << 20;
             offer_with(r);
         },
         update_text::kStopped, true},
        {"stall past the time limit",
         [&] {
             // The 3 s pause after 256 KiB exceeds the 1 s installer limit, so the download is
             // stopped.
             t.app->limits.update.installer = 1s;
             auto r = streamed(2 << 20, false);
             r.stream_pause_after = 256 << 10;
             r.stream_pause = 3s;
             offer_with(r);
         },
         update_text::kStopped, true},
        {"nowhere to save",
         [&] {
             offer_with(FakeResponse::text(bytes));
             // A regular file sits where the local data folder should be, so the stage cannot be
             // created.
             fs::create_directories(t.app->dirs.local->parent_path());
             testing::write_text_file(*t.app->dirs.local, "a file where the folder goes");
         },
         update_text::kNowhereToSave, true},
    };
    for (const auto& c : cases) {
        // A fresh application per case keeps one case's limits and folders from reaching the next.
        testing::TestApp fresh;
        fresh.app->sealed = sealed->store();
        t.app = fresh.app; // the case's arrangement changes this application's limits and folders
        // An earlier offer is set first, to see which failures keep it.
        set_update_available(t.app, "4.0.9", "earlier");
        c.arrange();
        run_update_check(t.app, true);
        const auto status = update_status(t.app);
        EXPECT_EQ(status.state, UpdateState::failed) << c.name;
        EXPECT_EQ(status.trouble, c.trouble) << c.name;
        EXPECT_EQ(status.checked_at.has_value(), c.checked) << c.name;
        EXPECT_FALSE(status.job) << c.name;
        EXPECT_FALSE(status.busy) << c.name;
        // Only a missing platform entry leaves the earlier offer in place.
        if (std::string(c.trouble) == update_text::kNotForThisComputer) {
            EXPECT_EQ(status.available, "4.0.9") << c.name; // an earlier offer stays
        }
        // No failing case leaves a pending record that could later start an installer.
        EXPECT_FALSE(fs::exists(*t.app->dirs.local / "stage" / "pending.json")) << c.name;
    }
}

TEST_F(UpdateCheck, RedirectsWithinTheRuleAreFollowed) {
    const std::string bytes = "#!/bin/sh\n";
    FakeHttpServer mirror;
    mirror.on("GET", "/installer", FakeResponse::text(bytes));
    // A relative redirect on the feed's own host is followed for the manifest.
    feed.on("GET", "/latest.json", FakeResponse::redirect("/moved.json"));
    feed.on("GET", "/moved.json", FakeResponse::json(manifest("4.2.0", feed.url("/installer"),
                                                              key.sign_bytes(keys.path(), bytes))));
    // The installer is redirected to localhost on the mirror's port, and the download follows it.
    feed.on("GET", "/installer", FakeResponse::redirect("http://localhost:" + std::to_string(mirror.port()) + "/installer"));
    run_update_check(t.app, true);
    EXPECT_EQ(update_status(t.app).state, UpdateState::ready) << trouble().value_or("");
    // The mirror served the installer exactly once.
    EXPECT_EQ(mirror.requests().size(), 1u);
}

} // namespace
} // namespace qvn
