#pragma once
// Notifications through libnotify (org.freedesktop.Notifications). The button is the action
// "qvn:act"; a click on the body is the action "default". The texts are escaped as markup when
// the server reads markup in the body. Each shown notification is kept alive until the server
// reports it closed, so its actions reach the handlers.
#include <map>
#include <memory>
#include <string>

#include "platform/notifier.h"

namespace qvn::linux_desktop {

class LibnotifyNotifier final : public Notifier {
public:
    // `app_name` is the sender's name that servers show; `desktop_entry` names the program's
    // .desktop file (without ".desktop").
    LibnotifyNotifier(std::string app_name, std::string desktop_entry);
    ~LibnotifyNotifier() override;
    LibnotifyNotifier(const LibnotifyNotifier&) = delete;
    LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

    std::optional<NotificationId> show(const Notification& notification, NotificationHandlers handlers) override;
    void close(NotificationId id) override;

    // How long a notification stays, in milliseconds.
    static constexpr int kShortTimeoutMs = 7000;
    static constexpr int kLongTimeoutMs = 25000;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qvn::linux_desktop
