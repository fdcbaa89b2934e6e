#pragma once
// The application shell on GTK3 + WebKitGTK: the GLib main loop, one GtkWindow with a web view
// per label, the bridge's message channel with the permission gate, events by running a script
// in the pages, and SIGTERM/SIGINT as an exit request with code 0.
#include <memory>

#include "platform/shell.h"

namespace qvn::gtk {

// The shell is created on the thread that will run its loop (the main thread).
std::shared_ptr<Shell> make_gtk_shell();

} // namespace qvn::gtk
