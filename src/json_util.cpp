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

} // namespace qvn
