#pragma once
// Desktop notifications as the core sees it. The texts are plain: a backend whose server reads
// markup escapes them itself. The libnotify backend lives in platform/linux/libnotify_notifier.*,
// the recording test backend in tests/fakes/fake_notifier.h.
//
// Threads: every member is called on the main thread, and the handlers run on it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qvn {

enum class NotificationDuration {
    Short,  // a few seconds
    Long,   // stays longer: it carries a button or a third line worth reading
};

struct Notification {
    std::string summary;  // the first line (title)
    std::string body;     // the second line
    std::optional<std::string> detail;  // an optional third line
    NotificationDuration duration = NotificationDuration::Short;
    // The label of one action button, or none.
    std::optional<std::string> button;

    bool operator==(const Notification&) const = default;
};

struct NotificationHandlers {
    // The button was pressed.
    std::function<void()> on_button;
    // The notification's body was clicked. When empty, a click only dismisses it.
    std::function<void()> on_click;
};

using NotificationId = std::uint32_t;

class Notifier {
public:
    virtual ~Notifier() = default;

    // Shows the notification; none when no notification server took it.
    virtual std::optional<NotificationId> show(const Notification& notification,
                                               NotificationHandlers handlers) = 0;
    // Withdraws a notification that is still shown; unknown ids are ignored.
    virtual void close(NotificationId id) = 0;
};

} // namespace qvn
