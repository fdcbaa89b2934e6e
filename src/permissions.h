#pragma once
// Which of the shell's own operations (dragging, closing, listening for events, ...) a page may
// call, by the label of its window. The program's own commands are not in this table: every
// window may call each of them.
#include <span>
#include <string_view>

namespace qvn {

// Window labels that an entry grants, as a bit set.
enum WindowGrant : unsigned {
    kGrantMain = 1u << 0,
    kGrantWizard = 1u << 1,
    kGrantDetails = 1u << 2,
    kGrantPrompt = 1u << 3,
};

struct PermissionEntry {
    std::string_view group;      // "app", "event", "image", "menu", "path", "resources", "tray",
                                 // "webview", "window"
    std::string_view operation;  // e.g. "start_dragging", "listen", "is_maximized"
    unsigned windows;            // WindowGrant bits
};

class PermissionTable {
public:
    PermissionTable();
    explicit PermissionTable(std::span<const PermissionEntry> entries) : entries_(entries) {}

    // True when the entry (group, operation) exists and names the window's label exactly.
    bool allows(std::string_view label, std::string_view group, std::string_view operation) const;
    std::span<const PermissionEntry> entries() const { return entries_; }

private:
    std::span<const PermissionEntry> entries_;
};

// The grant bit of a window label; 0 for a label that is none of the four windows.
unsigned grant_bit(std::string_view label);

} // namespace qvn
