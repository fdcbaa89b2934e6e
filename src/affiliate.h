#pragma once
// The referral standing and the referral notice.
#include <cstdint>
#include <memory>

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

} // namespace qvn
