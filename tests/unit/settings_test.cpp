// settings.json: the file written on the first save, the strict reader, the copy kept of a
// refused file, and saves racing each other.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app.h"
#include "platform/files.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// What the first save writes when nothing has changed: every key, in order, byte for byte.
constexpr std::string_view kDefaultFile = R"({
  "answerMode": "letter-only",
  "hotkeys": {
    "answer": {
      "ctrl": true,
      "alt": false,
      "shift": false,
      "meta": false,
      "code": "Enter"
    },
    "switchModel": {
      "ctrl": true,
      "alt": false,
      "shift": false,
      "meta": false,
      "code": "KeyM"
    }
  },
  "model": null,
  "variants": {},
  "autoUpdate": true,
  "ollamaFallback": true,
  "startAtLogin": true,
  "updateCheckedAt": null,
  "setupDone": false,
  "slowAiMentioned": false,
  "answersDelivered": 0,
  "firstRunAt": 0,
  "lastFeedbackPrompt": 0,
  "lastFeedbackRating": 0,
  "pitched": {}
})";

// Fixture with a fresh TestApp per test; the helpers dereference the optional from settings_path,
// so they need the app's roaming folder to be set.
class SettingsFile : public ::testing::Test {
protected:
    testing::TestApp t;
    AppHandle& app = t.app;

    std::filesystem::path file() const { return *settings_path(app); }
    // A refused file is kept beside the settings file under the name settings.json.bad.
    std::filesystem::path bad_file() const { return file().parent_path() / "settings.json.bad"; }
    // Writes raw bytes as the settings file, creating its private folder first; a false result
    // from write_file_whole means the write went through.
    void put(std::string_view bytes) {
        ASSERT_TRUE(ensure_private_dir(file().parent_path()));
        ASSERT_FALSE(write_file_whole(file(), bytes));
    }
    // An absent file reads as "<missing>", so a comparison with expected text fails visibly
    // instead of matching an empty file.
    std::string read() const { return read_file_bytes(file()).value_or("<missing>"); }
};

// Permission bits of a path, or 0 when stat fails, which never equals the 0600 or 0700 the tests
// expect.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Before any file exists a load reports Missing; the first save then writes kDefaultFile exactly,
// with the file at 0600 and its folder at 0700.
TEST_F(SettingsFile, FirstSaveWritesEveryDefaultInOrderWithPrivateModes) {
    EXPECT_EQ(load_settings(app), SettingsLoad::Missing);
    ASSERT_TRUE(save_settings(app));
    EXPECT_EQ(read(), kDefaultFile);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(file().parent_path()), 0700u);
    // Only the file itself: no temporary file left beside it, no .bad copy of a missing file.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(file().parent_path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, NoRoamingFolderLoadsNothingAndSavesNothing) {
    // Without a roaming folder there is no settings path, so loading reports NoPath and saving
    // returns false.
    app->dirs.roaming.reset();
    EXPECT_EQ(load_settings(app), SettingsLoad::NoPath);
    EXPECT_FALSE(save_settings(app));
}

// Moves every stored value off its default, saves, loads into a second app that shares only the
// roaming folder, checks each value, then saves again from that app and expects the same bytes.
TEST_F(SettingsFile, EveryValueSurvivesASaveAndALoad) {
    auto& s = app->state;
    s.store_answer_mode(AnswerMode::Detailed);
    Bindings b = default_bindings();
    b.answer = {true, true, true, true, *key_index("F5")};
    s.store_hotkey_bindings(b);
    s.replace_connected_ais({{"claude", "Claude"}, {"gemini", "Gemini"}});
    s.select_ready_model("gemini");
    s.store_variants({{"ollama", {"llava:7b", "LLaVA 7B"}}, {"claude", {"opus", "Opus \"4\" \u00e9"}}});
    s.store_auto_update(false);
    s.store_ollama_fallback(false);
    s.store_start_at_login(false);
    app->updates.set_update_checked_at(1'700'000'000);
    s.store_setup_done(true);
    s.store_slow_ai_mentioned(true);
    // 2^64 - 1, the largest 64-bit unsigned value, checks the counter is written and read back
    // without rounding.
    s.store_answers_delivered(18'446'744'073'709'551'615u);
    s.store_first_run_at(1);
    s.set_last_feedback_prompt(2);
    s.store_last_feedback_rating(3);
    s.store_pitched_times({{"first_answer", 4}, {"other", 5}});
    ASSERT_TRUE(save_settings(app));
    const std::string written = read();

    testing::TestApp fresh;
    // Only the folder is shared, so whatever the second app holds must come from the file.
    fresh.app->dirs.roaming = app->dirs.roaming;
    ASSERT_EQ(load_settings(fresh.app), SettingsLoad::Applied);
    const auto& r = fresh.app->state;
    EXPECT_EQ(r.current_answer_mode(), AnswerMode::Detailed);
    EXPECT_EQ(r.hotkey_bindings(), b);
    EXPECT_EQ(r.preferred_ai(), "gemini");
    EXPECT_EQ(r.variants(), s.variants());
    EXPECT_FALSE(r.auto_update_on());
    EXPECT_FALSE(r.ollama_fallback_on());
    EXPECT_FALSE(r.start_at_login_on());
    EXPECT_EQ(fresh.app->updates.update_checked_at(), 1'700'000'000u);
    EXPECT_TRUE(r.is_setup_done());
    EXPECT_TRUE(r.slow_ai_mentioned());
    EXPECT_EQ(r.answers_delivered(), 18'446'744'073'709'551'615u);
    EXPECT_EQ(r.first_run_at(), 1u);
    EXPECT_EQ(r.last_feedback_prompt(), 2u);
    EXPECT_EQ(r.last_feedback_rating(), 3u);
    EXPECT_EQ(r.pitched_times(), (PitchedMap{{"first_answer", 4}, {"other", 5}}));
    // Loading never touches what lives only for the run.
    EXPECT_TRUE(r.connected_ais().empty());
    EXPECT_FALSE(r.selected_ai_label());

    ASSERT_TRUE(save_settings(fresh.app));
    EXPECT_EQ(read(), written);
    // Maps in byte order of their keys; texts escaped as JSON, UTF-8 kept as it is.
    EXPECT_NE(written.find(R"("variants": {
    "claude": {
      "slug": "opus",
      "label": "Opus \"4\" )" "\u00e9" R"("
    },
    "ollama": {)"),
              std::string::npos)
        << written;
}

TEST_F(SettingsFile, PartialFileAppliesItsKeysAndTheNextSaveWritesTheWholeRecord) {
    // A byte-order mark, a key that differs only in case (unknown, skipped), unknown keys of
    // every shape, and nulls that count as absent.
    put("\xEF\xBB\xBF{\"autoUpdate\": false, \"AnswerMode\": \"bogus\", \"extra\": [1, {\"a\": null}],"
        " \"model\": null, \"pitched\": null, \"hotkeys\": null}\n\t ");
    ASSERT_EQ(load_settings(app), SettingsLoad::Applied);
    EXPECT_FALSE(app->state.auto_update_on());
    // The bogus value sits under the capitalised key, which is unknown, so the mode stays at its
    // letter-only default.
    EXPECT_EQ(app->state.current_answer_mode(), AnswerMode::LetterOnly);
    ASSERT_TRUE(save_settings(app));
    std::string expected(kDefaultFile);
    // 18 is the length of "\"autoUpdate\": true", so only that one value in the default text is
    // swapped.
    expected.replace(expected.find("\"autoUpdate\": true"), 18, "\"autoUpdate\": false");
    EXPECT_EQ(read(), expected);
    // An accepted file, even a partial one, leaves no .bad copy behind.
    EXPECT_FALSE(std::filesystem::exists(bad_file()));
}

TEST_F(SettingsFile, PlainTextVariantIsReadAsSlugAndLabelAndWrittenAsObject) {
    put(R"({"variants": {"claude": "sonnet", "ollama": {"label": "L", "slug": "s", "note": 1}}})");
    ASSERT_EQ(load_settings(app), SettingsLoad::Applied);
    // A plain string fills both slug and label, while the object form ignores its extra "note"
    // field; the save turns the string form into an object.
    EXPECT_EQ(app->state.chosen_variant("claude"), (StoredChoice{"sonnet", "sonnet"}));
    EXPECT_EQ(app->state.chosen_variant("ollama"), (StoredChoice{"s", "L"}));
    ASSERT_TRUE(save_settings(app));
    EXPECT_NE(read().find(R"("claude": {
      "slug": "sonnet",
      "label": "sonnet"
    },)"),
              std::string::npos);
}

TEST_F(SettingsFile, OldKeyNameIsReadAndWrittenBackUnderItsCurrentName) {
    put(R"({"hotkeys": {"answer": {"meta": true, "code": "VolumeUp"},
                        "switchModel": {"ctrl": true, "alt": true, "code": "KeyQ", "other": "x"}}})");
    ASSERT_EQ(load_settings(app), SettingsLoad::Applied);
    const auto b = app->state.hotkey_bindings();
    // "VolumeUp" is read as the key now named AudioVolumeUp, modifiers left out are false, and an
    // unknown "other" field in a combo is ignored.
    EXPECT_EQ(b.answer, (Combo{false, false, false, true, *key_index("AudioVolumeUp")}));
    EXPECT_EQ(b.switch_model, (Combo{true, true, false, false, *key_index("KeyQ")}));
    ASSERT_TRUE(save_settings(app));
    EXPECT_NE(read().find("\"code\": \"AudioVolumeUp\""), std::string::npos);
    EXPECT_EQ(read().find("\"VolumeUp\""), std::string::npos);
}

// A stored check time is kept only when it is not later than the clock; with the clock before 1970
// the present counts as 0, so only a stored 0 passes.
TEST_F(SettingsFile, UpdateCheckIsAppliedOnlyWhenNotInTheFuture) {
    struct Case {
        std::int64_t now;
        std::uint64_t stored;
        std::optional<std::uint64_t> applied;
    };
    const Case cases[] = {
        {1'750'000'000, 1'750'000'000, 1'750'000'000}, // exactly now
        {1'750'000'000, 1'749'999'000, 1'749'999'000},
        {1'750'000'000, 1'750'003'600, std::nullopt},  // an hour ahead
        {-10, 0, 0},                                   // clock before 1970: only 0 passes
        {-10, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case needs its own app so its clock is set before the load reads the file.
        testing::TestApp ta;
        ta.clock->set_unix(c.now);
        ASSERT_TRUE(ensure_private_dir(*ta.app->dirs.roaming));
        ASSERT_FALSE(write_file_whole(*settings_path(ta.app),
                                      R"({"updateCheckedAt": )" + std::to_string(c.stored) + "}"));
        ASSERT_EQ(load_settings(ta.app), SettingsLoad::Applied);
        EXPECT_EQ(ta.app->updates.update_checked_at(), c.applied) << c.now << " " << c.stored;
    }
    // A dropped time is written back as null.
    t.clock->set_unix(1'750'000'000);
    // One hour ahead of the clock set above, so the time is dropped at load and the save writes
    // the default null.
    put(R"({"updateCheckedAt": 1750003600})");
    ASSERT_EQ(load_settings(app), SettingsLoad::Applied);
    ASSERT_TRUE(save_settings(app));
    EXPECT_EQ(read(), kDefaultFile);
}

TEST_F(SettingsFile, RefusedFileLeavesEveryDefaultAndIsKeptAsBadCopy) {
    // Each case also holds valid keys, none of which may be applied.
    const auto with_valid = [](std::string_view head, std::string_view tail = "}") {
        std::string text(head);
        text += R"("autoUpdate": false, "setupDone": true)";
        text += tail;
        return text;
    };
    const auto with_hotkeys = [&](std::string_view answer, std::string_view switch_model) {
        std::string head = R"({"hotkeys": {"answer": )";
        head += answer;
        head += switch_model;
        head += "}, ";
        return with_valid(head);
    };
    constexpr std::string_view kSwitch = R"(, "switchModel": {"ctrl": true, "code": "KeyM"})";
    // Each text must be refused as a whole: a wrong or wrongly cased answerMode, a negative,
    // fractional, float-written or over-2^64 count, a repeated key at any depth, text after the
    // object, an invalid or half-missing hotkey pair, a wrongly shaped variant, pitched value or
    // model, a text where a bool belongs, invalid UTF-8, a top-level array, an empty file, or a
    // comment.
    const std::string cases[] = {
        with_valid(R"({"answerMode": "letters", )"),
        with_valid(R"({"answerMode": "Letter-only", )"),
        with_valid(R"({"answersDelivered": -1, )"),
        with_valid(R"({"answersDelivered": 2.5, )"),
        with_valid(R"({"firstRunAt": 1.0, )"),
        with_valid(R"({"lastFeedbackPrompt": 18446744073709551616, )"),
        with_valid(R"({"autoUpdate": true, )"),              // repeated key
        with_valid(R"({"pitched": {"a": 1, "a": 2}, )"),     // repeated inside a map
        with_valid("{", "} x"),                              // text after the brace
        with_valid("{", "}{}"),
        with_hotkeys(R"({"shift": true, "code": "KeyA"})", kSwitch), // Shift+A
        with_hotkeys(R"({"ctrl": true, "code": "ControlLeft"})", kSwitch),
        with_hotkeys(R"({"ctrl": true, "code": "enter"})", kSwitch),
        with_hotkeys(R"({"ctrl": true, "code": "KeyA"})", ""), // switchModel missing
        with_hotkeys(R"({"ctrl": true, "code": "KeyA"})", R"(, "switchModel": null)"),
        with_hotkeys(R"({"ctrl": "yes", "code": "KeyA"})", kSwitch),
        with_valid(R"({"variants": {"claude": 3}, )"),
        with_valid(R"({"variants": {"claude": {"slug": "x"}}, )"),
        with_valid(R"({"pitched": {"first_answer": -5}, )"),
        with_valid(R"({"model": 7, )"),
        R"({"setupDone": "true", "autoUpdate": false})",
        with_valid("{\"model\": \"cl\xC3\", "),              // invalid UTF-8 in a text
        with_valid("\xFF{"),                                  // invalid UTF-8 outside
        with_valid("[", "]"),
        "",
        with_valid("{", R"(, /* note */ "x": 1})"),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // A fresh app per case keeps one rejection from carrying into the next.
        testing::TestApp ta;
        const auto path = *settings_path(ta.app);
        ASSERT_TRUE(ensure_private_dir(path.parent_path()));
        ASSERT_FALSE(write_file_whole(path, text));
        EXPECT_EQ(load_settings(ta.app), SettingsLoad::Rejected);
        // autoUpdate still true and setupDone still false show that none of the valid keys were
        // applied.
        EXPECT_TRUE(ta.app->state.auto_update_on());
        EXPECT_FALSE(ta.app->state.is_setup_done());
        // Left as it is until the first save, which keeps it as .bad and writes a valid file.
        EXPECT_EQ(read_file_bytes(path), text);
        ASSERT_TRUE(save_settings(ta.app));
        EXPECT_EQ(read_file_bytes(path.parent_path() / "settings.json.bad"), text);
        EXPECT_EQ(read_file_bytes(path), std::string(kDefaultFile));
    }
}

TEST_F(SettingsFile, BadCopyIsMadeOnceAndAnOlderOneIsReplaced) {
    // Two refused loads and then one save: the copy holds the bytes on disk at that save,
    // "{broken", not "old bad".
    put("old bad");
    ASSERT_EQ(load_settings(app), SettingsLoad::Rejected);
    put("{broken");
    ASSERT_EQ(load_settings(app), SettingsLoad::Rejected);
    app->state.store_setup_done(true);
    ASSERT_TRUE(save_settings(app));
    EXPECT_EQ(read_file_bytes(bad_file()), "{broken");
    // Later saves of the run replace the valid file and leave the copy alone.
    app->state.store_setup_done(false);
    // With setupDone back to false the rewritten file equals the defaults again, while the copy
    // made earlier is left as it was.
    ASSERT_TRUE(save_settings(app));
    EXPECT_EQ(read(), kDefaultFile);
    EXPECT_EQ(read_file_bytes(bad_file()), "{broken");
}

TEST_F(SettingsFile, FileThatCannotBeKeptIsNotReplaced) {
    put("{broken");
    ASSERT_EQ(load_settings(app), SettingsLoad::Rejected);
    // A folder in the copy's place: the copy fails, so the refused file must stay.
    std::filesystem::create_directory(bad_file());
    std::filesystem::create_directory(bad_file() / "keep");
    // The save fails and keeps the refused bytes where they are.
    EXPECT_FALSE(save_settings(app));
    EXPECT_EQ(read(), "{broken");
    // Once the folder is gone the copy succeeds, and only then is the file replaced.
    std::filesystem::remove_all(bad_file());
    EXPECT_TRUE(save_settings(app));
    EXPECT_EQ(read_file_bytes(bad_file()), "{broken");
    EXPECT_EQ(read(), kDefaultFile);
}

// Sixteen threads save twenty times each while a reader parses the file in a loop; every read must
// parse, and at the end the file must hold the final counter, 16 × 20 = 320, and the state's
// pitched map.
TEST_F(SettingsFile, ConcurrentSavesAlwaysLeaveAWholeFileWithTheLastValues) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 20;
    ASSERT_TRUE(save_settings(app));
    std::atomic<bool> done{false};
    std::atomic<int> torn_reads{0};
    // A reader racing the writers only ever sees one whole serialisation.
    std::thread reader([&] {
        while (!done.load()) {
            // A read that fails to parse is counted as torn.
            if (!parse_settings(read())) ++torn_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i) {
        writers.emplace_back([this, i] {
            const std::string key = std::string("t").append(std::to_string(i));
            for (int round = 0; round < kRounds; ++round) {
                // Each round bumps the shared counter and replaces the pitched map with this
                // thread's key; the saved counter only reaches 320 if the last write to land
                // carries the latest state.
                app->state.count_answer_delivered();
                app->state.store_pitched_times({{key, round}});
                save_settings(app);
            }
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn_reads.load(), 0);
    const auto written = parse_settings(read());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->answers_delivered, std::uint64_t{kThreads * kRounds});
    // Whichever thread stored last, the file must match the map the state now holds, not one from
    // an older save.
    EXPECT_EQ(written->pitched, app->state.pitched_times());
    // No temporary file may remain beside the settings file once every save has finished.
    for (const auto& e : std::filesystem::directory_iterator(file().parent_path())) {
        EXPECT_EQ(e.path().filename(), "settings.json");
    }
}

} // namespace
} // namespace qvn
