#include "affiliate.h"

#include "app.h"
#include "notification.h"
#include "sealed.h"

namespace qvn {

// Seams (see affiliate.h).
void refresh_affiliate(const AppHandle&) {}
void pitch_referral(const AppHandle&, NudgeKind) {}
void reset_affiliate_standing(const AppHandle&) {}

std::optional<std::string> site_url(const AppHandle& app, std::string_view path) {
    // The opened entry wipes itself on every way out.
    std::optional<SecureBuffer> text = open_sealed_entry(app->sealed, SealedTableId::configuration, "site");
    if (!text) return std::nullopt;
    std::optional<std::string_view> url;
    for (const auto& [key, value] : parse_env_lines(text->view())) {
        if (key == "url") url = value;
    }
    if (!url) return std::nullopt;
    std::string_view base = *url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base.starts_with("https://") && !base.starts_with("http://127.0.0.1")) return std::nullopt;
    return std::string(base) + std::string(path);
}

} // namespace qvn
