// Drives the Linux tray, hotkey and notification backends for the desktop tests. It reads one
// command per line on standard input, answers each with one line, and prints what the desktop
// did to the backends (clicks, chosen items, hotkey presses, notification actions) as lines too.
//
// Commands:
//   tray [MENU-JSON]       create the tray icon (idle picture, the menu)   -> "tray ok" | "tray error TEXT"
//   host                   which host shows the icon                        -> "host sni|status-icon|none"
//   busname                the StatusNotifierItem's bus name                -> "busname NAME"
//   tooltip TEXT | image NAME | menu MENU-JSON | remove                     -> "ok"
//   grab MODS CODE         MODS like "ctrl+shift", or "-"                   -> "grab registered|held|failed"
//   ungrab                                                                  -> "ok"
//   notify JSON            {summary, body, detail?, long?, button?, on_button?, on_click?}
//                                                                           -> "notify ID" | "notify failed"
//   close ID | quit                                                         -> "ok"
//   browse URL             open it with the desktop's default browser       -> "browse ok|refused"
// Events: "activate", "menu-item ID", "hotkey MODS CODE", "notify-button ID", "notify-click ID".
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "icons.h"
#include "platform/app_dirs.h"
#include "platform/linux/gio_browser.h"
#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/linux_tray.h"
#include "platform/linux/x11_hotkeys.h"

using namespace qvn;
using nlohmann::json;

namespace {

// Writes one reply or event line to standard output and flushes at once, so the driving test sees
// each line as soon as it is printed instead of when the buffer fills.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Builds a tray menu from a JSON array of items and recurses into each "children" array for nested
// entries. A missing field takes the default shown, and a kind other than check, separator or
// submenu becomes a plain item.
TrayMenu menu_from_json(const json& items) {
    TrayMenu menu;
    for (const auto& j : items) {
        TrayMenuItem item;
        const std::string kind = j.value("kind", "item");
        item.kind = kind == "check"       ? TrayMenuItem::Kind::Check
                    : kind == "separator" ? TrayMenuItem::Kind::Separator
                    : kind == "submenu"   ? TrayMenuItem::Kind::Submenu
                                          : TrayMenuItem::Kind::Item;
        item.id = j.value("id", "");
        item.text = j.value("text", "");
        item.enabled = j.value("enabled", true);
        item.checked = j.value("checked", false);
        if (j.contains("children")) {
            item.children = menu_from_json(j["children"]);
        }
        menu.push_back(std::move(item));
    }
    return menu;
}

// Prints a pressed chord's modifiers in the same form the grab command takes, always in the order
// ctrl, alt, shift, meta. Ctrl and shift held give "ctrl+shift", and no modifier gives "-", so an
// event line always has the modifiers and the code as two words.
std::string mods_text(const HotkeyChord& chord) {
    std::string out;
    auto add = [&](bool on, const char* name) {
        if (!on) return;
        if (!out.empty()) out += '+';
        out += name;
    };
    add(chord.ctrl, "ctrl");
    add(chord.alt, "alt");
    add(chord.shift, "shift");
    add(chord.meta, "meta");
    return out.empty() ? "-" : out;
}

// Holds the backends for the whole run. main points loop at the GLib main loop, whose quitting
// ends the program, and every command runs on that loop's thread from the input watch.
struct Probe {
    GMainLoop* loop = nullptr;
    linux_desktop::LinuxTray tray;
    linux_desktop::X11HotkeyGrabber hotkeys;
    linux_desktop::LibnotifyNotifier notifier{"QVN", kAppIdentifier};
    std::string line;

    // Splits a line into its first word and the rest with leading whitespace dropped, so "tooltip
    // Hello there" runs tooltip with "Hello there". Any exception, such as malformed JSON from
    // json::parse or a non-number given to close, becomes an "error TEXT" line and the probe keeps
    // reading.
    void handle(const std::string& input) {
        std::istringstream in(input);
        std::string cmd;
        in >> cmd;
        std::string rest;
        std::getline(in >> std::ws, rest);
        try {
            run(cmd, rest);
        } catch (const std::exception& e) {
            say("error " + std::string(e.what()));
        }
    }

    void run(const std::string& cmd, const std::string& rest) {
        if (cmd == "tray") {
            // With no argument the icon starts with an empty menu. Its clicks and item choices are
            // printed as "activate" and "menu-item ID" events by the handlers given here.
            TrayMenu menu = rest.empty() ? TrayMenu{} : menu_from_json(json::parse(rest));
            auto error = tray.create("qvn-tray", decode_png_rgba(tray_picture_png(TrayPicture::Idle)), menu,
                                     TrayHandlers{[] { say("activate"); },
                                                  [](const std::string& id) { say("menu-item " + id); }});
            say(error ? "tray error " + *error : "tray ok");
        } else if (cmd == "host") {
            const auto host = tray.host();
            say(std::string("host ") + (host == linux_desktop::LinuxTray::Host::StatusNotifier ? "sni"
                                        : host == linux_desktop::LinuxTray::Host::StatusIcon ? "status-icon"
                                                                                             : "none"));
        } else if (cmd == "busname") {
            say("busname " + tray.bus_name());
        } else if (cmd == "tooltip") {
            tray.set_tooltip("qvn-tray", rest);
            say("ok");
        } else if (cmd == "image") {
            // The argument names an embedded icon. If it does not decode to an image, nothing is
            // changed and the reply reports the error instead of "ok".
            auto image = decode_png_rgba(embedded_icon(rest));
            if (image) tray.set_image("qvn-tray", *image);
            say(image ? "ok" : "error no such icon");
        } else if (cmd == "menu") {
            auto error = tray.set_menu("qvn-tray", menu_from_json(json::parse(rest)));
            say(error ? "error " + *error : "ok");
        } else if (cmd == "remove") {
            tray.remove("qvn-tray");
            say("ok");
        } else if (cmd == "grab") {
            std::istringstream args(rest);
            std::string mods, code;
            args >> mods >> code;
            HotkeyChord chord;
            chord.code = code;
            // Modifiers are found by substring, so "ctrl+shift" sets ctrl and shift, and "-" sets
            // none. The separator itself is never checked.
            chord.ctrl = mods.find("ctrl") != std::string::npos;
            chord.alt = mods.find("alt") != std::string::npos;
            chord.shift = mods.find("shift") != std::string::npos;
            chord.meta = mods.find("meta") != std::string::npos;
            const auto result = hotkeys.register_hotkey(chord);
            say(std::string("grab ") + (result == HotkeyRegistration::Registered         ? "registered"
                                        : result == HotkeyRegistration::HeldByAnotherApp ? "held"
                                                                                         : "failed"));
        } else if (cmd == "ungrab") {
            hotkeys.unregister_all();
            say("ok");
        } else if (cmd == "notify") {
            const json j = json::parse(rest);
            Notification n;
            n.summary = j.value("summary", "QVN");
            n.body = j.value("body", "");
            if (j.contains("detail")) n.detail = j["detail"].get<std::string>();
            if (j.contains("button")) n.button = j["button"].get<std::string>();
            n.duration = j.value("long", false) ? NotificationDuration::Long : NotificationDuration::Short;
            // The id is shared with the callbacks and filled in only after show returns, so the
            // events they print carry the id the command replied with. A callback run before that
            // point would print 0.
            auto id = std::make_shared<NotificationId>(0);
            NotificationHandlers handlers;
            // A callback is installed only when the request asks for it; otherwise the
            // notification has no handler for that action.
            if (j.value("on_button", false)) handlers.on_button = [id] { say("notify-button " + std::to_string(*id)); };
            if (j.value("on_click", false)) handlers.on_click = [id] { say("notify-click " + std::to_string(*id)); };
            const auto shown = notifier.show(n, std::move(handlers));
            if (shown) *id = *shown;
            say(shown ? "notify " + std::to_string(*shown) : "notify failed");
        } else if (cmd == "close") {
            // std::stoul throws on an ID that is not a number, and handle turns that into an error
            // line.
            notifier.close(NotificationId(std::stoul(rest)));
            say("ok");
        } else if (cmd == "browse") {
            say(linux_desktop::GioBrowser().open(rest) ? "browse ok" : "browse refused");
        } else if (cmd == "quit") {
            say("ok");
            // Only the main loop is stopped here; main then frees the channel and the loop and
            // returns.
            g_main_loop_quit(loop);
        } else {
            say("error unknown command " + cmd);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    // GTK is set up before the Probe is built, so the tray, hotkey and notification members are
    // created after gtk_init.
    gtk_init(&argc, &argv);
    Probe probe;
    probe.loop = g_main_loop_new(nullptr, FALSE);
    // Hotkey presses are printed as "hotkey MODS CODE", with MODS formatted by mods_text.
    probe.hotkeys.set_press_handler(
        [](const HotkeyChord& chord) { say("hotkey " + mods_text(chord) + " " + chord.code); });

    // Standard input (descriptor 0) is watched from the main loop rather than read on a thread, so
    // commands run on the same thread as the GTK callbacks that print events.
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(
        input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
            auto* probe = static_cast<Probe*>(data);
            gchar* text = nullptr;
            gsize length = 0;
            // Each wakeup reads one line. End of input or a read error quits the loop and removes
            // the watch, so closing the probe's input ends it.
            const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
            if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                g_main_loop_quit(probe->loop);
                return G_SOURCE_REMOVE;
            }
            std::string line(text ? text : "", length);
            g_free(text);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty()) probe->handle(line);
            return G_SOURCE_CONTINUE;
        },
        &probe);
    // Printed once the watch is in place. Commands sent earlier wait in the pipe until the loop
    // runs.
    say("ready");
    g_main_loop_run(probe.loop);
    g_io_channel_unref(input);
    g_main_loop_unref(probe.loop);
    return 0;
}
