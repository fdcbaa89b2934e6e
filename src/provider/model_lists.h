#pragma once
// Readers of the tools' model lists (pure functions): the Claude Code tool's `--help` text, the
// Codex tool's `debug models` catalogue, and the note texts built from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/registry.h"

namespace qvn {

// The quoted model aliases of the `--model` option in `claude --help`: the option's line and
// the lines after it up to the next option line ("  -" at the start), the words between single
// quotes that are 1 to 24 ASCII digits and lower-case letters, each once, in order. Empty when
// there is no `--model` or no such word.
std::vector<std::string> read_claude_model_aliases(std::string_view help_text);

// The Claude variants of the help text: "Claude " and the alias with a capital first letter,
// with the fixed notes of opus, sonnet and haiku; opus and sonnet when the text gives none.
std::vector<Variant> claude_variants_from_help(std::string_view help_text);

// One entry of the Codex model catalogue.
struct CatalogEntry {
    std::string slug;
    std::string display_name;
    std::string description;
    std::string visibility;
    std::int64_t priority = 0;
};

// The catalogue printed by `codex debug models`: the output from its first "{" to the end,
// trimmed, must be exactly one object whose `models` (absent: none) are entries with a text
// `slug`. A value of the wrong type, a missing slug or a key given twice among the members
// read (`models`; an entry's slug, display_name, description, visibility, priority) refuses the
// whole catalogue (none). Other members are ignored, repeated or not.
std::optional<std::vector<CatalogEntry>> read_codex_catalog(std::string_view output);

// The listed entries ("list" visibility), by priority, smallest first, equal priorities in
// catalogue order, as variants: the display name (else the slug) and the description's first
// sentence. Empty when the output is not a readable catalogue.
std::vector<Variant> codex_variants_from_catalog(std::string_view output);

// The text trimmed and, when it holds a period followed by a blank, cut after the first such
// period.
std::string first_sentence(std::string_view text);

} // namespace qvn
