#pragma once
// The application shell on GTK3 + WebKitGTK: the GLib main loop, one GtkWindow with a web view
// per label, the bridge's message channel with the permission gate, events by running a script
// in the pages, and SIGTERM/SIGINT as an exit request with code 0.
//
// A window hidden for `unload_hidden` gives up its page's web process (the memory it holds is
// most of the program's while it sits in the tray). Its page is loaded again before the window
// next shows: a show (or focus) then waits for that load, and events sent while it runs wait for
// it too and follow in order; events sent while the page is gone are dropped, since the page
// asks for everything again when it loads.
#include <chrono>
#include <memory>

#include "platform/shell.h"

namespace qvn::gtk {

struct ShellOptions {
    // Zero: web processes are never ended.
    std::chrono::milliseconds unload_hidden{30000};
    // The web engine's hardware acceleration (GL compositing); off draws these small pages in
    // software, sooner and without the GL threads of each web process.
    bool hardware_acceleration = false;
    // A woken page that takes longer than this to load is shown all the same.
    std::chrono::milliseconds wake_show_limit{3000};
};

// The shell is created on the thread that will run its loop (the main thread).
std::shared_ptr<Shell> make_gtk_shell(ShellOptions options = {});

} // namespace qvn::gtk
