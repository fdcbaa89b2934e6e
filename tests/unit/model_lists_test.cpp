// The model lists read from the tools: Claude's --help aliases, the Codex catalogue, first
// sentences.
#include <gtest/gtest.h>

#include "provider/model_lists.h"

namespace qvn {
namespace {

// The options part of a real-shaped `claude --help`.
constexpr const char* kClaudeHelp =
    "Usage: claude [options] [command] [prompt]\n"
    "\n"
    "Options:\n"
    "  -d, --debug [filter]                              Enable debug mode\n"
    "  --model <model>                                   Model for the current session. Provide an alias for the\n"
    "                                                    latest model (e.g. 'fable', 'opus' or 'sonnet') or a\n"
    "                                                    model's full name (e.g. 'claude-sonnet-4-5-20250929').\n"
    "  --fallback-model <model>                          Enable automatic fallback to specified model when\n"
    "                                                    default model is overloaded (only works with --print) 'haiku'\n"
    "  -h, --help                                        Display help for command\n";

TEST(ClaudeHelp, QuotedAliasesOfTheModelOptionOnly) {
    // Only the quoted words in the --model block count: 'haiku' sits in the --fallback-model
    // block, and the full model name holds dashes, so neither is listed.
    EXPECT_EQ(read_claude_model_aliases(kClaudeHelp), (std::vector<std::string>{"fable", "opus", "sonnet"}));
    auto variants = claude_variants_from_help(kClaudeHelp);
    ASSERT_EQ(variants.size(), 3u);
    // The display name is "Claude " plus the alias with its first letter capitalised; an alias
    // with no known blurb, such as fable, gets an empty description.
    EXPECT_EQ(variants[0], (Variant{"fable", "Claude Fable", ""}));
    EXPECT_EQ(variants[1], (Variant{"opus", "Claude Opus", "Best answers. Slowest."}));
    EXPECT_EQ(variants[2], (Variant{"sonnet", "Claude Sonnet", "Nearly as good, noticeably faster."}));
}

// The block runs from the --model line up to the next line that starts with two blanks and a dash;
// a word is kept only if it is all lower-case letters, at most 24 of them (the 25-letter word is
// dropped), with repeats kept once in first-seen order.
TEST(ClaudeHelp, BlockEndsAtTheNextOptionLine) {
    struct Case {
        const char* name;
        std::string help;
        std::vector<std::string> aliases;
    } cases[] = {
        {"three blanks before the dash do not end the block",
         "  --model <m>  pick\n   - 'haiku' too\n  -x 'opus'\n", {"haiku"}},
        {"CR LF lines", "  --model <m> 'opus'\r\n   'sonnet'\r\n  --other 'haiku'\r\n", {"opus", "sonnet"}},
        {"the option's own line counts", "--model 'haiku'", {"haiku"}},
        {"a dash, a capital or 25 letters are left out",
         "  --model 'claude-opus' 'Opus' 'abcdefghijklmnopqrstuvwxy' 'abcdefghijklmnopqrstuvwx'\n",
         {"abcdefghijklmnopqrstuvwx"}},
        {"a word quoted twice is listed once", "  --model 'opus' or 'opus' or 'sonnet'\n", {"opus", "sonnet"}},
        {"blanks inside the quotes are trimmed", "  --model ' opus '\n", {"opus"}},
        {"an unclosed quote gives nothing", "  --model 'opus\n", {}},
        {"no --model", "  --debug 'opus'\n", {}},
    };
    // The CR LF case shows that a trailing \r does not end up inside the quoted words, and that a
    // new option line still ends the block.
    for (const auto& c : cases) EXPECT_EQ(read_claude_model_aliases(c.help), c.aliases) << c.name;
}

TEST(ClaudeHelp, FallBackIsOpusAndSonnet) {
    // An empty help text and a --model block without quoted aliases both give the fixed opus and
    // sonnet pair, in that order.
    for (const char* help : {"", "Usage: claude\n  --model <m> full names only\n"}) {
        auto variants = claude_variants_from_help(help);
        ASSERT_EQ(variants.size(), 2u) << help;
        EXPECT_EQ(variants[0], (Variant{"opus", "Claude Opus", "Best answers. Slowest."}));
        EXPECT_EQ(variants[1], (Variant{"sonnet", "Claude Sonnet", "Nearly as good, noticeably faster."}));
    }
}

// A real-shaped `codex debug models` catalogue.
constexpr const char* kCatalog = R"({
  "models": [
    {"slug": "gpt-5.2-codex", "display_name": "gpt-5.2-codex", "description": "Latest frontier agentic coding model. Best for hard tasks.",
     "visibility": "list", "priority": 5, "supported_reasoning_levels": [{"effort": "low"}], "shell_type": "default"},
    {"slug": "gpt-5.1-codex-mini", "display_name": "", "description": "Cheaper, faster.", "visibility": "list", "priority": 9},
    {"slug": "internal-eval", "display_name": "Eval", "visibility": "hide", "priority": 0},
    {"slug": "gpt-5.2", "display_name": "GPT-5.2", "visibility": "list", "priority": 5},
    {"slug": "gpt-4.1", "display_name": "GPT-4.1", "description": "Old.", "visibility": "list", "priority": -1}
  ]
})";

TEST(CodexCatalog, ListedEntriesByStablePriority) {
    // The hidden entry is dropped, and the sort by priority is ascending and stable: -1 comes
    // first, the two entries with priority 5 keep their catalogue order, and 9 comes last.
    auto variants = codex_variants_from_catalog(kCatalog);
    ASSERT_EQ(variants.size(), 4u);
    EXPECT_EQ(variants[0], (Variant{"gpt-4.1", "GPT-4.1", "Old."}));
    // An empty display_name falls back to the slug, as for the mini model, and a description is
    // cut to its first sentence.
    EXPECT_EQ(variants[1], (Variant{"gpt-5.2-codex", "gpt-5.2-codex", "Latest frontier agentic coding model."}));
    EXPECT_EQ(variants[2], (Variant{"gpt-5.2", "GPT-5.2", ""}));  // equal priority keeps its place
    EXPECT_EQ(variants[3], (Variant{"gpt-5.1-codex-mini", "gpt-5.1-codex-mini", "Cheaper, faster."}));
}

// read_codex_catalog allows text before the first brace but refuses anything after the JSON; a
// missing models key gives an empty list, while a null models value, a missing slug or a wrongly
// typed member refuses the whole catalogue.
TEST(CodexCatalog, WhatTheOutputMayHold) {
    const std::string entry = R"({"slug":"a","visibility":"list"})";
    struct Case {
        const char* name;
        std::string output;
        // nullopt marks an output that cannot be read; any other value is the expected number of
        // entries read from it.
        std::optional<std::size_t> entries; // none: unreadable
    } cases[] = {
        {"a line of text before the catalogue", "Loading models...\n{\"models\":[" + entry + "]}\n", 1},
        {"more text after it", "{\"models\":[" + entry + "]}\ndone", std::nullopt},
        {"no brace", "no models", std::nullopt},
        {"no models key", "{\"other\":1}", 0},
        {"models null", "{\"models\":null}", std::nullopt},
        {"slug missing", R"({"models":[{"visibility":"list"}]})", std::nullopt},
        {"priority as text", R"({"models":[{"slug":"a","priority":"1"}]})", std::nullopt},
        {"priority with a fraction", R"({"models":[{"slug":"a","priority":1.5}]})", std::nullopt},
        {"priority past int64", R"({"models":[{"slug":"a","priority":9223372036854775808}]})", std::nullopt},
        {"description as number", R"({"models":[{"slug":"a","description":3}]})", std::nullopt},
        // A repeat refuses the catalogue only among the members that are read.
        {"slug given twice", R"({"models":[{"slug":"a","slug":"b"}]})", std::nullopt},
        {"priority given twice", R"({"models":[{"slug":"a","priority":1,"priority":2}]})", std::nullopt},
        {"models given twice", "{\"models\":[],\"models\":[" + entry + "]}", std::nullopt},
        {"an unread member given twice", R"({"models":[{"slug":"a","shell_type":"x","shell_type":"y"}]})", 1},
        {"a repeat inside an unread member", R"({"models":[{"slug":"a","levels":[{"e":1,"e":2}]}]})", 1},
        {"an unread top member given twice", R"({"client_version":"1","client_version":"2","models":[]})", 0},
    };
    for (const auto& c : cases) {
        auto catalog = read_codex_catalog(c.output);
        // ASSERT inside the loop stops the whole test at the first case whose readability differs,
        // so later cases are not reported.
        ASSERT_EQ(catalog.has_value(), c.entries.has_value()) << c.name;
        if (catalog) {
            EXPECT_EQ(catalog->size(), *c.entries) << c.name;
        }
    }
    // codex_variants_from_catalog turns an unreadable catalogue into an empty list rather than
    // failing.
    EXPECT_TRUE(codex_variants_from_catalog("{\"models\":[" + entry + "]} trailing").empty());
}

TEST(FirstSentence, CutsAfterTheFirstPeriodFollowedByABlank) {
    // Blanks around the text are trimmed first; "5.2" does not cut because the period is followed
    // by a digit, and text without such a period is returned whole.
    EXPECT_EQ(first_sentence("  One. Two. "), "One.");
    EXPECT_EQ(first_sentence("Version 5.2 is fast.  "), "Version 5.2 is fast.");
    EXPECT_EQ(first_sentence("No period here"), "No period here");
    EXPECT_EQ(first_sentence("Fast.\tCheap. Good."), "Fast.");          // a tab is a blank too
    EXPECT_EQ(first_sentence("Fast.\nCheap. Good."), "Fast.\nCheap.");  // a line feed is not
    EXPECT_EQ(first_sentence(""), "");
}

} // namespace
} // namespace qvn
