#pragma once
// Gives the application its Linux tray, hotkey, notification and window capture backends. Call on the main
// thread once GTK is initialised (the shell does that), before the setup hook runs.
#include "app.h"

namespace qvn::linux_desktop {

void attach_desktop_services(App& app);

} // namespace qvn::linux_desktop
