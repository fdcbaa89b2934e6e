#include "json_util.h"

#include <string>
#include <utility>
#include <vector>

namespace qvn {

namespace {

using nlohmann::json;
using KeyFilter = std::function<bool(const JsonPath& path, const std::string& key)>;

// Builds the value from the parser's events, as the stock reader does, and stops at a repeated
// key that matters. A repeat is found by looking the key up in the object being built, which
// holds every key read so far. The stock reader with a callback is not used: it scans the whole
// parent each time an object closes, which makes a long array of objects cost its square.
// Open containers are kept in a vector (the parser itself does not recurse), so the depth costs
// memory, not stack.
class StrictBuilder {
public:
    // With no filter every key counts; with one, only the keys it holds for.
    explicit StrictBuilder(const KeyFilter* watched) : watched_(watched) {}

    json take() { return std::move(root_); }

    bool null() { return put(json(nullptr)); }
    bool boolean(bool value) { return put(json(value)); }
    bool number_integer(json::number_integer_t value) { return put(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
    bool string(json::string_t& value) { return put(json(std::move(value))); }
    bool binary(json::binary_t& value) { return put(json(std::move(value))); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& key) {
        auto& members = open_.back()->get_ref<json::object_t&>();
        auto [member, added] = members.try_emplace(std::move(key));  // moves the key only when added
        if (!added && (!watched_ || (*watched_)(path_, member->first))) return false;
        member_ = &member->second;
        member_key_ = &member->first;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    // Where the next value goes: the top, the end of the open array, or the member just named
    // (replacing the value of an earlier member of that name).
    json* place() {
        if (open_.empty()) return &root_;
        if (open_.back()->is_array()) {
            auto& elements = open_.back()->get_ref<json::array_t&>();
            elements.emplace_back();
            return &elements.back();
        }
        return member_;
    }

    bool put(json&& value) {
        *place() = std::move(value);
        return true;
    }

    bool open(json::value_t type) {
        // Pointers into the open containers stay valid: nothing is added to an array while one
        // of its elements is open, and the members of an object never move.
        if (watched_ && !open_.empty()) path_.push_back(open_.back()->is_array() ? std::string("[]") : *member_key_);
        json* target = place();
        *target = json(type);
        open_.push_back(target);
        return true;
    }

    bool close() {
        open_.pop_back();
        if (watched_ && !open_.empty()) path_.pop_back();
        return true;
    }

    const KeyFilter* watched_;
    json root_;
    std::vector<json*> open_;
    json* member_ = nullptr;
    const std::string* member_key_ = nullptr;
    JsonPath path_;  // kept only when there is a filter to ask
};

std::optional<json> parse_with(std::string_view text, const KeyFilter* watched) {
    StrictBuilder builder(watched);
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
        return std::nullopt;
    }
    return builder.take();
}

} // namespace

std::optional<nlohmann::json> parse_json_strict(std::string_view text) { return parse_with(text, nullptr); }

std::optional<nlohmann::json> parse_json_watching_keys(std::string_view text, const KeyFilter& watched) {
    return parse_with(text, &watched);
}

} // namespace qvn
