#include "json_util.h"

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
    using nlohmann::json;
    struct Open {
        bool is_object = false;
        std::string current_key;  // of the member being read, in an object
        std::set<std::string> watched_seen;
    };
    // One path for the whole parse, grown and shrunk as containers open and close, so deep
    // nesting costs no more than its length (a copy per container would cost its square).
    JsonPath path;
    std::vector<Open> open;
    bool repeated = false;
    auto start = [&](bool is_object) {
        if (!open.empty()) path.push_back(open.back().is_object ? open.back().current_key : std::string("[]"));
        open.push_back(Open{is_object, {}, {}});
    };
    auto end = [&] {
        if (open.empty()) return;
        open.pop_back();
        if (!open.empty()) path.pop_back();
    };
    json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start: start(true); break;
        case json::parse_event_t::array_start: start(false); break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end: end(); break;
        case json::parse_event_t::key:
            if (!open.empty()) {
                auto& object = open.back();
                object.current_key = parsed.get<std::string>();
                if (watched(path, object.current_key) && !object.watched_seen.insert(object.current_key).second)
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
