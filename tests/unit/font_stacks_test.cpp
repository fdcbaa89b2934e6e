#include "font_stacks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qvn {
namespace {

const std::set<std::string, std::less<>> kInstalled = {"DejaVu Sans", "Noto Sans Mono"};
bool installed(std::string_view family) { return kInstalled.contains(family); }

TEST(FontStacks, AbsentFamiliesLeaveTheFontTokens) {
    struct Case {
        const char* css;
        const char* expected;
    } cases[] = {
        // Quoted and unquoted names the machine lacks go; generic families stay.
        {":root { --font-ui: \"Segoe UI\", -apple-system, BlinkMacSystemFont, system-ui, sans-serif; }",
         ":root { --font-ui: system-ui, sans-serif; }"},
        // An installed family keeps its place and its quotes.
        {"--font-mono: ui-monospace, 'Noto Sans Mono', Consolas, monospace;",
         "--font-mono: ui-monospace, 'Noto Sans Mono', monospace;"},
        // A list's last family stays even when absent, so no list ends empty.
        {"--font-brand: \"Segoe UI\", \"SF Pro\";", "--font-brand: \"SF Pro\";"},
        // A value across lines, ended by the block rather than ";".
        {"a{--font-display: \"Segoe UI Variable Display\",\n    DejaVu Sans,\n    sans-serif}",
         "a{--font-display: DejaVu Sans, sans-serif}"},
        // Commas inside quotes are part of the name.
        {"--font-x: \"A, B\", serif;", "--font-x: serif;"},
        // Uses of the tokens, other properties and other custom properties are left as they are.
        {"body { font: 13.5px/1.5 var(--font-ui); font-family: \"Segoe UI\", serif; --fonts: \"Segoe UI\"; }",
         "body { font: 13.5px/1.5 var(--font-ui); font-family: \"Segoe UI\", serif; --fonts: \"Segoe UI\"; }"},
        // Anything that is not a plain name (a var(), an escape) is kept.
        {"--font-y: var(--font-ui), \"Seg\\\"oe\", serif;", "--font-y: var(--font-ui), \"Seg\\\"oe\", serif;"},
        // Escapes stay whole: an escaped space or the space that closes a hex escape is part of
        // the name, so the comma after it still separates two families.
        {"--font-x:\\ ,", "--font-x: \\ , "},
        {"--font-x: Segoe\\ UI\\ , serif;", "--font-x: Segoe\\ UI\\ , serif;"},
        {"--font-x: \\31 , \\31  , serif;", "--font-x: \\31 , \\31 , serif;"},
        {"--font-x: a\\\\ , serif;", "--font-x: a\\\\, serif;"},
        {"", ""},
        {"--font-", "--font-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drop_absent_font_families(c.css, installed), c.expected) << c.css;
    }
}

TEST(FontStacks, ManyUsesWithoutADeclarationAreCopiedInOnePass) {
    std::string uses;
    for (int i = 0; i < 200000; ++i) uses += "--font-ui --font-mono ";
    EXPECT_EQ(drop_absent_font_families(uses + ";", installed), uses + ";");
    EXPECT_EQ(drop_absent_font_families(uses, installed), uses);
}

TEST(FontStacks, EachFamilyIsAskedAboutOnlyWhereItCounts) {
    std::multiset<std::string> asked;
    drop_absent_font_families("--font-ui: \"Segoe UI\", system-ui, \"Last\"; --font-mono: monospace;",
                              [&](std::string_view family) {
                                  asked.emplace(family);
                                  return false;
                              });
    EXPECT_EQ(asked, (std::multiset<std::string>{"Segoe UI"}));
}

} // namespace
} // namespace qvn
