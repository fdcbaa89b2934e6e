#include "events.h"

namespace qvn {

std::string_view event_name(PageEvent event) {
    switch (event) {
    case PageEvent::Setup: return "qvn://setup";
    case PageEvent::Providers: return "qvn://providers";
    case PageEvent::Ollama: return "qvn://ollama";
    case PageEvent::Update: return "qvn://update";
    case PageEvent::Account: return "qvn://account";
    case PageEvent::Feedback: return "qvn://feedback";
    case PageEvent::Navigate: return "qvn://navigate";
    case PageEvent::Detail: return "qvn://detail";
    case PageEvent::Nudge: return "qvn://nudge";
    }
    // Reached only for a value outside the listed cases, which then gets an empty event name.
    return "";
}

std::optional<std::string_view> event_target(PageEvent event) {
    if (event == PageEvent::Detail) return "details";
    if (event == PageEvent::Nudge) return "wizard";
    return std::nullopt;
}

void send_event(const AppHandle& app, PageEvent event, const nlohmann::ordered_json& payload) {
    // A null app or shell drops the event with no report, so a caller never has to check for one.
    if (!app || !app->shell) return;
    const std::string name(event_name(event));
    if (auto target = event_target(event)) {
        app->shell->emit_to(std::string(*target), name, payload);
    } else {
        app->shell->emit(name, payload);
    }
}

} // namespace qvn
