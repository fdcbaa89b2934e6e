#pragma once
// The theme's font tokens name the families the pages prefer, most of them for other desktops
// ("Segoe UI", "SF Mono", ...). A web process looks up every family a page names once per face it
// needs, and a family the machine lacks is looked up, missed and looked up again for each
// weight and size; in a new web process that is about 100 ms before the settings page can draw.
// The pages are therefore served with the families this machine does not have left out of those
// tokens: the same fonts are drawn, since a missing family is skipped anyway.
#include <functional>
#include <string>
#include <string_view>

namespace qvn {

// `css` with each family that `installed` does not know removed from the lists of the custom
// properties named --font-*. Generic families (sans-serif, system-ui, ...) always stay, and so
// does a list's last family, so no list ends empty. Everything else is copied as it is.
std::string drop_absent_font_families(std::string_view css,
                                      const std::function<bool(std::string_view family)>& installed);

} // namespace qvn
