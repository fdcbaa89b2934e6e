#pragma once
// System-wide hotkeys as the core sees it: a combination of modifiers and one key, the key
// named as in the W3C UI Events `code` naming ("Enter", "KeyM", "F5"), so that a binding does
// not depend on the keyboard layout. The X11 backend lives in platform/linux/x11_hotkeys.*,
// the test backend in tests/fakes/fake_hotkeys.h.
//
// Threads: every member is called on the main thread, and the press handler runs on it.
#include <functional>
#include <string>

namespace qvn {

struct HotkeyChord {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;  // the Win / Super key
    std::string code;

    bool operator==(const HotkeyChord&) const = default;
};

enum class HotkeyRegistration {
    Registered,
    HeldByAnotherApp,  // another program already grabbed this combination
    Failed,            // the key has no equivalent here, or the system refused it otherwise
};

class HotkeyGrabber {
public:
    virtual ~HotkeyGrabber() = default;

    // The handler of every press of a registered combination. It sees the key going down
    // once; a held key's repeats and its release are not reported.
    virtual void set_press_handler(std::function<void(const HotkeyChord&)> handler) = 0;
    // Registers one combination system-wide. Registering a combination that this grabber
    // already holds is refused as held.
    virtual HotkeyRegistration register_hotkey(const HotkeyChord& chord) = 0;
    // Releases every combination this grabber holds.
    virtual void unregister_all() = 0;
};

} // namespace qvn
