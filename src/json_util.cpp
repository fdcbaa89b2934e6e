#include "json_util.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qvn {

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
    using nlohmann::json;
    // One set of keys per object that is open at this point of the parse.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
                repeated = true;
            }
            break;
        default: break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> parse_json_watching_keys(
    std::string_view text, const std::function<bool(const JsonPath& path, const std::string& key)>& watched) {
    return parse_json_watching_keys(text, watched, SIZE_MAX);
}

std::optional<nlohmann::json> parse_json_watching_keys(
    std::string_view text, const std::function<bool(const JsonPath& path, const std::string& key)>& watched,
    std::size_t watch_depth) {
    using nlohmann::json;
    struct Open {
        JsonPath path;            // of this container
        bool is_object = false;
        bool tracked = true;      // deeper than watch_depth: no path, no keys
        std::string current_key;  // of the member being read, in an object
        std::set<std::string> watched_seen;
    };
    std::vector<Open> open;
    bool repeated = false;
    auto start = [&](bool is_object) {
        Open next;
        next.is_object = is_object;
        if (!open.empty()) {
            const Open& parent = open.back();
            next.tracked = parent.tracked && parent.path.size() < watch_depth;
            if (next.tracked) {
                next.path = parent.path;
                next.path.push_back(parent.is_object ? parent.current_key : std::string("[]"));
            }
        }
        open.push_back(std::move(next));
    };
    json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start: start(true); break;
        case json::parse_event_t::array_start: start(false); break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!open.empty()) open.pop_back();
            break;
        case json::parse_event_t::key:
            if (!open.empty() && open.back().tracked) {
                auto& object = open.back();
                object.current_key = parsed.get<std::string>();
                if (watched(object.path, object.current_key) && !object.watched_seen.insert(object.current_key).second)
                    repeated = true;
            }
            break;
        default: break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

} // namespace qvn
