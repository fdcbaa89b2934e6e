#pragma once
// Window capture on an X11 desktop, over its own XCB connection per call (so it may run on the
// answer worker while GTK owns its Xlib connection on the main thread). Every X error comes back
// as a value and becomes a failed lookup or grab, never a crash.
//
// The window in front is _NET_ACTIVE_WINDOW, else the input focus walked up to its top-level
// window. Its rectangle is that of the top-level (the window manager's frame when reparented);
// the visible frame is the client shrunk by _GTK_FRAME_EXTENTS (client-side shadows) or grown by
// _NET_FRAME_EXTENTS (server-side decorations). The window's contents come from its XComposite
// pixmap while a compositing manager runs, else from GetImage of the window.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/capture.h"

namespace qvn::x11 {

class X11WindowCapture final : public WindowCapture {
public:
    // display_name: the X display to use (empty: $DISPLAY). own_pid: this process's id; windows
    // whose _NET_WM_PID equals it are refused as our own (0: none are by process id).
    X11WindowCapture(std::string display_name, std::int64_t own_pid);

    // The shell registers the X window ids of its own windows, which are refused as our own even
    // when they carry no _NET_WM_PID.
    void add_own_window(std::uint64_t xid);
    void remove_own_window(std::uint64_t xid);

    ForegroundLookup foreground_window() override;
    std::optional<GrabbedPixels> grab_window(const ForegroundWindow& window) override;
    std::optional<GrabbedPixels> grab_screen_area(const ScreenRect& area) override;

private:
    bool is_own_window(std::uint64_t xid);

    const std::string display_name_;
    const std::int64_t own_pid_;
    std::mutex own_mutex_;
    std::set<std::uint64_t> own_windows_;
};

} // namespace qvn::x11
