#pragma once
// Notifications: any module, on any thread, describes one as a ToastRequest and hands it to
// `notify`; it is shown on the main thread with the short name as its title, and a click on it
// (or on its button) runs its action. Also the two delayed nudges that start threads of their
// own: the check for the rating prompt and the referral notice.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/notifier.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// What a click on the notification or its button does.
enum class ToastAction {
    None,
    Details,  // open the details of the last answer
    Page,     // open the settings window at the section `page`
    Wizard,   // open the setup wizard at the step `page`
};

struct ToastRequest {
    ToastAction action = ToastAction::None;
    // The settings section (Page) or the wizard step (Wizard); ignored with the other actions.
    std::string page;
    std::string body;
    // The label of one button; used only with an action.
    std::optional<std::string> button;
    // A third line under the body.
    std::optional<std::string> detail;

    // A notice without an action.
    static ToastRequest plain(std::string body) {
        ToastRequest request;
        request.body = std::move(body);
        return request;
    }
};

// Hands the request to the main thread and returns at once; dropped when the program is
// shutting down.
void notify(const AppHandle& app, ToastRequest request);
// The notification a request is shown as: title "QVN", the body and the third line, long when it
// has a third line or an action with a button, the button only with an action.
Notification toast_notification(const ToastRequest& request);
// Shows the request with the handler of its action. Main thread.
void show_toast(const AppHandle& app, const ToastRequest& request);
// The handler of the Wizard action: the wizard opens at the request's step.
void on_toast_activated(const AppHandle& app, const ToastRequest& request);

// Starts the check that may show the rating prompt on a thread of its own.
void spawn_feedback_prompt(const AppHandle& app);

// The referral notices, by kind.
enum class NudgeKind : std::uint8_t { FirstAnswer = 0 };
std::string nudge_kind_text(NudgeKind kind);
inline constexpr std::uint64_t kNudgeQuietSeconds = 1'209'600;  // 14 days
// Starts the referral notice of that kind unless it was shown less than 14 days ago (or the
// clock is before 1970). Returns whether it started the notice's thread.
bool nudge_once(const AppHandle& app, NudgeKind kind);

} // namespace qvn
