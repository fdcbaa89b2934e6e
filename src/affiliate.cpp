#include "affiliate.h"

#include "notification.h"

namespace qvn {

// Seams (see affiliate.h).
void refresh_affiliate(const AppHandle&) {}
void pitch_referral(const AppHandle&, NudgeKind) {}

} // namespace qvn
