/*
 * Builds the App that main runs, with the system services, XDG folders from the environment, the
 * GTK shell and a copy of argv.
 */
#include "platform/linux/linux_app.h"

#include <csignal>
#include <cstdlib>

#include "platform/linux/gtk_shell.h"
#include "platform/posix/system.h"

namespace qvn::linux_desktop {

std::shared_ptr<App> make_linux_app(int argc, char** argv) {
    ::setenv("GDK_BACKEND", "x11", 1);
    // With this, writes to a closed pipe or socket fail with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto app = std::make_shared<App>();
    app->clock = std::make_shared<SystemClock>();
    app->sleeper = std::make_shared<SystemSleeper>();
    app->random = std::make_shared<posix::SystemRandom>();
    app->machine_id = std::make_shared<posix::SystemMachineId>();
    app->dirs = posix::app_dirs_from_environment();
    app->shell = gtk::make_gtk_shell();
    app->arguments.assign(argv, argv + argc);
    return app;
}

} // namespace qvn::linux_desktop
