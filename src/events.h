#pragma once
// The nine events the program sends to the pages, with the window each goes to.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app.h"

namespace qvn {

enum class PageEvent {
    Setup,      // "qvn://setup": the setup snapshot
    Providers,  // "qvn://providers": the provider cards
    Ollama,     // "qvn://ollama": the local-model panel
    Update,     // "qvn://update": the update status
    Account,    // "qvn://account": the account view
    Feedback,   // "qvn://feedback": the feedback view
    Navigate,   // "qvn://navigate": a settings section name
    Detail,     // "qvn://detail": null, to `details` only
    Nudge,      // "qvn://nudge": null, to `wizard` only
};

std::string_view event_name(PageEvent event);
// The one window the event goes to; none: every window.
std::optional<std::string_view> event_target(PageEvent event);

// Sends the event to its windows. Never fails the caller: a send the shell cannot deliver is
// dropped.
void send_event(const AppHandle& app, PageEvent event, const nlohmann::ordered_json& payload);

} // namespace qvn
