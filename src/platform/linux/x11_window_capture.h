#pragma once
// Window capture on an X11 desktop, over an XCB connection of its own (so it may run on the
// answer worker while GTK owns its Xlib connection on the main thread), kept open for the
// program's life and opened again when it breaks; the lookup and the grab share it. Every X error
// comes back as a value and becomes a failed lookup or grab, never a crash.
//
// A grab lands in memory kept for the program's life (no fresh pages per press): a shared memory
// segment the X server writes the pixels into (MIT-SHM with a memfd), else plain memory filled
// from GetImage. The capture borrows it and gives it back wiped.
//
// The window in front is _NET_ACTIVE_WINDOW, else the input focus walked up to its top-level
// window. Its rectangle is that of the top-level (the window manager's frame when reparented);
// the visible frame is the client shrunk by _GTK_FRAME_EXTENTS (client-side shadows) or grown by
// _NET_FRAME_EXTENTS (server-side decorations). The window's contents come from its XComposite
// pixmap while a compositing manager runs, else from GetImage of the window.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/capture.h"

namespace qvn::x11 {

class Connection;
struct KeptPixels;

class X11WindowCapture final : public WindowCapture {
public:
    // display_name: the X display to use (empty: $DISPLAY). own_pid: this process's id; windows
    // whose _NET_WM_PID equals it are refused as our own (0: none are by process id).
    // shared_memory: false keeps to GetImage over the socket.
    X11WindowCapture(std::string display_name, std::int64_t own_pid, bool shared_memory = true);
    ~X11WindowCapture() override;

    // The shell registers the X window ids of its own windows, which are refused as our own even
    // when they carry no _NET_WM_PID.
    void add_own_window(std::uint64_t xid);
    void remove_own_window(std::uint64_t xid);

    ForegroundLookup foreground_window() override;
    std::optional<GrabbedPixels> grab_window(const ForegroundWindow& window) override;
    std::optional<GrabbedPixels> grab_screen_area(const ScreenRect& area) override;

private:
    struct Link;
    bool is_own_window(std::uint64_t xid);
    const Connection* connection();
    std::optional<GrabbedPixels> grab(const Connection& c, std::uint32_t drawable, std::uint32_t visual,
                                      std::int16_t x, std::int16_t y, std::uint16_t width,
                                      std::uint16_t height, std::uint32_t out_width, std::uint32_t out_height,
                                      std::uint32_t at_x, std::uint32_t at_y);

    const std::string display_name_;
    const std::int64_t own_pid_;
    const bool shared_memory_;
    std::mutex link_mutex_;
    std::unique_ptr<Link> link_;
    std::shared_ptr<KeptPixels> kept_;
    std::mutex own_mutex_;
    std::set<std::uint64_t> own_windows_;
};

} // namespace qvn::x11
