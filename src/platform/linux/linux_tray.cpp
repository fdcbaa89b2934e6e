/*
 * Puts the program's icon in the system tray: as a StatusNotifierItem on the session bus with its
 * menu exported through libdbusmenu, or through a GtkStatusIcon when no watcher takes the item.
 * create stores the image, menu and handlers in Impl, exports the item object, tries to own a
 * well-known bus name and watches for the StatusNotifierWatcher. When the watcher appears, the
 * item waits until its own menu answers on the bus and then registers; the reply decides whether
 * the fall-back icon hides or shows. Clicks and menu choices from either path are deferred to the
 * main loop and reach the handlers only if the tray still exists then. set_image, set_tooltip and
 * set_menu update both paths, and remove or destruction tears everything down.
 */
#include "platform/linux/linux_tray.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

namespace qvn::linux_desktop {
namespace {

// Object paths and names of the StatusNotifierItem protocol. The Menu property points hosts at
// kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How long the item waits for its menu to answer on the bus before it registers without it, and
// how often it asks meanwhile.
constexpr gint64 kMenuWaitLimitUs = 2'000'000;
constexpr guint kMenuAskEveryMs = 10;

// Introspection data for the item. start_item exports its first interface, and on_get_property
// answers every property listed here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Numbers the items within this process, so two trays in one process ask for different well-known
// names.
std::atomic<int> g_item_counter{0};

// The StatusNotifierItem pixmap format: ARGB32 in network byte order.
GVariant* pixmaps_variant(const std::optional<RgbaImage>& image) {
    // The result is an empty array when there is no image or the pixel count does not match width
    // × height × 4; a 2×1 image, for example, needs 8 bytes.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (image && image->width > 0 && image->height > 0 &&
        image->pixels.size() == std::size_t(image->width) * image->height * 4) {
        std::vector<std::uint8_t> argb(image->pixels.size());
        // Each RGBA pixel is rotated to ARGB. For example, bytes (10,20,30,255) become
        // (255,10,20,30).
        for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
            argb[i] = image->pixels[i + 3];
            argb[i + 1] = image->pixels[i];
            argb[i + 2] = image->pixels[i + 1];
            argb[i + 3] = image->pixels[i + 2];
        }
        // The bytes are copied into the variant, so argb may go out of scope afterwards.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        // @ay takes the already built byte variant, and the builder consumes its floating
        // reference.
        g_variant_builder_add(&builder, "(ii@ay)", gint32(image->width), gint32(image->height), bytes);
    }
    return g_variant_builder_end(&builder);
}

// Wraps RGBA pixels (8 bits per channel, with alpha, rowstride width × 4) for the GtkStatusIcon.
// Returns null for an empty or mismatched image.
GdkPixbuf* pixbuf_from(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t(image.width) * image.height * 4) {
        return nullptr;
    }
    // The pixbuf takes its own reference to these bytes, so the unref below drops only ours.
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                  int(image.height), int(image.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// D-Bus menu labels treat "_" as a mnemonic marker; a literal one is doubled.
std::string dbusmenu_label(const std::string& text) {
    // Example: "Save_as" becomes "Save__as", which the host shows as "Save_as".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') {
            out += '_';
        }
    }
    return out;
}

} // namespace

// Shared by both tray paths: create and the setters write the image, tooltip, menu and handlers,
// and the D-Bus and GTK callbacks read them.
struct LinuxTray::Impl {
    std::string id;
    // True from create until tear_down. Deferred handlers and watcher callbacks check it, so
    // nothing reaches the handlers after remove.
    bool created = false;
    std::optional<RgbaImage> image;
    std::string tooltip;
    TrayMenu menu;
    TrayHandlers handlers;
    // Deferred callbacks hold a weak reference, so none runs after the tray is gone.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

    // StatusNotifierItem.
    GDBusConnection* bus = nullptr;
    // Parsed kItemXml. tear_down frees it only after the object built on it has been unregistered.
    GDBusNodeInfo* node_info = nullptr;
    // Zero when the export failed or after tear_down; emit_item_signal then sends nothing.
    guint object_id = 0;
    guint watch_id = 0;
    std::string bus_name;
    // True only when RequestName made us primary owner. Only then does tear_down release the name;
    // otherwise bus_name holds the connection's unique name.
    bool owns_name = false;
    DbusmenuServer* menu_server = nullptr;
    // D-Bus menu item ids by item, kept across rebuilds: a host that clicks an item of the menu it
    // shows just as the menu is rebuilt still names that item.
    std::map<std::string, int> menu_ids;
    // Starts at 1 because the root item takes id 0.
    int next_menu_id = 1;
    std::string watcher_owner;  // unique name of the watcher we registered with (or are asking)
    bool registered = false;
    // The wait for the menu before a registration: a newer watcher starts a new one.
    unsigned menu_wait = 0;
    // tear_down cancels it, so the pending menu probe and registration callbacks see
    // G_IO_ERROR_CANCELLED and stop.
    GCancellable* cancellable = nullptr;

    // GtkStatusIcon fall-back.
    GtkStatusIcon* status_icon = nullptr;
    // An owned reference, sunk in publish_gtk_menu, that popup-menu shows.
    GtkWidget* gtk_menu = nullptr;

    // tear_down can run twice, after remove and again here: each part is reset as it is released,
    // so the second pass does nothing more.
    ~Impl() { tear_down(); }

    // Runs `fn` from the main loop later, unless the tray is gone by then. Callbacks leave the
    // signal emission first, so a handler may replace the menu that emitted it.
    void defer(std::function<void(Impl&)> fn) {
        // Holds only a weak reference, so a job queued before the tray is destroyed finds it
        // expired.
        struct Job {
            std::weak_ptr<Impl*> self;
            std::function<void(Impl&)> fn;
        };
        // The destroy notify frees the Job after the one-shot idle callback, whether or not the
        // function ran.
        auto* job = new Job{self, std::move(fn)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                if (auto self = job->self.lock()) {
                    job->fn(**self);
                }
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<Job*>(data); });
    }

    // The click reaches the handler only from the main loop, outside the D-Bus or GTK callback,
    // and only if the tray is still created at that moment.
    void activate() {
        defer([](Impl& impl) {
            if (impl.created && impl.handlers.on_activate) {
                // Copied before the call, so a handler that replaces the handlers keeps running on
                // a live function.
                auto handler = impl.handlers.on_activate;
                handler();
            }
        });
    }

    // Same deferral as activate, with the chosen item's id moved into the job.
    void menu_item_chosen(std::string item_id) {
        defer([item_id = std::move(item_id)](Impl& impl) {
            if (impl.created && impl.handlers.on_menu_item) {
                auto handler = impl.handlers.on_menu_item;
                handler(item_id);
            }
        });
    }

    // ---- StatusNotifierItem -------------------------------------------------------------

    void start_item() {
        // Each failed step returns early and leaves the item unexported; tear_down handles any mix
        // of set and unset members. With no bus at all, watcher_present reports false and create
        // shows the fall-back.
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return;
        }
        node_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        // this is the user data, so every method and property call reaches this Impl directly;
        // tear_down unregisters the object before Impl is freed.
        static const GDBusInterfaceVTable vtable = {&Impl::on_method_call, &Impl::on_get_property, nullptr, {}};
        object_id = g_dbus_connection_register_object(bus, kItemPath, node_info->interfaces[0], &vtable, this,
                                                      nullptr, &error);
        if (!object_id) {
            g_clear_error(&error);
            return;
        }
        menu_server = dbusmenu_server_new(kMenuPath);
        // Example: the first item of process 4242 asks for org.kde.StatusNotifierItem-4242-1.
        bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++g_item_counter);
        // Synchronous, so bus_name is settled before any watcher callback from the main loop reads
        // it. Because of the flag, the name is either ours at once or not at all.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            owns_name = result == 1; // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        }
        g_clear_error(&error);
        if (!owns_name) {
            // Without the well-known name, the item registers under the connection's unique name
            // instead.
            bus_name = g_dbus_connection_get_unique_name(bus);
        }
        cancellable = g_cancellable_new();
        // GDBus calls on_watcher_appeared or on_watcher_vanished from the main loop once the
        // name's first state is known, and again on every change.
        watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Impl::on_watcher_appeared, &Impl::on_watcher_vanished,
                                                  this, nullptr);
    }

    // Used by create to decide whether the fall-back shows at once. Any failed call counts as
    // absent.
    bool watcher_present() {
        if (!bus) {
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (!reply) {
            return false;
        }
        gboolean has_owner = FALSE;
        g_variant_get(reply, "(b)", &has_owner);
        g_variant_unref(reply);
        return has_owner;
    }

    // A host may ask for the menu the moment the item registers, but the menu server exports its
    // object only once its own asynchronous look-up of the bus has come back (on a busy machine,
    // after the watcher answered). So the item registers once the menu answers on the bus, asked
    // of ourselves, or after kMenuWaitLimitUs without it: an icon without a menu still shows.
    void register_with_watcher(const std::string& owner) {
        // The same owner reported again keeps the current registration. A new owner clears
        // registered and advances menu_wait, so replies from the previous wait are ignored.
        if (owner == watcher_owner) {
            return;
        }
        watcher_owner = owner;
        registered = false;
        ask_menu_ready(MenuWait{self, ++menu_wait, g_get_monotonic_time()});
    }

    // One probe of the menu: the wait it belongs to, and when that wait began in monotonic
    // microseconds, so every retry shares one deadline.
    struct MenuWait {
        std::weak_ptr<Impl*> self;
        unsigned wait;
        gint64 since;
    };

    // With no menu server there is nothing to wait for. Otherwise Properties.Get of the dbusmenu
    // Version goes to our own unique name, and any reply means the menu object is exported.
    void ask_menu_ready(MenuWait wait) {
        if (!menu_server) {
            send_registration();
            return;
        }
        g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), kMenuPath,
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &Impl::on_menu_answer,
                               new MenuWait(std::move(wait)));
    }

    // Owns the MenuWait, which it either frees or hands to the retry timer. Example: a failed
    // probe at 1.5 s is retried 10 ms later; once 2 s have passed without a reply, the item
    // registers without its menu.
    static void on_menu_answer(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<MenuWait> wait(static_cast<MenuWait*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Only tear_down cancels, and a cancelled probe ends this wait without touching the Impl.
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        if (reply) {
            g_variant_unref(reply);
        }
        auto self = wait->self.lock();
        if (!self || cancelled) {
            return;
        }
        Impl& impl = **self;
        if (wait->wait != impl.menu_wait || impl.watcher_owner.empty()) {
            return; // a newer watcher, or none any more
        }
        if (reply || g_get_monotonic_time() - wait->since >= kMenuWaitLimitUs) {
            impl.send_registration();
            return;
        }
        // The timer owns the MenuWait and checks again that the wait is still current before it
        // asks.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kMenuAskEveryMs,
            [](gpointer data) -> gboolean {
                auto* wait = static_cast<MenuWait*>(data);
                if (auto self = wait->self.lock()) {
                    Impl& impl = **self;
                    if (wait->wait == impl.menu_wait && !impl.watcher_owner.empty()) {
                        impl.ask_menu_ready(*wait);
                    }
                }
                return G_SOURCE_REMOVE;
            },
            wait.release(), [](gpointer data) { delete static_cast<MenuWait*>(data); });
    }

    // Addressed to the watcher's unique owner name, so the call reaches the watcher this wait
    // began for. The reply arrives in on_registered.
    void send_registration() {
        g_dbus_connection_call(bus, watcher_owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               cancellable, &Impl::on_registered, new std::weak_ptr<Impl*>(self));
    }

    // Success hides the fall-back and any other error shows it. A cancelled call, or a tray
    // already destroyed, changes nothing.
    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Impl*>> weak(static_cast<std::weak_ptr<Impl*>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto self = weak->lock();
        if (!self || (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
            g_clear_error(&error);
            if (reply) {
                g_variant_unref(reply);
            }
            return;
        }
        Impl& impl = **self;
        if (reply) {
            g_variant_unref(reply);
            impl.registered = true;
            impl.hide_status_icon();
        } else {
            // The watcher would not take the item: stay visible through the fall-back.
            impl.registered = false;
            impl.show_status_icon();
        }
        g_clear_error(&error);
    }

    // Registers only while the tray is created; a report before create is ignored.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto& impl = *static_cast<Impl*>(data);
        if (impl.created) {
            impl.register_with_watcher(owner);
        }
    }

    // Without a watcher the item cannot show, so the fall-back takes over while the tray exists.
    // Because watcher_owner is cleared, a later appearance registers again.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto& impl = *static_cast<Impl*>(data);
        impl.watcher_owner.clear();
        impl.registered = false;
        if (impl.created) {
            impl.show_status_icon();
        }
    }

    // Every call gets an empty reply at once; Activate only queues the click through activate.
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto& impl = *static_cast<Impl*>(data);
        if (g_strcmp0(method, "Activate") == 0) {
            impl.activate();
        }
        // ContextMenu, SecondaryActivate and Scroll: the menu is served over D-Bus; nothing else.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Reads the current Impl on every call. IconPixmap is rebuilt from image on each read, which
    // is why set_image only has to emit NewIcon. Unused icons are empty names or empty pixmap
    // arrays.
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError** error, gpointer data) {
        auto& impl = *static_cast<Impl*>(data);
        const std::string property = name;
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(impl.id.c_str());
        if (property == "Title") return g_variant_new_string("QVN");
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "IconPixmap") return pixmaps_variant(impl.image);
        if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return pixmaps_variant(std::nullopt);
        if (property == "IconThemePath" || property == "IconName" || property == "OverlayIconName" ||
            property == "AttentionIconName" || property == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (property == "ToolTip") {
            // The tooltip text fills the title field of (icon name, pixmaps, title, description);
            // the other fields are empty.
            return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(std::nullopt), impl.tooltip.c_str(), "");
        }
        if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (property == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return nullptr;
    }

    // Hosts re-read the changed property after the signal; without an exported object, nothing is
    // sent.
    void emit_item_signal(const char* signal) {
        if (bus && object_id) {
            g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
        }
    }

    // Builds one level of the D-Bus menu. Disabled items get no handler: nothing chooses them.
    // `place` names the level, so that items without an id of their own (separators, submenus)
    // keep theirs too; a key met twice in one menu gets a fresh id.
    void fill_dbusmenu(DbusmenuMenuitem* parent, const TrayMenu& items, const std::string& place,
                       std::set<std::string>& used) {
        // Example: at the top level a separator at index 2 gets the key "/separator 2". A submenu
        // "More" gets "/submenu More", and a separator first among its children gets "/submenu
        // More/separator 0".
        for (std::size_t i = 0; i < items.size(); ++i) {
            const TrayMenuItem& item = items[i];
            std::string key = item.id;
            if (item.kind == TrayMenuItem::Kind::Separator) key = place + "/separator " + std::to_string(i);
            if (item.kind == TrayMenuItem::Kind::Submenu) key = place + "/submenu " + item.text;
            DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(menu_id(key, used));
            if (item.kind == TrayMenuItem::Kind::Separator) {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            } else {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(item.text).c_str());
                dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
                if (item.kind == TrayMenuItem::Kind::Check) {
                    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
                    dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                       item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                                    : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
                }
                if (item.kind == TrayMenuItem::Kind::Submenu) {
                    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
                    fill_dbusmenu(mi, item.children, key, used);
                } else if (item.enabled) {
                    // Only enabled leaf items are connected; a submenu never reports a choice.
                    connect_item(mi, "item-activated", item.id);
                }
            }
            // The parent takes its own reference, so ours is dropped right after.
            dbusmenu_menuitem_child_append(parent, mi);
            g_object_unref(mi);
        }
    }

    // Example: the first publish gives "quit" id 1, and later publishes reuse 1. An empty key, or
    // a second "quit" in the same menu, takes a fresh number each time that is never remembered.
    int menu_id(const std::string& key, std::set<std::string>& used) {
        if (key.empty() || !used.insert(key).second) return next_menu_id++;
        auto [it, added] = menu_ids.try_emplace(key, next_menu_id);
        if (added) ++next_menu_id;
        return it->second;
    }

    // Owned by one signal connection and freed by its destroy notify.
    struct ItemData {
        std::weak_ptr<Impl*> self;
        std::string id;
    };

    static void chosen(ItemData* item) {
        if (auto self = item->self.lock()) {
            (*self)->menu_item_chosen(item->id);
        }
    }

    // D-Bus menu items report "item-activated" (item, timestamp); GTK items "activate" (item).
    void connect_item(gpointer instance, const char* signal, const std::string& item_id) {
        // The callback's parameters match the signal's; the unary + turns each capture-less lambda
        // into a plain function pointer.
        GCallback callback =
            g_str_equal(signal, "activate")
                ? G_CALLBACK(+[](gpointer, gpointer data) { chosen(static_cast<ItemData*>(data)); })
                : G_CALLBACK(+[](gpointer, guint, gpointer data) { chosen(static_cast<ItemData*>(data)); });
        // When the menu item or widget is destroyed, the connection goes and the destroy notify
        // frees its ItemData.
        g_signal_connect_data(instance, signal, callback, new ItemData{self, item_id},
                              [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
                              GConnectFlags(0));
    }

    // Builds a whole new tree under root id 0 and swaps it in. A fresh used set per publish means
    // duplicates are judged within this menu only, while menu_ids carries ids across publishes.
    void publish_dbusmenu() {
        if (!menu_server) {
            return;
        }
        DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
        std::set<std::string> used;
        fill_dbusmenu(root, menu, "", used);
        dbusmenu_server_set_root(menu_server, root);
        g_object_unref(root);
    }

    // ---- GtkStatusIcon fall-back --------------------------------------------------------

    GtkWidget* build_gtk_menu(const TrayMenu& items) {
        // GTK path: labels are plain text here, with no mnemonic doubling, and submenus recurse.
        GtkWidget* shell = gtk_menu_new();
        for (const auto& item : items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
            case TrayMenuItem::Kind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            case TrayMenuItem::Kind::Submenu:
                widget = gtk_menu_item_new_with_label(item.text.c_str());
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_gtk_menu(item.children));
                break;
            case TrayMenuItem::Kind::Check:
                widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                // Setting the tick emits "activate": it is set before the handler is connected.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            case TrayMenuItem::Kind::Item:
                widget = gtk_menu_item_new_with_label(item.text.c_str());
                break;
            }
            if (item.kind != TrayMenuItem::Kind::Separator) {
                gtk_widget_set_sensitive(widget, item.enabled);
            }
            // Check items are connected too; GTK flips the tick itself, and the handler receives
            // only the item id.
            if ((item.kind == TrayMenuItem::Kind::Item || item.kind == TrayMenuItem::Kind::Check) && item.enabled) {
                connect_item(widget, "activate", item.id);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
        }
        // Makes every item visible, so the menu is complete when popped up.
        gtk_widget_show_all(shell);
        return shell;
    }

    void publish_gtk_menu() {
        if (!status_icon) {
            return;
        }
        // The new menu is built and sunk before the old one is destroyed, so gtk_menu always holds
        // an owned menu. Destroying the old menu frees its ItemData.
        GtkWidget* next = build_gtk_menu(menu);
        g_object_ref_sink(next);
        if (gtk_menu) {
            gtk_widget_destroy(gtk_menu);
            g_object_unref(gtk_menu);
        }
        gtk_menu = next;
    }

    // The first call creates the icon, connects its signals with this Impl as data, and applies
    // the image, tooltip and menu. Later calls only make it visible again.
    void show_status_icon() {
        if (!status_icon) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            status_icon = gtk_status_icon_new();
            gtk_status_icon_set_title(status_icon, "QVN");
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_signal_connect(status_icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                                 static_cast<Impl*>(data)->activate();
                             }),
                             this);
            // Pops up the current gtk_menu at the icon's position, or does nothing when no menu
            // has been built.
            g_signal_connect(status_icon, "popup-menu",
                             G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                                 auto& impl = *static_cast<Impl*>(data);
                                 if (impl.gtk_menu) {
                                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                                     gtk_menu_popup(GTK_MENU(impl.gtk_menu), nullptr, nullptr,
                                                    gtk_status_icon_position_menu, icon, button, time);
                                     G_GNUC_END_IGNORE_DEPRECATIONS
                                 }
                             }),
                             this);
            apply_status_icon_image();
            apply_status_icon_tooltip();
            publish_gtk_menu();
        }
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    void hide_status_icon() {
        if (status_icon) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_visible(status_icon, FALSE);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
    }

    // host() counts the fall-back only while it is visible.
    bool status_icon_visible() const {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return status_icon && gtk_status_icon_get_visible(status_icon);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // When pixbuf_from rejects the image, the icon keeps its previous picture.
    void apply_status_icon_image() {
        if (!status_icon || !image) {
            return;
        }
        if (GdkPixbuf* pixbuf = pixbuf_from(*image)) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_from_pixbuf(status_icon, pixbuf);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_unref(pixbuf);
        }
    }

    void apply_status_icon_tooltip() {
        if (status_icon) {
            // An empty tooltip is passed as null, which removes it.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_tooltip_text(status_icon, tooltip.empty() ? nullptr : tooltip.c_str());
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
    }

    // ---- life ---------------------------------------------------------------------------

    void tear_down() {
        // Cleared first, so jobs deferred before the teardown find the tray removed and skip the
        // handlers.
        created = false;
        if (cancellable) {
            // Cancelled before the object is cleared, so pending calls finish with
            // G_IO_ERROR_CANCELLED.
            g_cancellable_cancel(cancellable);
            g_clear_object(&cancellable);
        }
        if (watch_id) {
            g_bus_unwatch_name(watch_id);
            watch_id = 0;
        }
        if (menu_server) {
            g_clear_object(&menu_server);
        }
        // The object is unregistered before node_info, which it was built from, is freed.
        if (bus && object_id) {
            g_dbus_connection_unregister_object(bus, object_id);
            object_id = 0;
        }
        // Releases the well-known name only if we own it, so a later create can ask for a name
        // again.
        if (bus && owns_name) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) {
                g_variant_unref(reply);
            }
            owns_name = false;
        }
        if (node_info) {
            g_dbus_node_info_unref(node_info);
            node_info = nullptr;
        }
        g_clear_object(&bus);
        if (gtk_menu) {
            gtk_widget_destroy(gtk_menu);
            g_object_unref(gtk_menu);
            gtk_menu = nullptr;
        }
        if (status_icon) {
            hide_status_icon();
            // GTK may keep the icon a little longer; its signals must not reach a freed tray.
            g_signal_handlers_disconnect_by_data(status_icon, this);
            g_clear_object(&status_icon);
        }
        watcher_owner.clear();
        // Advancing menu_wait makes any retry timer still holding a MenuWait drop its probe.
        ++menu_wait;
        registered = false;
        bus_name.clear();
    }
};

LinuxTray::LinuxTray() : impl_(std::make_unique<Impl>()) {}

LinuxTray::~LinuxTray() = default;

// Fails only when the tray already exists, and the message is the result. The fall-back shows at
// once only when no watcher is present; otherwise the registration reply decides. Example: with no
// StatusNotifierWatcher on the bus, the status icon becomes visible and host() reports StatusIcon.
std::optional<std::string> LinuxTray::create(const std::string& id, const std::optional<RgbaImage>& image,
                                             const TrayMenu& menu, TrayHandlers handlers) {
    auto& impl = *impl_;
    if (impl.created) {
        return "The tray icon already exists.";
    }
    impl.id = id;
    impl.image = image;
    impl.tooltip.clear();
    impl.menu = menu;
    impl.handlers = std::move(handlers);
    impl.created = true;

    impl.start_item();
    // Published before any watcher callback can run from the main loop, so the menu is ready to
    // answer the probe.
    impl.publish_dbusmenu();
    if (impl.watcher_present()) {
        // The name watcher reports the watcher's owner and the registration follows; until the
        // watcher answers, nothing shows.
    } else {
        impl.show_status_icon();
    }
    return std::nullopt;
}

bool LinuxTray::exists(const std::string& id) const {
    return impl_->created && impl_->id == id;
}

// An unknown id is ignored. Both paths are updated, and each does nothing when it is not in use.
void LinuxTray::set_image(const std::string& id, const RgbaImage& image) {
    if (!exists(id)) {
        return;
    }
    impl_->image = image;
    impl_->emit_item_signal("NewIcon");
    impl_->apply_status_icon_image();
}

void LinuxTray::set_tooltip(const std::string& id, const std::string& text) {
    if (!exists(id)) {
        return;
    }
    impl_->tooltip = text;
    impl_->emit_item_signal("NewToolTip");
    impl_->apply_status_icon_tooltip();
}

// Always returns nullopt, including for an unknown id, which changes nothing.
std::optional<std::string> LinuxTray::set_menu(const std::string& id, const TrayMenu& menu) {
    if (!exists(id)) {
        return std::nullopt;
    }
    impl_->menu = menu;
    impl_->publish_dbusmenu();
    impl_->publish_gtk_menu();
    return std::nullopt;
}

// Tears down but keeps the Impl, so create may be called again; menu_ids survive, so items keep
// their ids.
void LinuxTray::remove(const std::string& id) {
    if (exists(id)) {
        impl_->tear_down();
    }
}

// Registration with a watcher counts first. Otherwise the fall-back counts only while it is
// visible, so a created tray still waiting to register reports None.
LinuxTray::Host LinuxTray::host() const {
    if (!impl_->created) {
        return Host::None;
    }
    if (impl_->registered) {
        return Host::StatusNotifier;
    }
    return impl_->status_icon_visible() ? Host::StatusIcon : Host::None;
}

// Empty before create and after remove; otherwise it is the well-known name or the connection's
// unique name.
std::string LinuxTray::bus_name() const {
    return impl_->bus_name;
}

} // namespace qvn::linux_desktop
