#include "platform/linux/gio_browser.h"

#include <gio/gio.h>

namespace qvn::linux_desktop {

bool GioBrowser::open(const std::string& address) {
    // Only web addresses: a file or custom scheme could start any program.
    const bool web = g_ascii_strncasecmp(address.c_str(), "http://", 7) == 0 ||
                     g_ascii_strncasecmp(address.c_str(), "https://", 8) == 0;
    if (!web) return false;
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return ok == TRUE;
}

} // namespace qvn::linux_desktop
