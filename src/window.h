#pragma once
// The four windows' rules: bringing a window to the front, the fall-back show of a page that
// never asked to be shown, the one-time repaint after a window's first show, the details window
// and its focus rule, the reactions to window events, and finishing the setup with its notice.
#include <span>
#include <string>
#include <string_view>

#include "app.h"

namespace qvn {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kWizardWindow = "wizard";
inline constexpr const char* kDetailsWindow = "details";
inline constexpr const char* kPromptWindow = "prompt";

// Unminimises, shows and focuses `main` (when it exists), then `first_show_repaint`.
void show_main(const AppHandle& app);
// `show_main`, then "qvn://navigate" with the section to the pages (only when `main` exists).
void navigate_main(const AppHandle& app, const std::string& section);
// A notification's "open this settings section" action.
void on_toast_open_page(const AppHandle& app, const std::string& section);

// A notification's "open the details" action: nothing without a last answer; an open details
// window gets "qvn://detail" and is revealed again; otherwise the window is created hidden and
// its page shows it once laid out.
void open_details(const AppHandle& app);
// Shows and focuses `details`, `first_show_repaint`, and records the first reveal time since
// the window was created (a later reveal keeps it).
void reveal_details(const AppHandle& app);

// The fall-back show of a created window, given to its creator as the page-load handler: each
// page-load event starts a thread that waits `Limits::Window::deferred_show` and shows the
// window when it is still not visible (wizard: show and focus; details: `reveal_details`;
// prompt: show without the focus).
enum class DeferredShow { Wizard, Details, Prompt };
Shell::PageLoadHandler deferred_show(const AppHandle& app, DeferredShow variant);

// The first time in the run that `main`, `details`, `wizard` or `prompt` is passed here, a
// thread nudges its size by one pixel and back so the web view paints at its real size.
void first_show_repaint(const AppHandle& app, const std::string& label);
// Lets a window created again under this label get its repaint again.
void forget_first_show(const AppHandle& app, const std::string& label);

// True when one of these windows exists, is visible and is not minimised.
bool any_window_visible(const AppHandle& app, std::span<const std::string_view> labels);
// The list the notices ask about: main, wizard, details, prompt.
bool any_window_visible(const AppHandle& app);

// The window-event handler: `main` hides instead of closing and registers the hotkeys again;
// closing the wizard finishes the setup (and registers the hotkeys again); `details` closes when
// it loses the focus `Limits::Window::details_grace` or more after its first reveal; destroyed
// windows get their first-show repaint back. A window whose page left hotkey capture on
// registers the hotkeys again when it goes away.
void on_window_event(const AppHandle& app, const std::string& label, WindowEvent& event);

// Records that the page in window `label` turned hotkey capture on (all hotkeys unregistered
// while it records a combination) or off again.
void note_hotkey_capture(const AppHandle& app, const std::string& label, bool active);

// Finishes the setup: true when it did so now, false when it was already done. The first
// connected AI (if any) becomes the selected and preferred AI; setupDone is saved; the ready
// notice is owed.
bool complete_setup(const AppHandle& app);
// Shows the owed ready notice once: "Ready. Press {keys} over any question."
void announce_ready(const AppHandle& app);

} // namespace qvn
