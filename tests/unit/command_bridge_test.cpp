/*
 * Unit tests of the command bridge. They check that exactly the listed command names route, and
 * that every command reads its arguments in table order before its body runs, reporting the first
 * unreadable one in a fixed message shape. They also check that each argument kind accepts or
 * rejects particular JSON values, and that a failed read leaves no events, log lines, posted work
 * or roaming files. Further tests cover the app_info reply, the worker launcher, the fake shell's
 * window and exit handling, and page event routing. Most tests build a fresh testing::TestApp and
 * drive dispatch_command with calls made by call_of.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <set>

#include "commands/bridge.h"
#include "events.h"
#include "lib.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The default args are an empty JSON object, so a call made without arguments has no keys rather
// than a null payload; "main" fills the call's third field for every call the tests build here.
CommandCall call_of(std::string name, json args = json::object()) {
    return CommandCall{std::move(name), std::move(args), "main"};
}

// An absent reply (an unrouted name) and a successful reply both give nullopt, so comparing the
// result with an optional string tells accepted from rejected and checks the exact message in one
// assertion.
std::optional<std::string> error_of(const std::optional<CommandReply>& reply) {
    if (!reply) return std::nullopt;
    if (auto* e = std::get_if<CommandError>(&*reply)) return e->message;
    return std::nullopt;
}

// The rejected names show that matching is exact: case, leading or trailing spaces, a missing or
// extra character, hyphens, camelCase and the empty string all fail, and dispatch then returns no
// reply at all rather than a CommandError.
TEST(CommandBridge, TheFiftyThreeNamesAreRoutedAndNothingElse) {
    testing::TestApp t;
    const auto names = command_names();
    ASSERT_EQ(names.size(), 53u);
    // Building a set and getting 53 again proves the name list holds no duplicates, so the routed
    // count of 53 cannot hide a repeated entry.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 53u);
    EXPECT_EQ(routed_command_count(), 53u);
    for (auto name : names) EXPECT_TRUE(is_command_name(name)) << name;
    for (std::string name : {"Hotkeys", "hotkeys ", " hotkeys", "HOTKEYS", "hotkey", "app_info2",
                             "app", "", "set-hotkey", "appInfo", "report"}) {
        EXPECT_FALSE(is_command_name(name)) << name;
        EXPECT_FALSE(dispatch_command(t.app, call_of(name))) << name;
    }
    // The not-found text is built from the name as given, without changing its case.
    EXPECT_EQ(command_not_found("Hotkeys"), "Command Hotkeys not found");
}

TEST(CommandBridge, ArgumentsAreReadBeforeAnUnbuiltBodyIsReached) {
    testing::TestApp t;
    // Every command with a required argument fails on it when it is missing: this is the bridge
    // speaking, whether or not the command's body is built yet.
    const std::map<std::string, std::string> first_required = {
        {"set_hotkey", "id"},        {"reset_hotkey", "id"},      {"capture_hotkeys", "active"},
        {"set_answer_mode", "id"},   {"select_provider", "id"},   {"select_variant", "id"},
        {"set_preference", "key"},   {"install_provider", "id"},  {"authorize", "id"},
        {"send_sign_in_code", "code"}, {"download_ollama_model", "name"},
        {"submit_feedback", "rating"}, {"rate_from_prompt", "rating"}, {"fit_details", "height"},
    };
    // Each expected message follows one template; for example, set_hotkey with no args gives
    // "invalid args `id` for command `set_hotkey`: command set_hotkey missing required key id".
    for (const auto& [name, key] : first_required) {
        EXPECT_EQ(error_of(dispatch_command(t.app, call_of(name))),
                  "invalid args `" + key + "` for command `" + name + "`: command " + name +
                      " missing required key " + key)
            << name;
    }
}

// One row of the kind table: a command, the argument it reads first, the JSON value supplied, and
// the expected error text.
struct KindCase {
    const char* command;  // a command whose first argument is of the kind
    const char* key;
    json value;
    std::optional<std::string> error;  // none: the value is accepted
};

TEST(CommandBridge, EachArgumentKindAcceptsItsValuesAndNamesTheMismatch) {
    testing::TestApp t;
    // Each kind is exercised through a command whose first argument has that kind, so that first
    // read alone decides the outcome and fixes the message prefix.
    const std::string pre_text = "invalid args `id` for command `set_answer_mode`: ";
    const std::string pre_bool = "invalid args `active` for command `capture_hotkeys`: ";
    const std::string pre_num = "invalid args `height` for command `fit_details`: ";
    const std::string pre_u8 = "invalid args `rating` for command `rate_from_prompt`: ";
    const std::string pre_opt_u8 = "invalid args `rating` for command `expand_feedback`: ";
    const std::string pre_opt_text = "invalid args `section` for command `open_settings`: ";
    // Range wording shared by the required and optional small-integer kinds.
    const std::string u8 = "an integer from 0 to 255";
    // The rows pin down the rules. Text accepts the empty string. A number accepts integers,
    // fractions and negatives. A small int takes only integers from 0 to 255 and rejects any
    // floating value, even an integral one: "1e2" is reported as `100.0`. The optional kinds also
    // accept null.
    const KindCase cases[] = {
        {"set_answer_mode", "id", "answer", {}},
        {"set_answer_mode", "id", "", {}},
        {"set_answer_mode", "id", 5, pre_text + "invalid type: integer `5`, expected a string"},
        {"set_answer_mode", "id", nullptr, pre_text + "invalid type: null, expected a string"},
        {"set_answer_mode", "id", json::array(), pre_text + "invalid type: sequence, expected a string"},
        {"capture_hotkeys", "active", true, {}},
        {"capture_hotkeys", "active", "true", pre_bool + "invalid type: string \"true\", expected a boolean"},
        {"capture_hotkeys", "active", 1, pre_bool + "invalid type: integer `1`, expected a boolean"},
        {"fit_details", "height", 300, {}},
        {"fit_details", "height", 300.5, {}},
        {"fit_details", "height", -1, {}},
        {"fit_details", "height", "300", pre_num + "invalid type: string \"300\", expected a number"},
        {"fit_details", "height", nullptr, pre_num + "invalid type: null, expected a number"},
        {"rate_from_prompt", "rating", 0, {}},
        {"rate_from_prompt", "rating", 255, {}},
        {"rate_from_prompt", "rating", 256, pre_u8 + "invalid value: integer `256`, expected " + u8},
        {"rate_from_prompt", "rating", 300, pre_u8 + "invalid value: integer `300`, expected " + u8},
        {"rate_from_prompt", "rating", -1, pre_u8 + "invalid value: integer `-1`, expected " + u8},
        {"rate_from_prompt", "rating", 4.5, pre_u8 + "invalid type: floating point `4.5`, expected " + u8},
        {"rate_from_prompt", "rating", json::parse("2.0"), pre_u8 + "invalid type: floating point `2.0`, expected " + u8},
        {"rate_from_prompt", "rating", json::parse("1e2"), pre_u8 + "invalid type: floating point `100.0`, expected " + u8},
        {"rate_from_prompt", "rating", "3", pre_u8 + "invalid type: string \"3\", expected " + u8},
        {"rate_from_prompt", "rating", nullptr, pre_u8 + "invalid type: null, expected " + u8},
        {"expand_feedback", "rating", nullptr, {}},
        {"expand_feedback", "rating", 3, {}},
        {"expand_feedback", "rating", 256, pre_opt_u8 + "invalid value: integer `256`, expected " + u8},
        {"expand_feedback", "rating", true, pre_opt_u8 + "invalid type: boolean `true`, expected " + u8},
        {"open_settings", "section", "hotkeys", {}},
        {"open_settings", "section", nullptr, {}},
        {"open_settings", "section", 7, pre_opt_text + "invalid type: integer `7`, expected a string or null"},
        {"open_settings", "section", json::object(), pre_opt_text + "invalid type: map, expected a string or null"},
    };
    for (const auto& c : cases) {
        // Labels any failure in this loop with the command and the dumped value, because many rows
        // share a command.
        SCOPED_TRACE(std::string(c.command) + " " + c.value.dump());
        json args = {{c.key, c.value}};
        EXPECT_EQ(error_of(dispatch_command(t.app, call_of(c.command, args))), c.error);
        // A second call is read straight through the reader, without dispatch, to see the parsed
        // value rather than just whether it was accepted.
        CommandCall call = call_of(c.command, args);
        // The readers themselves, for the accepted values.
        if (!c.error && std::string(c.command) == "rate_from_prompt") {
            // Only rate_from_prompt rows are checked here; its accepted rows are 0 and 255, which
            // both survive the int-to-uint8 comparison unchanged.
            EXPECT_EQ(std::get<std::uint8_t>(read_small_int(call, c.key)), c.value.get<int>());
        }
    }
    // Direct reader checks: a number keeps its fraction, a missing optional text reads as nullopt,
    // an optional small int reads 7 as 7, and text is returned untrimmed, inner and outer spaces
    // included.
    EXPECT_EQ(std::get<double>(read_number(call_of("fit_details", {{"height", 300.5}}), "height")), 300.5);
    EXPECT_EQ(std::get<std::optional<std::string>>(read_optional_text(call_of("x", json::object()), "s")),
              std::nullopt);
    EXPECT_EQ(std::get<std::optional<std::uint8_t>>(read_optional_small_int(call_of("x", {{"r", 7}}), "r")),
              std::optional<std::uint8_t>(7));
    EXPECT_EQ(std::get<std::string>(read_text(call_of("x", {{"t", "  a b "}}), "t")), "  a b ");
}

// A combo is an object with optional boolean fields ctrl, alt, shift and meta, defaulting to
// false, plus a required string code. From the rows, ComboInput's field order is ctrl, alt, shift,
// meta, code. Unknown fields are ignored. Errors inside the object add a "field `name`:" part, and
// a non-object value is rejected as a whole.
TEST(CommandBridge, KeyCombinationArgument) {
    const std::string pre = "invalid args `combo` for command `set_hotkey`: ";
    auto read = [](json combo) {
        return read_combo(CommandCall{"set_hotkey", json{{"id", "answer"}, {"combo", combo}}, "main"}, "combo");
    };
    EXPECT_EQ(std::get<ComboInput>(read({{"code", "KeyQ"}})), (ComboInput{false, false, false, false, "KeyQ"}));
    EXPECT_EQ(std::get<ComboInput>(read({{"ctrl", true}, {"shift", true}, {"code", "F5"}, {"extra", 1}})),
              (ComboInput{true, false, true, false, "F5"}));
    EXPECT_EQ(std::get<ComboInput>(read({{"alt", true}, {"meta", true}, {"code", "NotAKey"}})),
              (ComboInput{false, true, false, true, "NotAKey"}));  // the name is the command's to check
    EXPECT_EQ(std::get<CommandError>(read({{"ctrl", true}})).message, pre + "missing field `code`");
    EXPECT_EQ(std::get<CommandError>(read({{"code", 5}})).message,
              pre + "field `code`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(std::get<CommandError>(read({{"ctrl", "yes"}, {"code", "KeyA"}})).message,
              pre + "field `ctrl`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(std::get<CommandError>(read("Ctrl+A")).message,
              pre + "invalid type: string \"Ctrl+A\", expected struct ComboInput");
}

// Arguments are read in table order and reading stops at the first failure, so a later argument is
// only reported once every earlier one reads cleanly.
TEST(CommandBridge, FirstUnreadableArgumentWinsInTableOrder) {
    testing::TestApp t;
    // id before combo, even when both are missing.
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("set_hotkey"))),
              "invalid args `id` for command `set_hotkey`: command set_hotkey missing required key id");
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("set_hotkey", {{"id", "answer"}}))),
              "invalid args `combo` for command `set_hotkey`: command set_hotkey missing required key combo");
    // key before value.
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("set_preference", {{"key", 1}, {"value", "x"}}))),
              "invalid args `key` for command `set_preference`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("set_preference", {{"key", "autoUpdate"}, {"value", "x"}}))),
              "invalid args `value` for command `set_preference`: invalid type: string \"x\", expected a boolean");
    // rating before category before message; absent optional texts are accepted.
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("submit_feedback", {{"category", 1}, {"message", 2}}))),
              "invalid args `rating` for command `submit_feedback`: command submit_feedback missing required key rating");
    // With rating valid, category is read next; in the following call category is absent and
    // accepted, so the error moves on to message.
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("submit_feedback", {{"rating", 3}, {"category", 1}, {"message", 2}}))),
              "invalid args `category` for command `submit_feedback`: invalid type: integer `1`, expected a string or null");
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("submit_feedback", {{"rating", 3}, {"message", 2}}))),
              "invalid args `message` for command `submit_feedback`: invalid type: integer `2`, expected a string or null");
    // A present but unrelated key does not satisfy the missing id.
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("select_variant", {{"slug", 5}}))),
              "invalid args `id` for command `select_variant`: command select_variant missing required key id");
    // Extra keys are ignored.
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("reset_hotkey", {{"id", 1}, {"zzz", true}}))),
              "invalid args `id` for command `reset_hotkey`: invalid type: integer `1`, expected a string");
}

TEST(CommandBridge, PayloadsThatAreNotObjects) {
    testing::TestApp t;
    // A JSON payload that is not an object has no keys.
    EXPECT_EQ(error_of(dispatch_command(t.app, call_of("reset_hotkey", json::array({"answer"})))),
              "invalid args `id` for command `reset_hotkey`: command reset_hotkey missing required key id");
    // Raw bytes fail the first read, optional kinds included.
    CommandCall bytes{"open_settings", std::vector<std::uint8_t>{1, 2, 3}, "main"};
    // A bytes payload fails the first read with its own message. open_settings has only an
    // optional argument and still fails, so optional kinds do not treat bytes as absent.
    EXPECT_EQ(error_of(dispatch_command(t.app, bytes)),
              "invalid args `section` for command `open_settings`: command open_settings expected a value "
              "for key section but the IPC call used a bytes payload");
    // The same bytes call is reused under a second name to show the failure comes from the first
    // argument in that command's table.
    bytes.name = "submit_feedback";
    EXPECT_EQ(error_of(dispatch_command(t.app, bytes)),
              "invalid args `rating` for command `submit_feedback`: command submit_feedback expected a value "
              "for key rating but the IPC call used a bytes payload");
}

TEST(CommandBridge, AnArgumentErrorLeavesNoTrace) {
    testing::TestApp t;
    // Each call fails on some argument, in some cases after earlier ones read cleanly, so the
    // later checks show that nothing runs before every read has passed.
    for (auto [name, args] : std::vector<std::pair<std::string, json>>{
             {"set_preference", {{"key", "autoUpdate"}, {"value", "yes"}}},
             {"submit_feedback", {{"rating", 4.5}}},
             {"fit_details", {{"height", "tall"}}},
             {"expand_feedback", {{"rating", -1}}},
             {"open_settings", {{"section", false}}}}) {
        EXPECT_TRUE(error_of(dispatch_command(t.app, call_of(name, args)))) << name;
    }
    // The fake shell recorded no event, log line or posted task, and the roaming directory was
    // never created: a rejected call has no side effect.
    EXPECT_TRUE(t.shell->events().empty());
    EXPECT_TRUE(t.shell->log().empty());
    EXPECT_EQ(t.shell->run_posted(), 0);
    EXPECT_FALSE(std::filesystem::exists(*t.app->dirs.roaming));
}

TEST(CommandBridge, AppInfoAnswersTheIdentityWithTheCornerRadiusOnceRecorded) {
    testing::TestApp t;
    // The extra key is ignored. The ordered_json reply keeps insertion order, which lets the dump
    // be compared verbatim; cornerRadius starts at 0.
    auto reply = dispatch_command(t.app, call_of("app_info", {{"ignored", 1}}));
    ASSERT_TRUE(reply);
    const ordered_json& info = std::get<ordered_json>(*reply);
    EXPECT_EQ(info.dump(),
              R"({"name":"Quorvane","shortName":"QVN","tagline":"The answer on your screen, one key away.",)"
              R"("version":"4.1.6","platform":"linux","cornerRadius":0,"dev":false})");
    record_corner_radius(*t.app, 8);
    record_corner_radius(*t.app, 0);  // set once: later attempts are ignored
    // After recording 8 and then 0, the reply shows 8, the first recorded value.
    EXPECT_EQ(std::get<ordered_json>(*dispatch_command(t.app, call_of("app_info")))["cornerRadius"], 8);
}

// The worker may outlive the test body, so everything it touches lives in a shared_ptr it holds,
// and the futures are taken out before the launch.
TEST(CommandBridge, WorkerStartsAndTheCallerGoesOnAtOnce) {
    // What the detached worker touches is shared with it, so nothing it uses ends with the test.
    struct Shared {
        std::promise<void> release;
        std::promise<std::size_t> stack;
        std::promise<void> done;
        std::atomic<bool> finished{false};
    };
    auto shared = std::make_shared<Shared>();
    std::shared_future<void> released = shared->release.get_future().share();
    std::future<std::size_t> stack_size = shared->stack.get_future();
    std::future<void> done = shared->done.get_future();
    start_worker([shared, released] {
        pthread_attr_t attr;
        std::size_t size = 0;
        // The stack size is measured inside the thread. If pthread_getattr_np fails, size stays 0
        // and the later check fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        shared->stack.set_value(size);
        released.wait();
        shared->finished = true;
        shared->done.set_value();
    });
    // start_worker returned while the body still waits.
    EXPECT_FALSE(shared->finished);
    // 2u << 20 is 2,097,152 bytes, so the worker's stack must be at least 2 MiB.
    EXPECT_GE(stack_size.get(), 2u << 20);
    shared->release.set_value();
    // Waiting for done keeps the worker from running past the end of the test.
    done.wait();
}

TEST(FakeShell, RecordsAndLetsTestsDriveWindows) {
    testing::TestApp t;
    ShellHandlers handlers;
    std::vector<std::string> seen;
    // The window handler prevents a close request only for the main window, so closing main leaves
    // it existing while closing details removes it.
    handlers.window_event = [&](const std::string& label, WindowEvent& e) {
        seen.push_back(label + ":" + std::to_string(static_cast<int>(e.kind)));
        if (label == "main" && e.kind == WindowEventKind::CloseRequested) e.prevent_close();
    };
    // Exit requests that carry no code are prevented; a request with a code goes through.
    handlers.run_event = [](RunEvent& e) {
        if (e.kind == RunEventKind::ExitRequested && !e.exit_code) e.prevent_exit();
    };
    t.shell->set_handlers(handlers);
    ASSERT_TRUE(t.shell->create_window(main_window_config()));
    ASSERT_TRUE(t.shell->create_window(details_window_config()));
    // A second details window is refused while one already exists.
    EXPECT_FALSE(t.shell->create_window(details_window_config()));
    EXPECT_EQ(t.shell->is_visible("main"), false);
    EXPECT_TRUE(t.shell->close("main"));
    EXPECT_TRUE(t.shell->window_exists("main"));
    EXPECT_TRUE(t.shell->close("details"));
    EXPECT_FALSE(t.shell->window_exists("details"));
    EXPECT_TRUE(t.shell->destroy("main"));
    // Destroying main led to exactly one exit request with no code, and since such requests are
    // prevented, exit_code is still unset.
    EXPECT_EQ(t.shell->exit_requests(), std::vector<std::optional<int>>{std::nullopt});
    EXPECT_FALSE(t.shell->exit_code());
    // A request with code 0 is not prevented, so the exit code becomes 0.
    t.shell->request_exit(0);
    EXPECT_EQ(t.shell->exit_code(), 0);
    // Once the exit code is set, the fake shell refuses posted work.
    EXPECT_FALSE(t.shell->post([] {}));
}

} // namespace
} // namespace qvn

namespace qvn {
namespace {

// Each page event is sent with its own name as the payload. The shell records name, target and
// payload in order; only Detail and Nudge carry a target window ("details" and "wizard"), and the
// others have none.
TEST(PageEvents, NamesAndTargets) {
    testing::TestApp t;
    struct Case {
        PageEvent event;
        const char* name;
        std::optional<std::string> target;
    } cases[] = {
        {PageEvent::Setup, "qvn://setup", {}},         {PageEvent::Providers, "qvn://providers", {}},
        {PageEvent::Ollama, "qvn://ollama", {}},       {PageEvent::Update, "qvn://update", {}},
        {PageEvent::Account, "qvn://account", {}},     {PageEvent::Feedback, "qvn://feedback", {}},
        {PageEvent::Navigate, "qvn://navigate", {}},   {PageEvent::Detail, "qvn://detail", "details"},
        {PageEvent::Nudge, "qvn://nudge", "wizard"},
    };
    for (const auto& c : cases) send_event(t.app, c.event, c.name);
    const auto sent = t.shell->events();
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].name, cases[i].name);
        EXPECT_EQ(sent[i].target, cases[i].target) << cases[i].name;
        EXPECT_EQ(sent[i].payload, cases[i].name);
    }
}

} // namespace
} // namespace qvn
