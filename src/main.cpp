// Process entry: the GTK shell needs the X11 backend (global hotkeys and window capture are X11).
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "http.h"

int main() {
    qvn::http_global_init(); // before any thread
    ::setenv("GDK_BACKEND", "x11", 1);
    std::signal(SIGPIPE, SIG_IGN);
    // Until the shell exists the program only waits to be told to stop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
