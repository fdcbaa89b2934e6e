#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "commands/bridge.h"
#include "fakes/fake_hotkeys.h"
#include "global_hotkeys.h"
#include "support/test_app.h"

namespace qvn {
namespace {

using nlohmann::json;

// Valid arguments for the commands that take some; the others get an empty object.
json valid_arguments(std::string_view name) {
    static const std::map<std::string_view, json> args = {
        {"set_hotkey", {{"id", "answer"}, {"combo", {{"ctrl", true}, {"code", "Enter"}}}}},
        {"reset_hotkey", {{"id", "answer"}}},
        {"capture_hotkeys", {{"active", false}}},
        {"set_answer_mode", {{"id", "short"}}},
        {"select_provider", {{"id", "claude"}}},
        {"select_variant", {{"id", "claude"}, {"slug", "opus"}}},
        {"set_preference", {{"key", "autoUpdate"}, {"value", false}}},
        {"install_provider", {{"id", "claude"}}},
        {"authorize", {{"id", "claude"}}},
        {"send_sign_in_code", {{"code", "ABCD-1234"}}},
        {"download_ollama_model", {{"name", "moondream"}}},
        {"submit_feedback", {{"rating", 5}, {"category", "other"}, {"message", "Fine."}}},
        {"expand_feedback", {{"rating", 4}}},
        {"rate_from_prompt", {{"rating", 5}}},
        {"open_settings", {{"section", "hotkeys"}}},
        {"fit_details", {{"height", 300}}},
    };
    auto it = args.find(name);
    return it == args.end() ? json::object() : it->second;
}

// Calls every command once, in a process of its own, and exits 0 when every command that is not
// listed as missing answered, without an error text. Workers that the commands start find no tools
// (an empty PATH), no backend, website or update feed (no sealed configuration), and reach
// nothing outside (every proxy variable points at a closed loopback port); the process ends
// right after the calls, without waiting for them.
[[noreturn]] void call_every_command() {
    testing::TestApp t;
    const auto& dir = t.dir;
    std::filesystem::create_directories(dir / "empty-path");
    ::setenv("PATH", (dir / "empty-path").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    for (const char* proxy : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        ::setenv(proxy, "http://127.0.0.1:1", 1);
    }
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");

    t.app->sealed = SealedStore{};
    t.app->hotkeys = std::make_shared<fakes::FakeHotkeys>();
    register_hotkeys(t.app);
    t.app->state.store_last_answer("C) Saturn");
    t.app->state.replace_connected_ais({{"claude", "Claude"}});

    std::string missing, errors;
    for (auto name : command_names()) {
        const std::string n(name);
        auto reply = dispatch_command(t.app, CommandCall{n, valid_arguments(name), "main"});
        if (!reply) missing += " " + n;
        if (reply) {
            if (auto* e = std::get_if<CommandError>(&*reply)) errors += " " + n + " (" + e->message + ")";
        }
    }
    std::fprintf(stderr, "not handled:%s\nerrors:%s\n", missing.c_str(), errors.c_str());
    std::fflush(stderr);
    std::error_code ignored;
    std::filesystem::remove_all(dir.path(), ignored);
    std::_Exit(missing.empty() && errors.empty() ? 0 : 1);
}

TEST(AllCommands, EveryCommandAnswersForValidArguments) {
    // A fresh process: the shared HTTP agent reads the proxy variables set above.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(call_every_command(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qvn
