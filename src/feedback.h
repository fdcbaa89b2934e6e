#pragma once
// Feedback and the rating prompt.
#include <memory>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// The body of the thread that checks whether to show the rating prompt.
// Seam: the rating prompt comes with the account module; until then it never shows.
void schedule_feedback_prompt(const AppHandle& app);

} // namespace qvn
