/*
 * Holds one fixed table that maps each shell operation (group and name) to the windows allowed to
 * call it, and answers access questions against it. grant_bit turns a window label into one bit;
 * allows takes that bit and the first table row with the same group and operation, and tests the
 * bit against the row's mask. An unknown label or an operation absent from the table is refused.
 * The prompt window is granted start_dragging alone, and only the main window may hide, maximise,
 * unmaximise or resize by dragging.
 */
#include "permissions.h"

#include <array>

namespace qvn {
namespace {

// The three full pages; the prompt bit is left out, so any row granted kPages alone is refused to
// the prompt window.
constexpr unsigned kPages = kGrantMain | kGrantDetails | kGrantWizard;

// Nine groups, 100 entries. Everything is granted to the three full pages except the frame
// changes at the end; the rating card may only be dragged.
constexpr std::array<PermissionEntry, 100> kEntries{{
    // app (8)
    {"app", "bundle_type", kPages},
    {"app", "identifier", kPages},
    {"app", "name", kPages},
    {"app", "version", kPages},
    {"app", "shell_version", kPages},
    {"app", "supports_multiple_windows", kPages},
    {"app", "register_listener", kPages},
    {"app", "remove_listener", kPages},
    // event (4)
    {"event", "emit", kPages},
    {"event", "emit_to", kPages},
    {"event", "listen", kPages},
    {"event", "unlisten", kPages},
    // image (5)
    {"image", "new", kPages},
    {"image", "from_bytes", kPages},
    {"image", "from_path", kPages},
    {"image", "rgba", kPages},
    {"image", "size", kPages},
    // menu (22)
    {"menu", "new", kPages},
    {"menu", "default", kPages},
    {"menu", "get", kPages},
    {"menu", "items", kPages},
    {"menu", "text", kPages},
    {"menu", "is_checked", kPages},
    {"menu", "is_enabled", kPages},
    {"menu", "append", kPages},
    {"menu", "prepend", kPages},
    {"menu", "insert", kPages},
    {"menu", "remove", kPages},
    {"menu", "remove_at", kPages},
    {"menu", "set_text", kPages},
    {"menu", "set_checked", kPages},
    {"menu", "set_enabled", kPages},
    {"menu", "set_icon", kPages},
    {"menu", "set_accelerator", kPages},
    {"menu", "popup", kPages},
    {"menu", "set_as_app_menu", kPages},
    {"menu", "set_as_window_menu", kPages},
    {"menu", "set_as_help_menu", kPages},
    {"menu", "set_as_windows_menu", kPages},
    // path (8)
    {"path", "basename", kPages},
    {"path", "dirname", kPages},
    {"path", "extname", kPages},
    {"path", "is_absolute", kPages},
    {"path", "join", kPages},
    {"path", "normalize", kPages},
    {"path", "resolve", kPages},
    {"path", "resolve_directory", kPages},
    // resources (1)
    {"resources", "close", kPages},
    // tray (12)
    {"tray", "get_by_id", kPages},
    {"tray", "new", kPages},
    {"tray", "remove_by_id", kPages},
    {"tray", "set_icon", kPages},
    {"tray", "set_icon_as_template", kPages},
    {"tray", "set_icon_with_template", kPages},
    {"tray", "set_menu", kPages},
    {"tray", "set_show_menu_on_left_click", kPages},
    {"tray", "set_temp_dir_path", kPages},
    {"tray", "set_title", kPages},
    {"tray", "set_tooltip", kPages},
    {"tray", "set_visible", kPages},
    // webview (4)
    {"webview", "get_all_webviews", kPages},
    {"webview", "toggle_devtools", kPages},
    {"webview", "position", kPages},
    {"webview", "size", kPages},
    // window queries and the drag region's maximise toggle (28)
    {"window", "activity_name", kPages},
    {"window", "available_monitors", kPages},
    {"window", "current_monitor", kPages},
    {"window", "cursor_position", kPages},
    {"window", "get_all_windows", kPages},
    {"window", "inner_position", kPages},
    {"window", "inner_size", kPages},
    {"window", "is_always_on_top", kPages},
    {"window", "is_closable", kPages},
    {"window", "is_decorated", kPages},
    {"window", "is_enabled", kPages},
    {"window", "is_focused", kPages},
    {"window", "is_fullscreen", kPages},
    {"window", "is_maximizable", kPages},
    {"window", "is_maximized", kPages},
    {"window", "is_minimizable", kPages},
    {"window", "is_minimized", kPages},
    {"window", "is_resizable", kPages},
    {"window", "is_visible", kPages},
    {"window", "monitor_from_point", kPages},
    {"window", "outer_position", kPages},
    {"window", "outer_size", kPages},
    {"window", "primary_monitor", kPages},
    {"window", "scale_factor", kPages},
    {"window", "scene_identifier", kPages},
    {"window", "theme", kPages},
    {"window", "title", kPages},
    {"window", "drag_region_toggle_maximize", kPages},
    // window frame changes
    {"window", "close", kPages},
    {"window", "start_dragging", kPages | kGrantPrompt},
    {"window", "minimize", kGrantMain | kGrantWizard},
    {"window", "hide", kGrantMain},
    {"window", "maximize", kGrantMain},
    {"window", "unmaximize", kGrantMain},
    {"window", "toggle_maximize", kGrantMain},
    {"window", "start_resize_dragging", kGrantMain},
}};

} // namespace

// Exact, case-sensitive comparison: "Main" or "main " gets 0, which allows treats as no access.
unsigned grant_bit(std::string_view label) {
    if (label == "main") return kGrantMain;
    if (label == "wizard") return kGrantWizard;
    if (label == "details") return kGrantDetails;
    if (label == "prompt") return kGrantPrompt;
    return 0;
}

// The default table spans kEntries, which has static storage, so the view stays valid; the other
// constructor keeps only a view, so its entries must outlive the table.
PermissionTable::PermissionTable() : entries_(kEntries) {}

bool PermissionTable::allows(std::string_view label, std::string_view group,
                             std::string_view operation) const {
    const unsigned bit = grant_bit(label);
    // An unknown label is refused without scanning the table.
    if (bit == 0) return false;
    // Linear scan; the first row with the same group and operation decides, and later duplicate
    // rows are never reached. For example, label "prompt" on ("window", "close") meets the mask
    // main|details|wizard, bit 8 is not set, so the answer is false.
    for (const auto& e : entries_) {
        if (e.group == group && e.operation == operation) return (e.windows & bit) != 0;
    }
    // No row for the pair: refused, whatever the window.
    return false;
}

} // namespace qvn
