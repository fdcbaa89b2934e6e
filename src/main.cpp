// Process entry: the GTK shell needs the X11 backend (global hotkeys and window capture are X11).
#include <csignal>
#include <cstdlib>
#include <memory>

#include "app.h"
#include "lib.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/gtk_shell.h"
#include "platform/posix/system.h"

#include "http.h"

int main(int argc, char** argv) {
    qvn::http_global_init(); // before any thread
    ::setenv("GDK_BACKEND", "x11", 1);
    std::signal(SIGPIPE, SIG_IGN);

    auto app = std::make_shared<qvn::App>();
    app->clock = std::make_shared<qvn::SystemClock>();
    app->sleeper = std::make_shared<qvn::SystemSleeper>();
    app->random = std::make_shared<qvn::posix::SystemRandom>();
    app->machine_id = std::make_shared<qvn::posix::SystemMachineId>();
    app->dirs = qvn::posix::app_dirs_from_environment();
    app->shell = qvn::gtk::make_gtk_shell();
    app->arguments.assign(argv, argv + argc);
    return qvn::run(app, qvn::linux_desktop::attach_desktop_services);
}
