#pragma once
// A notification server in memory: records every notification with its handlers; tests press
// its button or click its body. Thread-safe.
#include <mutex>
#include <vector>

#include "platform/notifier.h"

namespace qvn::fakes {

class FakeNotifier final : public Notifier {
public:
    struct Shown {
        NotificationId id;
        Notification notification;
        bool has_button_handler;
        bool has_click_handler;
        bool closed = false;
    };

    // Set to make show fail (no server).
    bool unavailable = false;

    std::optional<NotificationId> show(const Notification& notification, NotificationHandlers handlers) override {
        std::lock_guard lock(mu_);
        if (unavailable) {
            return std::nullopt;
        }
        const NotificationId id = NotificationId(shown_.size() + 1);
        shown_.push_back({id, notification, bool(handlers.on_button), bool(handlers.on_click)});
        handlers_.push_back(std::move(handlers));
        return id;
    }
    void close(NotificationId id) override {
        std::lock_guard lock(mu_);
        if (id >= 1 && id <= shown_.size()) {
            shown_[id - 1].closed = true;
        }
    }

    std::vector<Shown> shown() const { std::lock_guard lock(mu_); return shown_; }
    std::size_t count() const { std::lock_guard lock(mu_); return shown_.size(); }
    // The bodies shown so far, in order.
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& s : shown_) out.push_back(s.notification.body);
        return out;
    }

    // The user's actions on the notification at `index` (0 = first shown). False when that
    // notification has no such handler.
    bool press_button(std::size_t index) { return run(index, true); }
    bool click(std::size_t index) { return run(index, false); }

private:
    bool run(std::size_t index, bool button) {
        std::function<void()> h;
        {
            std::lock_guard lock(mu_);
            if (index >= handlers_.size()) return false;
            h = button ? handlers_[index].on_button : handlers_[index].on_click;
        }
        if (!h) return false;
        h();
        return true;
    }

    mutable std::mutex mu_;
    std::vector<Shown> shown_;
    std::vector<NotificationHandlers> handlers_;
};

} // namespace qvn::fakes
