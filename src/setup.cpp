#include "setup.h"

#include "app.h"
#include "platform/thread.h"

namespace qvn {

// Seam (see setup.h).
void open_wizard(const AppHandle& app) {
    if (app->shell && app->shell->window_exists("wizard")) {
        app->shell->unminimize("wizard");
        app->shell->show("wizard");
        app->shell->set_focus("wizard");
    }
}

void spawn_open_wizard(const AppHandle& app) {
    spawn_detached([app] { open_wizard(app); }, kWorkerStackSize);
}

} // namespace qvn
