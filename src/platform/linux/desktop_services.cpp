#include "platform/linux/desktop_services.h"

#include <unistd.h>

#include "platform/linux/gio_browser.h"
#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/linux_tray.h"
#include "platform/linux/x11_hotkeys.h"
#include "platform/linux/x11_window_capture.h"

namespace qvn::linux_desktop {

void attach_desktop_services(App& app) {
    app.tray = std::make_shared<LinuxTray>();
    app.hotkeys = std::make_shared<X11HotkeyGrabber>();
    app.notifier = std::make_shared<LibnotifyNotifier>("QVN", kAppIdentifier);
    // GTK marks every window of ours with _NET_WM_PID, so the process id refuses them all.
    app.capture = std::make_shared<x11::X11WindowCapture>("", ::getpid());
    app.browser = std::make_shared<GioBrowser>();
}

} // namespace qvn::linux_desktop
