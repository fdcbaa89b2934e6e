#pragma once
// The referral standing and the referral notice.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;
enum class NudgeKind : std::uint8_t;

// Starts a fetch of the referral standing when one is due; returns at once.
// Seam: the standing comes with the account module; until then there is nothing to fetch.
void refresh_affiliate(const AppHandle& app);

// The body of the referral notice's thread: decides whether the notice of that kind shows.
// Seam: the notice comes with the account module; until then it never shows.
void pitch_referral(const AppHandle& app, NudgeKind kind);

// Forgets the referral standing (as at start); end_session calls it at sign-out.
// Seam: the standing comes with the account module; until then there is nothing to forget.
void reset_affiliate_standing(const AppHandle& app);

// The website's address for `path` (which begins with "/"): the sealed `site` entry's url
// without trailing "/", accepted only when it begins with "https://" or "http://127.0.0.1";
// none otherwise.
std::optional<std::string> site_url(const AppHandle& app, std::string_view path);

} // namespace qvn
