/*
 * Checks whether a font family is available by asking a private fontconfig configuration, first
 * for installed fonts of that family, then whether substitution rules put another family in its
 * place.
 */
#include "platform/linux/fontconfig_families.h"

#include <string>

namespace qvn::gtk {

FontconfigFamilies::FontconfigFamilies() : config_(FcInitLoadConfigAndFonts()) {}

FontconfigFamilies::~FontconfigFamilies() {
    if (config_) FcConfigDestroy(config_);
}

bool FontconfigFamilies::installed(std::string_view family) const {
    if (!config_) return true;  // nothing known: keep every family
    const std::string name(family);
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    // The list is matched on the family alone, so any font in it means the family is installed.
    FcFontSet* fonts = FcFontList(config_, pattern, objects);
    bool found = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    // If the first family after substitution differs, ignoring case, from the asked name, an alias
    // rule supplies a replacement.
    if (!found) {
        FcConfigSubstitute(config_, pattern, FcMatchPattern);
        FcChar8* first = nullptr;
        if (FcPatternGetString(pattern, FC_FAMILY, 0, &first) == FcResultMatch && first &&
            FcStrCmpIgnoreCase(first, reinterpret_cast<const FcChar8*>(name.c_str())) != 0) {
            found = true;
        }
    }
    FcPatternDestroy(pattern);
    return found;
}

} // namespace qvn::gtk
