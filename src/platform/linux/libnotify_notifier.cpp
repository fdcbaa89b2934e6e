/*
 * Shows desktop notifications through libnotify and routes their button, click and close signals
 * back to per-notification handlers. show starts libnotify on first use and builds the body, with
 * the detail on its own line and escaped when the server reads markup. It then attaches the
 * actions and a "closed" handler and records the notification in Impl::shown, keyed by its
 * NotifyNotification pointer. Signal callbacks reach Impl only through a Link holding a weak
 * reference to Impl::self, so a callback that fires after the notifier is destroyed finds it
 * expired and does nothing. close only asks the server to close; the entry leaves shown when
 * "closed" comes back.
 */
#include "platform/linux/libnotify_notifier.h"

#include <algorithm>
#include <utility>

#include <libnotify/notify.h>

namespace qvn::linux_desktop {
namespace {

// on_action compares the action name against this: a match runs on_button, and any other action
// runs on_click.
constexpr const char* kButtonAction = "qvn:act";
constexpr const char* kClickAction = "default";

// Asks the server for its capabilities on every call and reports whether "body-markup" is among
// them; the list and its strings are freed here.
bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next) {
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) {
            markup = true;
        }
    }
    g_list_free_full(caps, g_free);
    return markup;
}

// Escapes markup characters, so for example "a<b" becomes "a&lt;b". The GLib result is copied into
// a std::string and then freed.
std::string escaped(const std::string& text) {
    gchar* out = g_markup_escape_text(text.c_str(), gssize(text.size()));
    std::string result = out;
    g_free(out);
    return result;
}

} // namespace

// Owns the map of shown notifications; callbacks find it through Link, and the notifier finds it
// through impl_.
struct LibnotifyNotifier::Impl {
    struct Shown {
        NotifyNotification* notification;
        NotificationHandlers handlers;
    };

    // Passed to notify_init on first use and set as each notification's app name.
    std::string app_name;
    std::string desktop_entry;
    // Notifications on screen, by the object that libnotify reports back.
    std::map<NotifyNotification*, Shown> shown;
    // A heap cell holding this Impl's address. Every Link's weak_ptr expires when Impl, and with
    // it this shared_ptr, is destroyed.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

    // One per action or signal connection, each freed by the destroy notify given with that
    // connection.
    struct Link {
        std::weak_ptr<Impl*> self;
    };

    // Both actions share this callback. A notification no longer in shown is ignored. The handler
    // is copied out first, so it stays alive even if running it changes shown.
    static void on_action(NotifyNotification* n, char* action, gpointer data) {
        auto self = static_cast<Link*>(data)->self.lock();
        if (!self) {
            return;
        }
        auto& impl = **self;
        auto it = impl.shown.find(n);
        if (it == impl.shown.end()) {
            return;
        }
        auto handler = g_strcmp0(action, kButtonAction) == 0 ? it->second.handlers.on_button
                                                             : it->second.handlers.on_click;
        if (handler) {
            handler();
        }
    }

    // Drops the entry and the reference show kept to hold the object alive. A second "closed" for
    // the same object finds nothing and does nothing.
    static void on_closed(NotifyNotification* n, gpointer data) {
        auto self = static_cast<Link*>(data)->self.lock();
        if (!self) {
            return;
        }
        auto& impl = **self;
        auto it = impl.shown.find(n);
        if (it != impl.shown.end()) {
            impl.shown.erase(it);
            g_object_unref(n);
        }
    }
};

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, std::string desktop_entry)
    : impl_(std::make_unique<Impl>()) {
    impl_->app_name = std::move(app_name);
    impl_->desktop_entry = std::move(desktop_entry);
}

// on_closed is disconnected before each reference is dropped, so a "closed" emitted during
// teardown cannot reach this Impl.
LibnotifyNotifier::~LibnotifyNotifier() {
    for (auto& [n, shown] : impl_->shown) {
        g_signal_handlers_disconnect_matched(n, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&Impl::on_closed), nullptr);
        notify_notification_clear_actions(n);
        g_object_unref(n);
    }
    impl_->shown.clear();
}

std::optional<NotificationId> LibnotifyNotifier::show(const Notification& notification,
                                                      NotificationHandlers handlers) {
    // If libnotify cannot be started, nothing is shown and the caller gets nullopt.
    if (!notify_is_initted() && !notify_init(impl_->app_name.c_str())) {
        return std::nullopt;
    }
    std::string body = notification.body;
    if (notification.detail) {
        body += "\n" + *notification.detail;
    }
    // Only the body is escaped; the summary is passed as is.
    const bool markup = server_reads_markup();
    std::string summary = notification.summary;
    if (markup) {
        body = escaped(body);
    }
    NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(n, impl_->app_name.c_str());
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(impl_->desktop_entry.c_str()));
    notify_notification_set_timeout(n, notification.duration == NotificationDuration::Long
                                           ? kLongTimeoutMs
                                           : kShortTimeoutMs);
    // Each connection gets its own Link, because each connection frees its data separately.
    auto link = [this] { return new Impl::Link{impl_->self}; };
    auto free_link = [](gpointer data) { delete static_cast<Impl::Link*>(data); };
    // The button appears only when both its text and its handler exist.
    if (notification.button && handlers.on_button) {
        notify_notification_add_action(n, kButtonAction, notification.button->c_str(), &Impl::on_action,
                                       link(), free_link);
    }
    if (handlers.on_click) {
        const char* label = notification.button ? notification.button->c_str() : "Open";
        notify_notification_add_action(n, kClickAction, label, &Impl::on_action, link(), free_link);
    }
    // The "closed" connection also owns a Link; its closure destroy notify frees it.
    g_signal_connect_data(n, "closed", G_CALLBACK(&Impl::on_closed), link(),
                          [](gpointer data, GClosure*) { delete static_cast<Impl::Link*>(data); },
                          GConnectFlags(0));
    GError* error = nullptr;
    // On failure the only reference is dropped, which also releases the actions and the connection
    // along with their Links.
    if (!notify_notification_show(n, &error)) {
        g_clear_error(&error);
        g_object_unref(n);
        return std::nullopt;
    }
    gint id = 0;
    // The id the server assigned is read back after show. It becomes the caller's NotificationId,
    // and close matches against it later.
    g_object_get(n, "id", &id, nullptr);
    impl_->shown[n] = Impl::Shown{n, std::move(handlers)};
    return NotificationId(id);
}

// Linear search by server id, reading each id from its object; an unknown id does nothing.
void LibnotifyNotifier::close(NotificationId id) {
    for (auto& [n, shown] : impl_->shown) {
        gint shown_id = 0;
        g_object_get(n, "id", &shown_id, nullptr);
        if (NotificationId(shown_id) == id) {
            notify_notification_close(n, nullptr);
            return;
        }
    }
}

} // namespace qvn::linux_desktop
