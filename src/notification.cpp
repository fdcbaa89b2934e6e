/*
 * Turns ToastRequests into desktop notifications and sends their clicks back into the app.
 * `notify` can be called from any thread and posts to the shell's loop. There `show_toast` builds
 * the notification with `toast_notification` and attaches one handler that serves both the body
 * and the button. That handler holds only a weak reference to the App and dispatches through
 * `run_action`. The rating-prompt check and the referral notice run on detached worker threads,
 * and a thread that cannot start stops the program through `fatal_stop`.
 */
#include "notification.h"

#include "affiliate.h"
#include "app.h"
#include "fatal.h"
#include "feedback.h"
#include "platform/thread.h"
#include "setup.h"
#include "setup/snapshot.h"
#include "state.h"
#include "window.h"

namespace qvn {
namespace {

constexpr const char* kShortName = "QVN";

// For Wizard, `on_toast_activated` reads `request.page` as the wizard step; for Page, the same
// field names the settings section.
void run_action(const AppHandle& app, const ToastRequest& request) {
    switch (request.action) {
    case ToastAction::None:
        break;
    case ToastAction::Details:
        open_details(app);
        break;
    case ToastAction::Page:
        on_toast_open_page(app, request.page);
        break;
    case ToastAction::Wizard:
        on_toast_activated(app, request);
        break;
    }
}

// A false from `spawn_detached` ends the program with a message rather than carrying on without
// the nudge.
void start_thread(std::function<void()> body) {
    if (!spawn_detached(std::move(body), kWorkerStackSize)) {
        fatal_stop("QVN could not start a thread.");
    }
}

} // namespace

void notify(const AppHandle& app, ToastRequest request) {
    if (!app->shell) {
        return;
    }
    app->shell->post([app, request = std::move(request)] { show_toast(app, request); });
}

Notification toast_notification(const ToastRequest& request) {
    Notification n;
    n.summary = kShortName;
    n.body = request.body;
    n.detail = request.detail;
    // A button label that comes with action None is dropped. Example: a detail line alone gives
    // Long; a plain body with no button gives Short.
    const bool with_button = request.action != ToastAction::None && request.button.has_value();
    if (with_button) {
        n.button = request.button;
    }
    n.duration = request.detail || with_button ? NotificationDuration::Long : NotificationDuration::Short;
    return n;
}

void show_toast(const AppHandle& app, const ToastRequest& request) {
    if (!app->notifier) {
        return;
    }
    NotificationHandlers handlers;
    if (request.action != ToastAction::None) {
        std::weak_ptr<App> weak = app;
        // One closure serves both the click and the button. The weak reference lets the
        // notification outlive the App without keeping it alive.
        auto act = [weak, request] {
            if (auto app = weak.lock()) run_action(app, request);
        };
        handlers.on_click = act;
        if (request.button) {
            handlers.on_button = act;
        }
    }
    app->notifier->show(toast_notification(request), std::move(handlers));  // a failure is ignored
}

void on_toast_activated(const AppHandle& app, const ToastRequest& request) {
    // The step is stored first, so `emit_setup` sends it to a wizard window that is already open
    // before `open_wizard` runs.
    app->setup.set_start_step(request.page);
    if (app->shell && app->shell->window_exists("wizard")) {
        emit_setup(app);
    }
    open_wizard(app);
}

void spawn_feedback_prompt(const AppHandle& app) {
    start_thread([app] { schedule_feedback_prompt(app); });
}

std::string nudge_kind_text(NudgeKind kind) {
    switch (kind) {
    case NudgeKind::FirstAnswer: return "first_answer";
    }
    return "first_answer";
}

bool nudge_once(const AppHandle& app, NudgeKind kind) {
    const auto pitched = app->state.pitched_times();
    const auto entry = pitched.find(nudge_kind_text(kind));
    // A missing entry or a stored 0 means the notice was never shown, so it goes ahead. Otherwise
    // the subtraction saturates at 0 when the stored time is later than now. Example: shown at
    // 1000 and now 1000 + 1209599 gives since 1209599, which is below kNudgeQuietSeconds, so the
    // call returns false.
    if (entry != pitched.end() && entry->second != 0) {
        const std::int64_t now = app->clock->unix_seconds();
        if (now < 0) {
            return false;
        }
        const std::uint64_t since = std::uint64_t(now) > entry->second ? std::uint64_t(now) - entry->second : 0;
        if (since < kNudgeQuietSeconds) {
            return false;
        }
    }
    refresh_affiliate(app);
    start_thread([app, kind] { pitch_referral(app, kind); });
    return true;
}

} // namespace qvn
