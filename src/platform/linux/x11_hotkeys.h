#pragma once
// System-wide hotkeys on X11: each combination is grabbed on the root window (XGrabKey) once per
// NumLock/CapsLock state, so the locks do not stop it. Ctrl, Alt, Shift and Win map to Control,
// Mod1, Shift and Mod4. Keys are named by their `code` and mapped to evdev key codes (+8, the
// X key code on servers with evdev key codes), so a binding does not depend on the layout. A grab
// that another client holds fails with BadAccess, which is trapped (error handler + XSync) and
// reported as held. The grabber has its own X connection, read from the GLib main loop.
#include <memory>
#include <optional>
#include <string_view>

#include "platform/hotkeys.h"

namespace qvn::linux_desktop {

// The X key code of a `code` key name, or none when the key has no evdev equivalent here.
std::optional<unsigned> x_keycode_for_code(std::string_view code);

class X11HotkeyGrabber final : public HotkeyGrabber {
public:
    // Opens its own connection to the display named by DISPLAY; without one, every registration
    // fails.
    X11HotkeyGrabber();
    ~X11HotkeyGrabber() override;
    X11HotkeyGrabber(const X11HotkeyGrabber&) = delete;
    X11HotkeyGrabber& operator=(const X11HotkeyGrabber&) = delete;

    void set_press_handler(std::function<void(const HotkeyChord&)> handler) override;
    HotkeyRegistration register_hotkey(const HotkeyChord& chord) override;
    void unregister_all() override;

    bool connected() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qvn::linux_desktop
