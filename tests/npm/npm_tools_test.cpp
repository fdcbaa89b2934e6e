// The real npm packages of Claude Code and Codex, installed from the npm registry by the
// program's own installer into a temporary engine folder, then found, asked for their versions,
// left alone by the refresh, and started on their sign-ins (cancelled before anything is sent).
// Needs the npm registry; npm's own cache (kept outside the temporary home) makes repeat runs
// quick. Codex's login listens on a fixed port, so these runs are serial.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/posix/scoped_env.h"
#include "provider.h"
#include "setup/installer.h"
#include "setup/locator.h"
#include "setup/refresh.h"
#include "setup/sign_in.h"
#include "support/processes.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// npm's cache of the real user, so that a second run downloads nothing.
std::string npm_cache() {
    if (const char* cache = std::getenv("npm_config_cache"); cache && *cache) return cache;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/root") + "/.npm";
}

class PinnedTools : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        t.app->clock = std::make_shared<SystemClock>();
        t.app->sleeper = std::make_shared<SystemSleeper>();
        fs::create_directories(home);
    }
    void TearDown() override { EXPECT_TRUE(testing::no_children_left(seconds(20))) << "a process was left behind"; }

    // Starts the tool's sign-in, waits for the https address it prints, then cancels it.
    std::string sign_in_address(ProviderId id) {
        std::thread worker([&] { run_provider_sign_in(t.app, id); });
        testing::wait_until([&] { return pending_sign_in_url(t.app->setup).has_value(); }, seconds(60));
        std::string page = pending_sign_in_url(t.app->setup).value_or("");
        t.app->setup.cancel = true;
        worker.join();
        EXPECT_FALSE(t.app->setup.busy);
        EXPECT_EQ(setup_trouble(t.app->setup, id), std::nullopt) << "cancelled, not failed";
        EXPECT_TRUE(testing::no_children_left(seconds(20))) << "the login command and what it started are gone";
        return page;
    }

    testing::TestApp t;
    posix::ScopedEnv cache_env{"npm_config_cache", npm_cache()};
    fs::path home = t.dir / "home";
    posix::ScopedEnv home_env{"HOME", home.string()};
    posix::ScopedEnv config_env{"XDG_CONFIG_HOME", (t.dir / "config").string()};
    posix::ScopedEnv data_env{"XDG_DATA_HOME", (t.dir / "data").string()};
    // No browser is opened: the address is only caught.
    posix::ScopedEnv browser_env{"BROWSER", "/bin/true"};
    posix::ScopedEnv display_env{"DISPLAY", ""};
};

TEST_F(PinnedTools, InstallFindRefreshAndStartTheSignIns) {
    ASSERT_TRUE(locate_node(t.app)) << "Node.js with npm is needed";
    for (ProviderId id : {ProviderId::claude, ProviderId::chatgpt}) {
        run_provider_install(t.app, id);
        ASSERT_EQ(setup_trouble(t.app->setup, id), std::nullopt) << provider_label(id);
    }

    const fs::path engine = *engine_dir(t.app);
    auto claude = find_installed_cli(t.app, engine / "bin", "claude", ProviderId::claude);
    auto codex = find_installed_cli(t.app, engine / "bin", "codex", ProviderId::chatgpt);
    ASSERT_TRUE(claude && codex);
    EXPECT_EQ(find_provider_cli(t.app, ProviderId::claude), claude);
    EXPECT_EQ(find_provider_cli(t.app, ProviderId::chatgpt), codex);
    EXPECT_EQ(tool_version(t.app, *claude), "2.1.215 (Claude Code)");
    EXPECT_EQ(tool_version(t.app, *codex), "codex-cli 0.149.0");

    // Both at their pins: the refresh has nothing to do.
    for (const auto& package : kPinnedPackages) EXPECT_EQ(read_package_version(engine, package), std::nullopt);

    const std::string claude_page = sign_in_address(ProviderId::claude);
    EXPECT_TRUE(claude_page.starts_with("https://")) << claude_page;
    const std::string codex_page = sign_in_address(ProviderId::chatgpt);
    EXPECT_TRUE(codex_page.starts_with("https://")) << codex_page;
}

} // namespace
} // namespace qvn
