#pragma once
// Which font families this machine has, as fontconfig sees them.
#include <string_view>

#include <fontconfig/fontconfig.h>

namespace qvn::gtk {

// A private fontconfig configuration, loaded on construction and freed with the object, so the
// program holds fontconfig's data only while it asks.
class FontconfigFamilies {
public:
    FontconfigFamilies();
    ~FontconfigFamilies();
    FontconfigFamilies(const FontconfigFamilies&) = delete;
    FontconfigFamilies& operator=(const FontconfigFamilies&) = delete;

    // True when a font of `family` is installed, or when the configuration puts another family in
    // its place (an alias, such as a metric-compatible stand-in), which a page would then get.
    bool installed(std::string_view family) const;

private:
    FcConfig* config_ = nullptr;
};

} // namespace qvn::gtk
