#pragma once
// The App of the program as main builds it: the real clock, random source, machine id, XDG
// folders, the GTK shell and the command line. Shared with the test build of the program, which
// only changes where the outside services are.
#include <memory>

#include "app.h"

namespace qvn::linux_desktop {

// Call after http_global_init, before any thread.
std::shared_ptr<App> make_linux_app(int argc, char** argv);

} // namespace qvn::linux_desktop
