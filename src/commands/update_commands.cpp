// Update commands: each answers with the update status, as the "qvn://update" event carries it.
#include "commands/bodies.h"

#include "lib.h"
#include "update.h"
#include "update/status.h"

namespace qvn::commands {

namespace {

Outcome status_reply(const AppHandle& app) {
    return CommandReply{update_status_record(update_status(app))};
}

} // namespace

Outcome updates(const AppHandle& app) { return status_reply(app); }

Outcome check_for_updates(const AppHandle& app) {
    // A manual check runs even with automatic updates off; one already running makes it give up.
    spawn_update_check(app, true);
    return status_reply(app);
}

Outcome install_update(const AppHandle& app) {
    if (apply_pending_update(app)) quit_app(app);
    return status_reply(app);
}

} // namespace qvn::commands
