#pragma once
// The desktop's default web browser, as xdg-open would pick it (GIO's handler for the address's
// scheme). Callable from any thread.
#include "platform/browser.h"

namespace qvn::linux_desktop {

class GioBrowser final : public Browser {
public:
    bool open(const std::string& address) override;
};

} // namespace qvn::linux_desktop
