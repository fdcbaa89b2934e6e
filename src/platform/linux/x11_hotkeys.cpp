/*
 * Registers global hotkeys on an X11 display and reports their presses. A key name from the table
 * becomes an X key code (evdev code plus 8), and each chord is grabbed on the root window once per
 * Caps Lock and Num Lock combination, so it fires whatever the lock state. Grab errors arrive
 * asynchronously; ErrorTrap collects them after an XSync. A GLib source on the default main
 * context drains the connection, drops auto-repeats through keys_down and hands each matching
 * press to the handler. If the display cannot be opened, every registration fails and connected()
 * is false.
 */
#include "platform/linux/x11_hotkeys.h"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>
#include <linux/input-event-codes.h>

namespace qvn::linux_desktop {
namespace {

// `code` key names with an evdev key code. Keys that Linux has no code for, or whose code is
// beyond what an X key code (8 to 255) can carry, are missing and cannot be registered.
constexpr std::pair<std::string_view, unsigned> kEvdevCodes[] = {
    {"Backquote", KEY_GRAVE}, {"Backslash", KEY_BACKSLASH}, {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE}, {"Comma", KEY_COMMA}, {"Digit0", KEY_0}, {"Digit1", KEY_1},
    {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4}, {"Digit5", KEY_5}, {"Digit6", KEY_6},
    {"Digit7", KEY_7}, {"Digit8", KEY_8}, {"Digit9", KEY_9}, {"Equal", KEY_EQUAL},
    {"IntlBackslash", KEY_102ND}, {"IntlRo", KEY_RO}, {"IntlYen", KEY_YEN}, {"KeyA", KEY_A},
    {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E}, {"KeyF", KEY_F}, {"KeyG", KEY_G},
    {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J}, {"KeyK", KEY_K}, {"KeyL", KEY_L}, {"KeyM", KEY_M},
    {"KeyN", KEY_N}, {"KeyO", KEY_O}, {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R}, {"KeyS", KEY_S},
    {"KeyT", KEY_T}, {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X}, {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z}, {"Minus", KEY_MINUS}, {"Period", KEY_DOT}, {"Quote", KEY_APOSTROPHE},
    {"Semicolon", KEY_SEMICOLON}, {"Slash", KEY_SLASH}, {"AltLeft", KEY_LEFTALT}, {"AltRight", KEY_RIGHTALT},
    {"Backspace", KEY_BACKSPACE}, {"CapsLock", KEY_CAPSLOCK}, {"ContextMenu", KEY_COMPOSE},
    {"ControlLeft", KEY_LEFTCTRL}, {"ControlRight", KEY_RIGHTCTRL}, {"Enter", KEY_ENTER},
    {"MetaLeft", KEY_LEFTMETA}, {"MetaRight", KEY_RIGHTMETA}, {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT}, {"Space", KEY_SPACE}, {"Tab", KEY_TAB}, {"Convert", KEY_HENKAN},
    {"KanaMode", KEY_KATAKANAHIRAGANA}, {"Lang1", KEY_HANGEUL}, {"Lang2", KEY_HANJA},
    {"Lang3", KEY_KATAKANA}, {"Lang4", KEY_HIRAGANA}, {"Lang5", KEY_ZENKAKUHANKAKU},
    {"NonConvert", KEY_MUHENKAN}, {"Delete", KEY_DELETE}, {"End", KEY_END}, {"Help", KEY_HELP},
    {"Home", KEY_HOME}, {"Insert", KEY_INSERT}, {"PageDown", KEY_PAGEDOWN}, {"PageUp", KEY_PAGEUP},
    {"ArrowDown", KEY_DOWN}, {"ArrowLeft", KEY_LEFT}, {"ArrowRight", KEY_RIGHT}, {"ArrowUp", KEY_UP},
    {"NumLock", KEY_NUMLOCK}, {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3}, {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7}, {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9}, {"NumpadAdd", KEY_KPPLUS},
    {"NumpadComma", KEY_KPCOMMA}, {"NumpadDecimal", KEY_KPDOT}, {"NumpadDivide", KEY_KPSLASH},
    {"NumpadEnter", KEY_KPENTER}, {"NumpadEqual", KEY_KPEQUAL}, {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadParenLeft", KEY_KPLEFTPAREN}, {"NumpadParenRight", KEY_KPRIGHTPAREN},
    {"NumpadSubtract", KEY_KPMINUS}, {"Escape", KEY_ESC}, {"PrintScreen", KEY_SYSRQ},
    {"ScrollLock", KEY_SCROLLLOCK}, {"Pause", KEY_PAUSE}, {"BrowserBack", KEY_BACK},
    {"BrowserFavorites", KEY_BOOKMARKS}, {"BrowserForward", KEY_FORWARD}, {"BrowserHome", KEY_HOMEPAGE},
    {"BrowserRefresh", KEY_REFRESH}, {"BrowserSearch", KEY_SEARCH}, {"BrowserStop", KEY_STOP},
    {"Eject", KEY_EJECTCD}, {"LaunchApp1", KEY_COMPUTER}, {"LaunchApp2", KEY_CALC},
    {"LaunchMail", KEY_MAIL}, {"MediaPlayPause", KEY_PLAYPAUSE}, {"MediaSelect", KEY_CONFIG},
    {"MediaStop", KEY_STOPCD}, {"MediaTrackNext", KEY_NEXTSONG}, {"MediaTrackPrevious", KEY_PREVIOUSSONG},
    {"Power", KEY_POWER}, {"Sleep", KEY_SLEEP}, {"AudioVolumeDown", KEY_VOLUMEDOWN},
    {"AudioVolumeMute", KEY_MUTE}, {"AudioVolumeUp", KEY_VOLUMEUP}, {"WakeUp", KEY_WAKEUP},
    {"Again", KEY_AGAIN}, {"Copy", KEY_COPY}, {"Cut", KEY_CUT}, {"Find", KEY_FIND}, {"Open", KEY_OPEN},
    {"Paste", KEY_PASTE}, {"Props", KEY_PROPS}, {"Undo", KEY_UNDO}, {"Hiragana", KEY_HIRAGANA},
    {"Katakana", KEY_KATAKANA}, {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4},
    {"F5", KEY_F5}, {"F6", KEY_F6}, {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10},
    {"F11", KEY_F11}, {"F12", KEY_F12}, {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15},
    {"F16", KEY_F16}, {"F17", KEY_F17}, {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20},
    {"F21", KEY_F21}, {"F22", KEY_F22}, {"F23", KEY_F23}, {"F24", KEY_F24},
    {"BrightnessDown", KEY_BRIGHTNESSDOWN}, {"BrightnessUp", KEY_BRIGHTNESSUP},
    {"DisplayToggleIntExt", KEY_SWITCHVIDEOMODE}, {"MailForward", KEY_FORWARDMAIL},
    {"MailReply", KEY_REPLY}, {"MailSend", KEY_SEND}, {"MediaFastForward", KEY_FASTFORWARD},
    {"MediaPause", KEY_PAUSECD}, {"MediaPlay", KEY_PLAYCD}, {"MediaRecord", KEY_RECORD},
    {"MediaRewind", KEY_REWIND}, {"ShowAllWindows", KEY_SCALE},
};

// X key codes are evdev codes shifted by 8: KEY_A is 30 in input-event-codes.h, so KeyA becomes X
// key code 38.
constexpr unsigned kEvdevOffset = 8;
// Only these four modifiers are compared between a press and a grab; lock bits and other modifier
// bits in the event state are masked off.
constexpr unsigned kChordMask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

// Turns the chord's flags into X modifier bits, e.g. ctrl and shift give ControlMask | ShiftMask.
unsigned chord_mask(const HotkeyChord& chord) {
    return (chord.ctrl ? ControlMask : 0) | (chord.alt ? Mod1Mask : 0) | (chord.shift ? ShiftMask : 0) |
           (chord.meta ? Mod4Mask : 0);
}

// The trap for X errors raised while grabbing. Xlib's error handler is process-wide; errors of
// other connections go on to the handler that was installed before.
struct ErrorTrap {
    // The state is static because XSetErrorHandler takes a plain function with no user data, so
    // two traps must never be alive at once: a second constructor would overwrite the display and
    // the saved handler.
    static inline Display* display = nullptr;
    static inline int first_error = 0;
    static inline XErrorHandler previous = nullptr;

    explicit ErrorTrap(Display* d) {
        display = d;
        first_error = 0;
        // The handler in place before is kept, both to be restored by the destructor and to
        // receive errors from other connections.
        previous = XSetErrorHandler(&ErrorTrap::handle);
    }
    ~ErrorTrap() {
        XSetErrorHandler(previous);
        display = nullptr;
    }
    // Waits for the server to process every request so far and returns the first error code.
    int sync() {
        // Grab requests are buffered and their errors come back later; syncing makes every error
        // of the requests so far reach handle before the code is read.
        XSync(display, False);
        return first_error;
    }
    static int handle(Display* d, XErrorEvent* event) {
        if (d != display) {
            return previous ? previous(d, event) : 0;
        }
        // Only the first error is kept; later ones from the same batch are swallowed.
        if (first_error == 0) {
            first_error = event->error_code;
        }
        return 0;
    }
};

} // namespace

// A linear search of the table by exact, case-sensitive name; an unknown name gives nullopt.
std::optional<unsigned> x_keycode_for_code(std::string_view code) {
    for (const auto& [name, evdev] : kEvdevCodes) {
        if (name == code) {
            return evdev + kEvdevOffset;
        }
    }
    return std::nullopt;
}

struct X11HotkeyGrabber::Impl {
    struct Grab {
        HotkeyChord chord;
        unsigned keycode;
        unsigned mask;
    };

    // A GLib source that dispatches the events of the X connection. Xlib may read events into
    // its queue during other calls (XSync), so the source also looks at the queue, not only at
    // the socket.
    struct XSource {
        // GSource must be the first member: g_source_new allocates sizeof(XSource) and the GSource
        // pointer it returns is cast back to XSource.
        GSource source;
        Impl* impl;
        gpointer fd_tag;
    };

    Display* display = nullptr;
    Window root = 0;
    XSource* source = nullptr;
    std::vector<Grab> grabs;
    // Key codes whose press was reported and not yet released, with the server time of the last
    // press or repeat. A press of a held key counts as a repeat only within kRepeatWindow of the
    // previous one, so a release that never arrived cannot silence the key for good.
    std::map<unsigned, Time> keys_down;
    // X server times are in milliseconds. With a press at 1000 and another at 2000, the second is
    // a repeat; a press at 3600 after that is new, since it comes 1600 after the last one
    // recorded.
    static constexpr Time kRepeatWindow = 1500;
    std::function<void(const HotkeyChord&)> handler;

    Impl() {
        display = XOpenDisplay(nullptr);
        if (!display) {
            return;
        }
        root = DefaultRootWindow(display);
        // Held keys then repeat as presses without releases in between, so a repeat can be told
        // from a new press.
        Bool supported = False;
        // If the server lacks detectable auto-repeat, held keys send release and press pairs; each
        // release clears keys_down, so every repeat counts as a new press.
        XkbSetDetectableAutoRepeat(display, True, &supported);
        // prepare asks for no timeout and is ready at once if Xlib already holds queued events;
        // check is also ready when the socket is readable; dispatch drains the queue and keeps the
        // source alive.
        static GSourceFuncs funcs = {
            [](GSource* s, gint* timeout) -> gboolean {
                *timeout = -1;
                return XPending(reinterpret_cast<XSource*>(s)->impl->display) > 0;
            },
            [](GSource* s) -> gboolean {
                auto* xs = reinterpret_cast<XSource*>(s);
                return (g_source_query_unix_fd(s, xs->fd_tag) & G_IO_IN) || XPending(xs->impl->display) > 0;
            },
            [](GSource* s, GSourceFunc, gpointer) -> gboolean {
                reinterpret_cast<XSource*>(s)->impl->drain();
                return G_SOURCE_CONTINUE;
            },
            nullptr, nullptr, nullptr};
        source = reinterpret_cast<XSource*>(g_source_new(&funcs, sizeof(XSource)));
        source->impl = this;
        source->fd_tag = g_source_add_unix_fd(&source->source, ConnectionNumber(display), G_IO_IN);
        // Attached to the default main context, so presses are only delivered while that context
        // is iterated.
        g_source_attach(&source->source, nullptr);
    }

    // The source goes first because its prepare and check call XPending on the display, which must
    // still be open.
    ~Impl() {
        if (source) {
            g_source_destroy(&source->source);
            g_source_unref(&source->source);
        }
        if (display) {
            ungrab_all();
            XCloseDisplay(display);
        }
    }

    // The modifier bit that NumLock sets on this server (Mod2 on most).
    unsigned num_lock_mask() {
        unsigned mask = 0;
        const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) {
            return Mod2Mask;
        }
        for (int modifier = 0; modifier < 8 && num_lock; ++modifier) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
                    mask = 1u << modifier;
                }
            }
        }
        XFreeModifiermap(map);
        return mask ? mask : Mod2Mask;
    }

    // X matches a grab against the exact modifier state, so Ctrl+A with Num Lock on (Control |
    // Mod2) needs its own grab; these four cover both locks on and off.
    std::array<unsigned, 4> lock_variants() {
        const unsigned num = num_lock_mask();
        return {0u, LockMask, num, LockMask | num};
    }

    HotkeyRegistration grab(const HotkeyChord& chord) {
        if (!display) {
            return HotkeyRegistration::Failed;
        }
        const auto keycode = x_keycode_for_code(chord.code);
        int min_keycode = 0;
        int max_keycode = 0;
        XDisplayKeycodes(display, &min_keycode, &max_keycode);
        // The server's key code range is checked too, since XGrabKey with a code outside it fails.
        if (!keycode || int(*keycode) < min_keycode || int(*keycode) > max_keycode) {
            return HotkeyRegistration::Failed;
        }
        const unsigned mask = chord_mask(chord);
        // A chord this process already grabbed is answered with HeldByAnotherApp, without any
        // request to the server.
        for (const auto& g : grabs) {
            if (g.keycode == *keycode && g.mask == mask) {
                return HotkeyRegistration::HeldByAnotherApp;
            }
        }
        const auto variants = lock_variants();
        int error = 0;
        {
            ErrorTrap trap(display);
            for (unsigned locks : variants) {
                XGrabKey(display, int(*keycode), mask | locks, root, True, GrabModeAsync, GrabModeAsync);
            }
            error = trap.sync();
        }
        if (error != 0) {
            // Leave nothing half-grabbed: release every variant this call may have taken.
            ErrorTrap trap(display);
            for (unsigned locks : variants) {
                XUngrabKey(display, int(*keycode), mask | locks, root);
            }
            trap.sync();
            // BadAccess is what the server returns when another client already grabs that key and
            // modifier combination.
            return error == BadAccess ? HotkeyRegistration::HeldByAnotherApp : HotkeyRegistration::Failed;
        }
        grabs.push_back({chord, *keycode, mask});
        return HotkeyRegistration::Registered;
    }

    // Every grab is released under all four lock variants, with errors absorbed by the trap, and
    // the held-key record is reset.
    void ungrab_all() {
        if (!display) {
            grabs.clear();
            return;
        }
        const auto variants = lock_variants();
        ErrorTrap trap(display);
        for (const auto& g : grabs) {
            for (unsigned locks : variants) {
                XUngrabKey(display, int(g.keycode), g.mask | locks, root);
            }
        }
        trap.sync();
        grabs.clear();
        keys_down.clear();
    }

    // Reads everything Xlib has queued, including events it pulled in during an XSync, not only
    // what is on the socket.
    void drain() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyRelease) {
                keys_down.erase(event.xkey.keycode);
            } else if (event.type == KeyPress) {
                on_press(event.xkey);
            }
        }
    }

    void on_press(const XKeyEvent& key) {
        const auto held = keys_down.find(key.keycode);
        // The held time is updated before the repeat check returns, so a long hold keeps extending
        // its window.
        const bool repeat = held != keys_down.end() && key.time - held->second < kRepeatWindow;
        keys_down[key.keycode] = key.time;
        if (repeat) {
            return;
        }
        // Lock and other bits are masked off, so a press with Num Lock on still matches the grab
        // made for the bare chord.
        const unsigned mask = key.state & kChordMask;
        for (const auto& g : grabs) {
            if (g.keycode == key.keycode && g.mask == mask) {
                if (handler) {
                    // The handler and the chord are copied first because the handler may replace
                    // the handler or call unregister_all, which clears grabs while g still refers
                    // into it.
                    auto call = handler;
                    auto chord = g.chord;
                    call(chord);
                }
                return;
            }
        }
    }
};

// Impl's constructor can leave the display null; nothing throws, and connected() reports it.
X11HotkeyGrabber::X11HotkeyGrabber() : impl_(std::make_unique<Impl>()) {}

X11HotkeyGrabber::~X11HotkeyGrabber() = default;

void X11HotkeyGrabber::set_press_handler(std::function<void(const HotkeyChord&)> handler) {
    impl_->handler = std::move(handler);
}

HotkeyRegistration X11HotkeyGrabber::register_hotkey(const HotkeyChord& chord) {
    return impl_->grab(chord);
}

void X11HotkeyGrabber::unregister_all() {
    impl_->ungrab_all();
}

bool X11HotkeyGrabber::connected() const {
    return impl_->display != nullptr;
}

} // namespace qvn::linux_desktop
