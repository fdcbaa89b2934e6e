#pragma once
// The user's web browser: opening an address with the desktop's default handler. The Linux
// implementation lives in platform/linux/gio_browser; tests give a scripted browser.
#include <string>

namespace qvn {

class Browser {
public:
    virtual ~Browser() = default;
    // Asks the desktop to open the address; true when a handler was started. Does not wait for
    // the browser. Callers pass http and https addresses only (see open_url).
    virtual bool open(const std::string& address) = 0;
};

} // namespace qvn
