// Test program for the desktop capture tests: captures the window in front through the X11
// backend and the capture routine, as the answer worker does.
//
//   capture_probe OUT.png [--own XID]... [--no-shm] [--times N]
//                                          prints "ok WIDTH HEIGHT" and writes the PNG, or
//                                          "error KIND"; --own registers a window as our own;
//                                          --no-shm keeps to GetImage over the socket; --times
//                                          captures N times with one backend, every picture
//                                          the same or "differs" is printed
//   capture_probe --own-window OUT.png     first shows a window of its own (with _NET_WM_PID),
//                                          waits until it is in front, then captures
//   capture_probe --composited             prints "yes" while a compositing manager runs
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <xcb/xcb.h>

#include "capture.h"
#include "platform/linux/x11_window_capture.h"

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

xcb_window_t active_window(xcb_connection_t* c, xcb_window_t root) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t w = 0;
    if (r && xcb_get_property_value_length(r) == 4) w = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
    std::free(r);
    return w;
}

// Shows a 300 × 200 window marked with this process's id and waits until it is active.
bool show_own_window(xcb_connection_t* c) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 50, 50, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (active_window(c, screen->root) == w) return true;
        // Ask the window manager to activate it (it may not focus new windows by itself).
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom(c, "_NET_ACTIVE_WINDOW");
        ev.data.data32[0] = 2;
        xcb_send_event(c, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool composited() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool yes = false;
    if (!xcb_connection_has_error(c)) {
        xcb_get_selection_owner_reply_t* r =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, "_NET_WM_CM_S0")), nullptr);
        yes = r && r->owner != 0;
        std::free(r);
    }
    xcb_disconnect(c);
    return yes;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--composited") {
        std::puts(composited() ? "yes" : "no");
        return 0;
    }
    xcb_connection_t* own_connection = nullptr;
    if (!args.empty() && args[0] == "--own-window") {
        own_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(own_connection) || !show_own_window(own_connection)) {
            std::puts("own window did not become active");
            return 2;
        }
        args.erase(args.begin());
    }
    if (args.empty()) {
        std::fputs("usage: capture_probe [--own-window] OUT.png [--own XID]...\n", stderr);
        return 2;
    }
    bool shared_memory = true;
    int times = 1;
    std::vector<std::uint64_t> own;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--no-shm") shared_memory = false;
        if (args[i] == "--own" && i + 1 < args.size()) own.push_back(std::stoull(args[++i], nullptr, 0));
        if (args[i] == "--times" && i + 1 < args.size()) times = std::stoi(args[++i]);
    }
    qvn::x11::X11WindowCapture desktop("", ::getpid(), shared_memory);
    for (const auto xid : own) desktop.add_own_window(xid);
    std::string first;
    for (int run = 0; run < times; ++run) {
        auto result = qvn::capture_foreground_window(desktop, qvn::Limits::Capture{});
        if (auto* error = std::get_if<qvn::AnswerError>(&result)) {
            std::printf("error %d\n", static_cast<int>(*error));
            break;
        }
        const qvn::Capture& capture = std::get<qvn::Capture>(result);
        if (run == 0) {
            first.assign(capture.png.view());
            std::ofstream(args[0], std::ios::binary)
                .write(capture.png.view().data(), static_cast<std::streamsize>(capture.png.size()));
        } else if (capture.png.view() != first) {
            std::puts("differs");
            break;
        }
        if (run + 1 == times) std::printf("ok %u %u\n", capture.width, capture.height);
    }
    if (own_connection != nullptr) xcb_disconnect(own_connection);
    return 0;
}
