#pragma once
// An App wired to fakes and temporary folders, for headless tests.
#include <memory>

#include "app.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_machine_id.h"
#include "fakes/fake_random.h"
#include "fakes/fake_shell.h"
#include "support/temp_dir.h"

namespace qvn::testing {

struct TestApp {
    TempDir dir;
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>();
    std::shared_ptr<fakes::FakeSleeper> sleeper = std::make_shared<fakes::FakeSleeper>(*clock);
    std::shared_ptr<fakes::FakeRandom> random = std::make_shared<fakes::FakeRandom>();
    std::shared_ptr<fakes::FakeShell> shell = std::make_shared<fakes::FakeShell>();
    AppHandle app = std::make_shared<App>();

    TestApp() {
        app->clock = clock;
        app->sleeper = sleeper;
        app->random = random;
        app->shell = shell;
        app->machine_id = std::make_shared<fakes::FakeMachineId>();
        app->dirs.roaming = dir / "config/com.quorvane.app";
        app->dirs.local = dir / "data/com.quorvane.app";
        app->dirs.program_dir = dir / "program";
        // Nothing listens on port 1: a test that wants a local model server sets its own fake,
        // and no test depends on what may run at the real server's port.
        app->endpoints.ollama = "http://127.0.0.1:1";
    }
};

} // namespace qvn::testing
