#pragma once
// The tray icon: its menu and what each entry does, the left click, and the status it shows
// (idle, busy with an animation, done with the answer, error) in its picture and tooltip, with
// the automatic return to idle.
//
// Threads: every function may be called from any thread. The icon, tooltip and menu are changed
// on the main thread: a call made there changes them at once, a call made elsewhere posts the
// change to it. Each status change takes the next `generation`; the busy frames and the return
// to idle are main-thread jobs that first check that their generation is still the newest, so a
// late frame or a late return to idle never covers a newer status.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/tray.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

inline constexpr const char* kTrayIconId = "qvn-tray";

// What the tray shows.
struct TrayStatus {
    enum class Kind { Idle, Busy, Done, Error };
    Kind kind = Kind::Idle;
    std::string text;  // Done: the answer excerpt

    static TrayStatus idle() { return {Kind::Idle, {}}; }
    static TrayStatus busy() { return {Kind::Busy, {}}; }
    static TrayStatus done(std::string text) { return {Kind::Done, std::move(text)}; }
    static TrayStatus error() { return {Kind::Error, {}}; }
};

// The managed state of the tray: which status change is the newest, and whether the tray shows
// the idle status. Both are read without a lock; they change together under `mu_`.
class TrayController {
public:
    std::uint64_t generation() const { return generation_.load(); }
    bool idle() const { return idle_.load(); }

    // A new status: the next generation, and whether it is the idle status.
    std::uint64_t begin_status(bool idle);
    // The return to idle of status `generation`: sets idle and gives true only while that status
    // is still the newest.
    bool settle_idle(std::uint64_t generation);

private:
    std::mutex mu_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> idle_{true};
};

// The menu from the current state: settings, the answer modes, the connected AIs, the disabled
// history entry and quit.
TrayMenu build_tray_menu(const AppHandle& app);

// Creates the tray icon (the idle picture, the menu, the click and menu handlers; no tooltip
// until the first status). Main thread. An error text when the icon or its menu cannot be made.
std::optional<std::string> create_tray_icon(const AppHandle& app);

// Builds the menu again and gives it to the icon; a failure keeps the old menu.
void rebuild_tray_menu(const AppHandle& app);
// `rebuild_tray_menu`, then, while the tray is idle, the idle tooltip again.
void refresh_tray(const AppHandle& app);
// The full idle tooltip: "QVN | " and the first of: the answer hotkey is not registered, signed
// out where accounts exist, the last answer, "Ready".
std::string tray_status_text(const AppHandle& app);
// Shows a status and starts its timers: the busy animation, or the return to idle.
void set_tray_status(const AppHandle& app, TrayStatus status);
// Sets the picture from PNG bytes, when they decode (empty bytes keep the picture), then the
// tooltip. Nothing without the icon.
void set_tray_icon(const AppHandle& app, std::span<const std::uint8_t> png, std::string tooltip);

// The handlers of the icon: a left click shows the settings window; the menu entries by id.
void on_tray_icon_event(const AppHandle& app);
void on_tray_menu_event(const AppHandle& app, const std::string& item_id);

// The body of the thread that the setup hook starts once the icon exists: waits
// `Limits::Tray::promotion_delay`, then `spawn_tray_promotion`.
void promote_tray_later(const AppHandle& app);
// Moves the icon into the always-visible part of the tray. Linux trays show every icon, so
// there is nothing to move; the calls stay where the promotion belongs (start-up and each Busy).
void spawn_tray_promotion();
void promote_tray_icon();

} // namespace qvn
