#include "answer_worker.h"

#include "app.h"
#include "tray.h"

namespace qvn {

// Seam (see answer_worker.h).
void run_answer_worker(const AppHandle& app) {
    set_tray_status(app, TrayStatus::idle());
    app->state.end_answer();
}

} // namespace qvn
