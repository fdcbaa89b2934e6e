// The theme served with fontconfig's own answers about this machine's fonts.
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <string>

#include "app_context.h"
#include "font_stacks.h"
#include "page_map.h"
#include "platform/linux/fontconfig_families.h"

namespace qvn {
namespace {

// A family fontconfig lists on this machine.
std::string some_installed_family() {
    // Lists every font with only its family kept and takes the family of the first one, or an
    // empty string if fontconfig lists none.
    FcConfig* config = FcInitLoadConfigAndFonts();
    FcPattern* all = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(config, all, objects);
    std::string family;
    FcChar8* name = nullptr;
    if (fonts && fonts->nfont > 0 && FcPatternGetString(fonts->fonts[0], FC_FAMILY, 0, &name) == FcResultMatch) {
        // name points into the font set's storage, so it is copied into a std::string before
        // FcFontSetDestroy frees that set.
        family = reinterpret_cast<const char*>(name);
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(all);
    FcConfigDestroy(config);
    return family;
}

TEST(FontconfigFamilies, KnowsWhatIsInstalled) {
    const std::string family = some_installed_family();
    ASSERT_FALSE(family.empty()) << "no fonts on this machine";
    gtk::FontconfigFamilies fonts;
    EXPECT_TRUE(fonts.installed(family));
    EXPECT_FALSE(fonts.installed("Quorvane Test Family That Is Nowhere"));
}

// The theme is served, then filtered by asking fontconfig which families are installed; each of
// the four listed families must be missing on this machine, or the test stops, and it must then be
// gone from the served text.
TEST(FontconfigFamilies, TheServedThemeKeepsWhatThisMachineCanDraw) {
    const AppContext context = build_app_context(embedded_page_map());
    const auto theme = serve_page(context, "/styles/theme.css");
    ASSERT_TRUE(theme);
    gtk::FontconfigFamilies fonts;
    const std::string served =
        drop_absent_font_families(theme->body, [&](std::string_view f) { return fonts.installed(f); });
    for (const char* absent : {"Segoe UI Variable Text", "BlinkMacSystemFont", "Cascadia Code", "SF Mono"}) {
        ASSERT_FALSE(fonts.installed(absent)) << absent << " is installed here; the test needs it absent";
        EXPECT_EQ(served.find(absent), std::string::npos) << absent;
    }
    // The token now starts where this machine's fonts do; the generic families are all still there.
    EXPECT_NE(served.find("--font-ui: system-ui,"), std::string::npos) << served;
    // The exact text shows that the mono token has kept only its two generic families.
    EXPECT_NE(served.find("--font-mono: ui-monospace, monospace;"), std::string::npos) << served;
}

} // namespace
} // namespace qvn
