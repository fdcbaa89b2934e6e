#include "setup.h"

#include "app.h"

namespace qvn {

// Seam (see setup.h).
void open_wizard(const AppHandle& app) {
    if (app->shell && app->shell->window_exists("wizard")) {
        app->shell->unminimize("wizard");
        app->shell->show("wizard");
        app->shell->set_focus("wizard");
    }
}

} // namespace qvn
