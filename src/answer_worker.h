#pragma once
// The answer worker: the body of the thread that one answer-hotkey press starts.
#include <memory>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// Captures the window in front, asks the selected AI and shows the answer; clears the
// answer-busy flag when it ends.
// Seam: the answer engine fills this; until then the worker gives no answer: it puts the tray
// back to idle and clears the busy flag.
void run_answer_worker(const AppHandle& app);

} // namespace qvn
