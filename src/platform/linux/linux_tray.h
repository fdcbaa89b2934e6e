#pragma once
// The tray icon on a Linux desktop: a StatusNotifierItem on the session bus (icon pixels,
// tooltip, Activate = left click) with its menu exported by libdbusmenu-glib, registered with
// the StatusNotifierWatcher. While no watcher runs (or it refuses the item) a GtkStatusIcon
// stands in; it is embedded whenever an XEmbed tray appears. A desktop with no tray at all is
// not an error. When a watcher appears or goes away later, the icon moves between the two.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/tray.h"

namespace qvn::linux_desktop {

class LinuxTray final : public Tray {
public:
    LinuxTray();
    ~LinuxTray() override;
    LinuxTray(const LinuxTray&) = delete;
    LinuxTray& operator=(const LinuxTray&) = delete;

    std::optional<std::string> create(const std::string& id, const std::optional<RgbaImage>& image,
                                      const TrayMenu& menu, TrayHandlers handlers) override;
    bool exists(const std::string& id) const override;
    void set_image(const std::string& id, const RgbaImage& image) override;
    void set_tooltip(const std::string& id, const std::string& text) override;
    std::optional<std::string> set_menu(const std::string& id, const TrayMenu& menu) override;
    void remove(const std::string& id) override;

    enum class Host {
        None,             // no icon, or the watcher has not answered yet
        StatusNotifier,   // registered with a StatusNotifierWatcher
        StatusIcon,       // the GtkStatusIcon fall-back
    };
    Host host() const;
    // The bus name of the StatusNotifierItem, empty without a session bus.
    std::string bus_name() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qvn::linux_desktop
