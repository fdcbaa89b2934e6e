#include "font_stacks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "text.h"

namespace qvn {
namespace {

constexpr std::array<std::string_view, 13> kGenericFamilies = {
    "serif",    "sans-serif",   "monospace",  "cursive", "fantasy", "system-ui", "ui-serif",
    "ui-sans-serif", "ui-monospace", "ui-rounded", "math",    "emoji",   "fangsong"};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Where the item's last escape ends: an escaped white space ("\ ") and the one white space that
// closes a hex escape ("\31 ") belong to the name, so trimming must stop there.
std::size_t end_of_last_escape(std::string_view s) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') continue;
        std::size_t j = i + 1;
        if (j < s.size() && is_hex(s[j])) {
            for (std::size_t digits = 0; j < s.size() && digits < 6 && is_hex(s[j]); ++digits) ++j;
            if (j < s.size() && is_space(s[j])) ++j;
        } else if (j < s.size()) {
            ++j;
        }
        end = j;
        i = j - 1;
    }
    return end;
}

// The item without the white space around it; escapes stay whole.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    const std::size_t keep = end_of_last_escape(s);
    while (s.size() > keep && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_generic(std::string_view item) {
    return std::find(kGenericFamilies.begin(), kGenericFamilies.end(), ascii_lower(item)) != kGenericFamilies.end();
}

// The first of `stops` at or after `from` that is outside quotes and not escaped; npos if none.
std::size_t find_unquoted(std::string_view text, std::size_t from, std::string_view stops) {
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;  // an escaped character is never a quote or a stop
        } else if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (stops.find(c) != std::string_view::npos) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The family an item names: a quoted name without its quotes, or an unquoted one as written.
// None for anything else (a var(), an escape), which is then kept.
std::optional<std::string_view> family_of(std::string_view item) {
    if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') && item.back() == item.front()) {
        std::string_view name = item.substr(1, item.size() - 2);
        if (name.find_first_of("\"'\\") != std::string_view::npos) return std::nullopt;
        return name;
    }
    if (item.empty() || item.find_first_of("\"'\\()") != std::string_view::npos) return std::nullopt;
    return item;
}

// Splits a declaration's value at its top-level commas (none of them inside quotes).
std::vector<std::string_view> split_list(std::string_view value) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (std::size_t comma; (comma = find_unquoted(value, start, ",")) != std::string_view::npos;
         start = comma + 1) {
        items.push_back(trim(value.substr(start, comma - start)));
    }
    items.push_back(trim(value.substr(start)));
    return items;
}

std::string filtered_list(std::string_view value,
                          const std::function<bool(std::string_view)>& installed) {
    const std::vector<std::string_view> items = split_list(value);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string_view item = items[i];
        const bool last = i + 1 == items.size();
        if (!last && !is_generic(item)) {
            if (auto family = family_of(item); family && !installed(*family)) continue;
        }
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

} // namespace

std::string drop_absent_font_families(std::string_view css,
                                      const std::function<bool(std::string_view)>& installed) {
    constexpr std::string_view kTokenStart = "--font-";
    std::string out;
    out.reserve(css.size());
    std::size_t pos = 0;
    while (pos < css.size()) {
        const std::size_t token = css.find(kTokenStart, pos);
        if (token == std::string_view::npos) break;
        // A token's declaration: "--font-name:" then its value up to ";" or "}".
        // Its name runs to ":"; when ";", "{" or "}" comes first it is a use (var(--font-ui)) and
        // no declaration starts before that character, so the search goes on from there.
        const std::size_t colon = css.find_first_of(":;{}", token);
        if (colon == std::string_view::npos) break;
        if (css[colon] != ':') {
            out.append(css.substr(pos, colon - pos));
            pos = colon;
            continue;
        }
        const std::size_t end = std::min(find_unquoted(css, colon + 1, ";}"), css.size());
        out.append(css.substr(pos, colon + 1 - pos));
        out += ' ';
        out += filtered_list(css.substr(colon + 1, end - colon - 1), installed);
        pos = end;
    }
    out.append(css.substr(pos));
    return out;
}

} // namespace qvn
