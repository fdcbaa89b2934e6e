#pragma once
// The application context: the fixed record the shell is started with (identity, the `main`
// window, the content security policy, the permission table, the embedded pages, the window
// icon), plus the configurations of the other three windows so the whole set stands in one place.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_map.h"
#include "permissions.h"
#include "platform/shell.h"

namespace qvn {

inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kShortName = "QVN";
inline constexpr std::string_view kPackageName = "qvn";
inline constexpr std::string_view kTagline = "The answer on your screen, one key away.";

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool operator==(const SemVer&) const = default;
};

struct AppIdentity {
    std::string identifier;   // com.quorvane.app
    std::string product_name; // Quorvane
    std::string package_name; // qvn
    std::string version;      // 4.1.6
    SemVer semver;
    std::string description;  // "Quorvane — " and the tagline
};

struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
    AppIdentity identity;
    WindowConfig main_window;
    std::string csp;
    PermissionTable permissions;
    PageMap pages;
    WindowIcon icon;
};

// The origin the pages are served from; a page "index.html" is kAppOrigin + "/index.html".
inline constexpr std::string_view kAppScheme = "qvn";
inline constexpr std::string_view kAppOrigin = "qvn://app";

// The content security policy before the page map's script hashes are added.
std::string content_security_policy();
// The policy a page is served with: script-src widened by the page map's script hashes.
std::string page_csp(const AppContext& context);

WindowConfig main_window_config();
WindowConfig wizard_window_config();
WindowConfig details_window_config();
WindowConfig prompt_window_config();

WindowIcon default_window_icon();

AppContext build_app_context(PageMap pages);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. A fault inside
// the build writes a fixed message to the error output and ends the process with code 101; so
// does a thread that cannot be created.
AppContext build_app_context_on_own_stack(const PageMap& pages);

// A file answered from the page map.
struct ServedFile {
    std::string body;
    std::string content_type;
    std::optional<std::string> csp;  // pages only
};

// Looks the path ("/index.html", "/styles/app.css") up by exact key and decompresses it. None
// when no entry has that key or its bytes do not decode.
std::optional<ServedFile> serve_page(const AppContext& context, std::string_view path);

} // namespace qvn
