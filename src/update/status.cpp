/*
 * Builds the update snapshot the pages see from the app's update record, the sealed configuration
 * and the auto-update setting, and turns it into the JSON record sent with the Update page event.
 * The setters pass straight through to the update record, and only set_update_progress emits
 * afterwards, so other changes reach the pages at the next emit. update_config accepts the sealed
 * entry only when both values are present and the feed passes is_allowed_update_url.
 */
#include "update/status.h"

#include "app.h"
#include "events.h"

namespace qvn {

std::string_view update_state_text(UpdateState state) {
    switch (state) {
    case UpdateState::unknown: return "unknown";
    case UpdateState::checking: return "checking";
    case UpdateState::current: return "current";
    case UpdateState::downloading: return "downloading";
    case UpdateState::ready: return "ready";
    case UpdateState::failed: return "failed";
    }
    // Reached only for a value outside the listed enumerators, which then reads as "unknown".
    return "unknown";
}

UpdateStatus update_status(const AppHandle& app) {
    // State, available, notes, checked_at and trouble come from this one status() result, while
    // job and busy are read by separate calls.
    const Updates::Status fields = app->updates.status();
    UpdateStatus status;
    status.job = app->updates.job();
    // Recomputed on every snapshot by parsing the sealed entry, so a changed or removed entry
    // shows at the next emit.
    status.configured = update_config(app->sealed).has_value();
    status.auto_update = app->state.auto_update_on();
    status.busy = app->updates.busy.load();
    status.state = fields.state;
    status.available = fields.available;
    status.notes = fields.notes;
    status.checked_at = fields.checked_at;
    status.trouble = fields.trouble;
    return status;
}

nlohmann::ordered_json update_status_record(const UpdateStatus& status) {
    // An absent optional becomes JSON null rather than a missing key, so every record carries all
    // ten keys in the same order.
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["configured"] = status.configured;
    out["auto"] = status.auto_update;
    out["state"] = update_state_text(status.state);
    out["current"] = status.current;
    out["available"] = text_or_null(status.available);
    out["notes"] = status.notes;
    // Unix seconds of the last check, or null before any check was recorded.
    out["checkedAt"] = status.checked_at ? nlohmann::ordered_json(*status.checked_at) : nlohmann::ordered_json(nullptr);
    out["trouble"] = text_or_null(status.trouble);
    out["job"] = job_json(status.job);
    out["busy"] = status.busy;
    return out;
}

std::string update_status_json(const UpdateStatus& status) {
    return compact_json_text(update_status_record(status));
}

void emit_update(const AppHandle& app) {
    send_event(app, PageEvent::Update, update_status_record(update_status(app)));
}

void set_update_state(const AppHandle& app, UpdateState state, std::optional<std::string> trouble) {
    app->updates.set_state(state, std::move(trouble));
}

void set_update_available(const AppHandle& app, std::optional<std::string> version, std::string notes) {
    app->updates.set_available(std::move(version), std::move(notes));
}

void set_update_checked_at(const AppHandle& app, std::uint64_t unix_seconds) {
    app->updates.set_update_checked_at(unix_seconds);
}

void set_update_progress(const AppHandle& app, std::optional<ProgressJob> job) {
    app->updates.set_job(std::move(job));
    emit_update(app);
}

std::optional<UpdateConfig> update_config(const SealedStore& store) {
    auto text = open_sealed_entry(store, SealedTableId::configuration, "update");
    if (!text) return std::nullopt;
    std::optional<std::string_view> feed;
    std::optional<std::string_view> key;
    for (const auto& [name, value] : parse_env_lines(text->view())) {
        if (name == "feed") feed = value;
        if (name == "key") key = value;
    }
    // An empty value counts as missing, so "feed=" alone gives no configuration.
    if (!feed || !key || feed->empty() || key->empty() || !is_allowed_update_url(*feed)) return std::nullopt;
    return UpdateConfig{std::string(*feed), std::string(*key)};
}

bool is_allowed_update_url(std::string_view url) {
    constexpr std::string_view https = "https://";
    constexpr std::string_view http = "http://";
    std::string_view rest;
    bool secure = false;
    if (url.starts_with(https)) {
        rest = url.substr(https.size());
        secure = true;
    } else if (url.starts_with(http)) {
        rest = url.substr(http.size());
    } else {
        return false;
    }
    // The authority runs to the first "/", "?" or "#"; user information in it ("x@host") would
    // send the connection to the host after the "@", whatever the text before it says.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    if (secure) return !rest.empty();
    std::string_view host;
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find_first_of("/:"));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

} // namespace qvn
