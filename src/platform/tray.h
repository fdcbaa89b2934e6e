#pragma once
// The tray icon as the core sees it: one icon with an image, a tooltip and a context menu; a
// left click ("activate") and the menu's items call back into the core. No GTK or D-Bus type
// appears here. The Linux backend (a StatusNotifierItem with a D-Bus menu, else a
// GtkStatusIcon) lives in platform/linux/tray_icon.*, the recording test backend in
// tests/fakes/fake_tray.h.
//
// Threads: every member is called on the main thread, and the handlers run on it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvn {

// An 8-bit RGBA picture, rows top to bottom, no padding: width * height * 4 bytes.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const RgbaImage&) const = default;
};

// One entry of the context menu.
struct TrayMenuItem {
    enum class Kind { Item, Check, Separator, Submenu };

    Kind kind = Kind::Item;
    // Reported to the menu handler when the item is chosen; empty for separators and submenus.
    std::string id;
    std::string text;
    bool enabled = true;
    // Check items only: the tick.
    bool checked = false;
    // Submenus only.
    std::vector<TrayMenuItem> children;

    bool operator==(const TrayMenuItem&) const = default;
};

using TrayMenu = std::vector<TrayMenuItem>;

struct TrayHandlers {
    // A left click on the icon.
    std::function<void()> on_activate;
    // A menu item was chosen. Never called while a menu is being set.
    std::function<void(const std::string& id)> on_menu_item;
};

class Tray {
public:
    virtual ~Tray() = default;

    // Creates the one tray icon. The image is optional (none: an empty icon); the icon starts
    // without a tooltip. Returns an error text when the icon cannot be created. A desktop
    // without any tray host is not an error: the icon then waits for one.
    virtual std::optional<std::string> create(const std::string& id,
                                              const std::optional<RgbaImage>& image,
                                              const TrayMenu& menu, TrayHandlers handlers) = 0;
    // Whether an icon with this id exists. The setters below do nothing when none exists.
    virtual bool exists(const std::string& id) const = 0;
    virtual void set_image(const std::string& id, const RgbaImage& image) = 0;
    virtual void set_tooltip(const std::string& id, const std::string& text) = 0;
    // Replaces the whole menu. Returns an error text when the new menu cannot be built; the old
    // menu then stays.
    virtual std::optional<std::string> set_menu(const std::string& id, const TrayMenu& menu) = 0;
    // Removes the icon (at exit).
    virtual void remove(const std::string& id) = 0;
};

} // namespace qvn
