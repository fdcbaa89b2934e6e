// The X window of the answer benchmark (apart, so that Xlib's macros stay out of the program's
// headers).
#include <X11/Xlib.h>

#include <cstdlib>

namespace qvn::bench {

// Holds the open display connection and the window drawn on it; both are released together by
// close_quiz_window.
struct QuizWindow {
    Display* display = nullptr;
    Window window = 0;
};

// Returns nullptr when DISPLAY is unset or the display cannot be opened; otherwise the caller owns
// the result and must pass it to close_quiz_window. It draws black wherever dark_at is true over a
// white window at the screen's top-left corner.
QuizWindow* open_quiz_window(int width, int height, bool (*dark_at)(int x, int y)) {
    if (!std::getenv("DISPLAY")) return nullptr;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attrs{};
    // override_redirect keeps the window manager from placing or decorating the window, so it
    // stays at 0,0 with exactly the requested size.
    attrs.override_redirect = True;
    attrs.background_pixel = WhitePixel(display, screen);
    Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel, &attrs);
    XSelectInput(display, window, ExposureMask);
    XMapRaised(display, window);
    XEvent event;
    // Drawing before the first Expose could be lost, so events are read until the window is shown.
    do XNextEvent(display, &event);
    while (event.type != Expose);
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (dark_at(x, y)) XDrawPoint(display, window, gc, x, y);
        }
    }
    XFreeGC(display, gc);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    // XSync waits until the server has handled the points and the focus request, so the window is
    // drawn and focused when this returns.
    XSync(display, False);
    return new QuizWindow{display, window};
}

void close_quiz_window(QuizWindow* quiz) {
    if (!quiz) return;
    XDestroyWindow(quiz->display, quiz->window);
    XCloseDisplay(quiz->display);
    delete quiz;
}

} // namespace qvn::bench
