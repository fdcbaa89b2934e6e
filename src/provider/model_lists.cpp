/*
 * Turns tool output into model choices. The Claude help text is cut down to the `--model` option's
 * lines and searched for quoted alias words. The Codex catalogue is parsed as JSON with a key
 * watcher that refuses repeats of the members it reads, then filtered, sorted and turned into
 * Variants. The Claude path falls back to opus and sonnet when it finds nothing, while the Codex
 * path gives an empty list on any refusal. No state is shared between calls.
 */
#include "provider/model_lists.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "json_util.h"
#include "text.h"

namespace qvn {

namespace {

// The lines of a text: cut at line feeds, a carriage return before the line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a line ended by a line feed loses its carriage return; a final unterminated line
        // keeps it, so "a\r\nb\r" gives "a" and "b\r".
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        // A text ending in a line feed empties here and the loop ends, so "a\n" gives just "a"
        // with no empty last line.
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_alias_word(std::string_view word) {
    // The cap and the ASCII check reject prose between apostrophes, for example "claude-sonnet-4"
    // (hyphen) or "Opus" (capital).
    if (word.empty() || word.size() > 24) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

std::string_view claude_note(std::string_view slug) {
    if (slug == "opus") return "Best answers. Slowest.";
    if (slug == "sonnet") return "Nearly as good, noticeably faster.";
    if (slug == "haiku") return "Fastest. Best for simple questions.";
    return "";
}

} // namespace

std::vector<std::string> read_claude_model_aliases(std::string_view help_text) {
    const auto at = help_text.find("--model");
    if (at == std::string_view::npos) return {};
    auto lines = split_lines(help_text.substr(at));
    // The option's own line, then its continuation lines up to the next option line.
    std::string block;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // lines[0] is the line holding the first "--model"; a later line starting with two spaces
        // and a dash begins the next option and ends the block.
        if (i > 0 && lines[i].starts_with("  -")) break;
        // The space put before each trimmed line keeps words of neighbouring lines apart.
        block += ' ';
        block += trim_white_space(lines[i]);
    }
    std::vector<std::string> aliases;
    std::unordered_set<std::string> seen;  // the first of equal names wins, in one pass
    // Only text between an opening and a closing quote counts.
    std::size_t open = block.find('\'');
    while (open != std::string::npos) {
        // Quotes are paired one after another; the next search starts past the closing quote, so
        // in "'opus' or 'sonnet'" the text " or " is never taken as a word.
        const std::size_t close = block.find('\'', open + 1);
        if (close == std::string::npos) break;
        std::string word(trim_white_space(std::string_view(block).substr(open + 1, close - open - 1)));
        // The word is trimmed first, so "' opus '" counts as "opus"; a later repeat fails the set
        // insert and is dropped.
        if (is_alias_word(word) && seen.insert(word).second) aliases.push_back(std::move(word));
        open = block.find('\'', close + 1);
    }
    return aliases;
}

std::vector<Variant> claude_variants_from_help(std::string_view help_text) {
    auto aliases = read_claude_model_aliases(help_text);
    // No usable alias, or no help text at all, still gives the two fixed choices.
    if (aliases.empty()) aliases = {"opus", "sonnet"};
    std::vector<Variant> variants;
    for (const auto& slug : aliases) {
        std::string label = "Claude " + slug;
        // Aliases are ASCII digits and lower-case letters, so one byte is the first letter.
        const std::size_t first = std::string_view("Claude ").size();
        // "Claude opus" becomes "Claude Opus"; an alias starting with a digit keeps its label
        // unchanged.
        if (label[first] >= 'a' && label[first] <= 'z') label[first] = static_cast<char>(label[first] - 'a' + 'A');
        // Aliases other than opus, sonnet and haiku get an empty note.
        variants.push_back(Variant{slug, std::move(label), std::string(claude_note(slug))});
    }
    return variants;
}

namespace {

// The members of the catalogue that are read; a repeat of one of these refuses the catalogue.
bool is_read_entry_key(const std::string& key) {
    return key == "slug" || key == "display_name" || key == "description" || key == "visibility" ||
           key == "priority";
}

std::optional<std::string> text_member(const nlohmann::json& entry, const char* key, bool required) {
    auto it = entry.find(key);
    if (it == entry.end()) {
        // An absent optional member reads as empty text. A present member of any non-string type,
        // null included, gives none and refuses the entry.
        if (required) return std::nullopt;
        return std::string();
    }
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::optional<std::vector<CatalogEntry>> read_codex_catalog(std::string_view output) {
    using nlohmann::json;
    // Anything printed before the first brace, such as a log line, is skipped.
    const auto brace = output.find('{');
    if (brace == std::string_view::npos) return std::nullopt;
    const std::string_view text = trim_white_space(output.substr(brace));

    // Repeated keys refuse the catalogue only among the members that are read.
    auto parsed = parse_json_watching_keys(text, [](const JsonPath& path, const std::string& key) {
        // The predicate picks the keys whose repeat refuses the parse: "models" at the top level,
        // and the read members of objects directly inside the models array.
        if (path.empty()) return key == "models";
        return path.size() == 2 && path[0] == "models" && path[1] == "[]" && is_read_entry_key(key);
    });
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& value = *parsed;

    std::vector<CatalogEntry> entries;
    auto models = value.find("models");
    // A catalogue without `models` is an empty list, not a refusal.
    if (models == value.end()) return entries;
    if (!models->is_array()) return std::nullopt;
    for (const auto& item : *models) {
        // One bad entry refuses the whole catalogue, not just itself.
        if (!item.is_object()) return std::nullopt;
        CatalogEntry entry;
        auto slug = text_member(item, "slug", true);
        auto display = text_member(item, "display_name", false);
        auto description = text_member(item, "description", false);
        auto visibility = text_member(item, "visibility", false);
        if (!slug || !display || !description || !visibility) return std::nullopt;
        entry.slug = std::move(*slug);
        entry.display_name = std::move(*display);
        entry.description = std::move(*description);
        entry.visibility = std::move(*visibility);
        if (auto priority = item.find("priority"); priority != item.end()) {
            // nlohmann stores non-negative integers as unsigned, so those take the second branch,
            // limited to INT64_MAX. Floats, texts and larger values refuse the catalogue, and an
            // absent priority stays 0.
            if (priority->is_number_integer() && !priority->is_number_unsigned()) {
                entry.priority = priority->get<std::int64_t>();
            } else if (priority->is_number_unsigned() &&
                       priority->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
                entry.priority = static_cast<std::int64_t>(priority->get<std::uint64_t>());
            } else {
                return std::nullopt;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<Variant> codex_variants_from_catalog(std::string_view output) {
    auto catalog = read_codex_catalog(output);
    if (!catalog) return {};
    std::vector<CatalogEntry> listed;
    for (auto& entry : *catalog) {
        // Any visibility other than exactly "list", empty included, is dropped.
        if (entry.visibility == "list") listed.push_back(std::move(entry));
    }
    // The sort is stable, so equal priorities keep catalogue order; priorities 5, 1, 5 come out as
    // second, first, third.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const CatalogEntry& a, const CatalogEntry& b) { return a.priority < b.priority; });
    std::vector<Variant> variants;
    for (auto& entry : listed) {
        // An empty display name falls back to the slug.
        std::string label = entry.display_name.empty() ? entry.slug : entry.display_name;
        variants.push_back(Variant{std::move(entry.slug), std::move(label), first_sentence(entry.description)});
    }
    return variants;
}

std::string first_sentence(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    // A period followed by a blank (space or tab) ends the sentence.
    for (std::size_t i = 0; i + 1 < trimmed.size(); ++i) {
        if (trimmed[i] == '.' && (trimmed[i + 1] == ' ' || trimmed[i + 1] == '\t'))
            return std::string(trimmed.substr(0, i + 1));
    }
    return std::string(trimmed);
}

} // namespace qvn
