#pragma once
// Strict JSON reading for records that must refuse a key given twice in one object (the stock
// parser keeps the last one silently). Both cost about what the stock parser costs, however deep
// or wide the value: no rescans, and the open containers are kept on the heap.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn {

// The parsed value, or none when the text is not one JSON value (white space around it is
// allowed, nothing else), is not valid UTF-8 inside a string, or repeats a key in any object.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// Where a key stands: the keys from the top value down to its object, "[]" for an array element
// ({} for a member of the top object, {"models", "[]"} for one of an object in its "models").
using JsonPath = std::vector<std::string>;

// The parsed value, or none when the text is not one JSON value (white space around it is
// allowed) or a key for which `watched(path, key)` holds is given twice in one object. Other
// keys may repeat (the last one stays), as a reader that ignores them would see it. `watched` is
// asked only about a key met again in the same object.
std::optional<nlohmann::json> parse_json_watching_keys(
    std::string_view text, const std::function<bool(const JsonPath& path, const std::string& key)>& watched);

} // namespace qvn
