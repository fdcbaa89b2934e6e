#pragma once
// Strict JSON reading for records that must refuse a key given twice in one object (the stock
// parser keeps the last one silently).
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn {

// The parsed value, or none when the text is not one JSON value (white space around it is
// allowed, nothing else), is not valid UTF-8 inside a string, or repeats a key in any object.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

} // namespace qvn
