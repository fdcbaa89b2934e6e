#include "feedback.h"

namespace qvn {

// Seam (see feedback.h).
void schedule_feedback_prompt(const AppHandle&) {}

} // namespace qvn
