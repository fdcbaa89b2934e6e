#include "platform/linux/desktop_services.h"

#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/linux_tray.h"
#include "platform/linux/x11_hotkeys.h"

namespace qvn::linux_desktop {

void attach_desktop_services(App& app) {
    app.tray = std::make_shared<LinuxTray>();
    app.hotkeys = std::make_shared<X11HotkeyGrabber>();
    app.notifier = std::make_shared<LibnotifyNotifier>("QVN", kAppIdentifier);
}

} // namespace qvn::linux_desktop
