/*
 * Exercises the sealed store: reading the backend entry, splitting KEY=VALUE lines, opening
 * entries by exact name, refusing damaged, re-keyed or non-UTF-8 entries, checking the built-in
 * prompts, and round-tripping hidden texts through the generator. Most tests build a
 * TestSealedStore from name and text pairs, take its store() and pass that to open_sealed_entry or
 * backend_config, sometimes after damaging sealed bytes with flip_bit, truncate or change_seed
 * first. A failed open is expected as an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "hidden_texts.h"
#include "sealed.h"
#include "sealer.h"
#include "support/sealed_fixture.h"

namespace qvn {
namespace {

using testing::TestSealedStore;

std::string text_of(const std::optional<SecureBuffer>& buffer) {
    return buffer ? std::string(buffer->view()) : std::string("<none>");
}

TEST(BackendConfig, ReadsTheBackendEntry) {
    struct Case {
        const char* label;
        const char* entry;
        std::optional<BackendConfig> expected;
    };
    const Case cases[] = {
        {"plain", "url=https://b.example\nkey=k1", BackendConfig{"https://b.example", "k1"}},
        {"two trailing slashes go", "url=https://b.example//\nkey=k1", BackendConfig{"https://b.example", "k1"}},
        {"url of slashes only is empty", "url=///\nkey=k1", std::nullopt},
        {"empty key", "url=https://b.example\nkey=", std::nullopt},
        {"no key line", "url=https://b.example", std::nullopt},
        {"no url line", "key=k1", std::nullopt},
        {"second url line wins", "url=https://first\nkey=k1\nurl=https://second/", BackendConfig{"https://second", "k1"}},
        {"comment holding =", "  # url=https://commented\nurl=https://b\nkey=k1", BackendConfig{"https://b", "k1"}},
        {"line without = skipped", "url https://nope\nurl=https://b\nkey=k1", BackendConfig{"https://b", "k1"}},
        {"values keep =", "url=https://b/?x=y\nkey=abc==", BackendConfig{"https://b/?x=y", "abc=="}},
        {"CRLF lines", "url=https://b\r\nkey=k1\r\n", BackendConfig{"https://b", "k1"}},
        {"blanks around key and value", " \turl = https://b \n\tkey\t=\tk1 ", BackendConfig{"https://b", "k1"}},
        {"keys match exactly", "URL=https://b\nkey=k1", std::nullopt},
        {"other keys ignored", "url=https://b\nextra=1\nkey=k1", BackendConfig{"https://b", "k1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSealedStore sealed({{"backend", c.entry}});
        const auto config = backend_config(sealed.store());
        // Presence is compared first, so expected is only dereferenced when both sides hold a
        // config.
        ASSERT_EQ(config.has_value(), c.expected.has_value());
        if (config) {
            EXPECT_EQ(config->url, c.expected->url);
            EXPECT_EQ(config->key, c.expected->key);
        }
    }
}

TEST(BackendConfig, MissingOrBrokenEntryIsNotConfigured) {
    TestSealedStore without({{"site", "url=https://site"}});
    EXPECT_FALSE(backend_config(without.store()));

    TestSealedStore tampered({{"backend", "url=https://b\nkey=k1"}});
    // Flipping bit 3 of the sealed backend bytes makes the entry fail to open, and a damaged entry
    // reads as not configured, just like a missing one.
    tampered.flip_bit(SealedTableId::configuration, "backend", 3);
    EXPECT_FALSE(backend_config(tampered.store()));
}

TEST(ParseEnvLines, PairsInLineOrderAsViewsIntoTheText) {
    // Traced: the blank line and "# c=3" are skipped, "a=" gives an empty value, "=v" an empty
    // key, "not a pair\r" has no '=' and is dropped, "  d = x = y  \r" splits at its first '='
    // with both sides trimmed, and "last=1" counts without a closing line feed.
    const std::string text = "b=2\n\n# c=3\na=\n=v\nnot a pair\r\n  d = x = y  \r\nlast=1";
    const auto pairs = parse_env_lines(text);
    using Pair = std::pair<std::string_view, std::string_view>;
    ASSERT_EQ(pairs, (std::vector<Pair>{{"b", "2"}, {"a", ""}, {"", "v"}, {"d", "x = y"}, {"last", "1"}}));
    for (const auto& [key, value] : pairs) { // views, not copies
        // The bound includes the end of the text because an empty value may point at a line's end;
        // the pairs are only valid while text lives.
        EXPECT_TRUE(value.data() >= text.data() && value.data() <= text.data() + text.size());
    }
    EXPECT_TRUE(parse_env_lines("").empty());
    // Unicode white space is trimmed too (a no-break space and an ideographic space).
    EXPECT_EQ(parse_env_lines("\xC2\xA0key=value\xE3\x80\x80"), (std::vector<Pair>{{"key", "value"}}));
}

// Only the exact name in the asked table opens: a different case, a prefix, a trailing blank, an
// empty name or a prompts name such as "common" all fail.
TEST(SealedEntries, OpenByExactNameOnly) {
    TestSealedStore sealed({{"backend", "url=https://b\nkey=k"}, {"site", "url=https://s"}, {"update", ""}});
    const SealedStore store = sealed.store();
    EXPECT_EQ(text_of(open_sealed_entry(store, SealedTableId::configuration, "site")), "url=https://s");
    EXPECT_EQ(text_of(open_sealed_entry(store, SealedTableId::configuration, "update")), "");
    // Only configuration entries were passed in, yet "attached" opens from the prompts table, so
    // the fixture supplies prompt entries of its own.
    EXPECT_EQ(text_of(open_sealed_entry(store, SealedTableId::prompts, "attached")), "The picture is the file {image}.");
    for (const char* name : {"Site", "sit", "site ", "", "common"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(open_sealed_entry(store, SealedTableId::configuration, name));
    }
    // A default SealedStore opens nothing, not even a name the built-in store holds.
    EXPECT_FALSE(open_sealed_entry(SealedStore{}, SealedTableId::prompts, "common"));
}

// Each case damages "site" and passes the sealed size, text.size() + 16 = 19 + 16 = 35 here, so a
// case can reach the tag at the end (size - 1) or cut it one byte short; truncating to 15 leaves
// less than a tag.
TEST(SealedEntries, DamagedEntriesDoNotOpen) {
    const std::string text = "url=https://b\nkey=k";
    struct Case {
        const char* label;
        void (*damage)(TestSealedStore&, std::size_t size);
    };
    const Case cases[] = {
        {"ciphertext bit", [](TestSealedStore& s, std::size_t) { s.flip_bit(SealedTableId::configuration, "site", 0); }},
        {"tag bit", [](TestSealedStore& s, std::size_t size) { s.flip_bit(SealedTableId::configuration, "site", size - 1); }},
        {"tag cut short", [](TestSealedStore& s, std::size_t size) { s.truncate(SealedTableId::configuration, "site", size - 1); }},
        {"shorter than a tag", [](TestSealedStore& s, std::size_t) { s.truncate(SealedTableId::configuration, "site", 15); }},
        {"nothing left", [](TestSealedStore& s, std::size_t) { s.truncate(SealedTableId::configuration, "site", 0); }},
        {"wrong key", [](TestSealedStore& s, std::size_t) { s.change_seed(SealedTableId::configuration); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSealedStore sealed({{"site", text}, {"update", "feed=x"}});
        c.damage(sealed, text.size() + 16);
        EXPECT_FALSE(open_sealed_entry(sealed.store(), SealedTableId::configuration, "site"));
    }
    // Damage to one entry leaves its neighbours readable.
    TestSealedStore sealed({{"site", text}, {"update", "feed=x"}});
    // Each entry opens on its own, so a flipped bit in "site" does not stop "update" from opening.
    sealed.flip_bit(SealedTableId::configuration, "site", 2);
    EXPECT_EQ(text_of(open_sealed_entry(sealed.store(), SealedTableId::configuration, "update")), "feed=x");
}

TEST(SealedEntries, TextThatIsNotUtf8DoesNotOpen) {
    // The entries seal but must not open: a lone 0xFF, a cut-off two-byte sequence, an overlong
    // form and an encoded surrogate; valid two- and four-byte sequences come back unchanged.
    for (const char* bad : {"\xFF", "caf\xC3", "\xC0\xAF" /* overlong */, "\xED\xA0\x80" /* surrogate */}) {
        TestSealedStore sealed({{"site", std::string("url=") + bad}});
        EXPECT_FALSE(open_sealed_entry(sealed.store(), SealedTableId::configuration, "site"));
    }
    TestSealedStore good({{"site", "url=caf\xC3\xA9 \xF0\x9F\x98\x80"}});
    EXPECT_EQ(text_of(open_sealed_entry(good.store(), SealedTableId::configuration, "site")),
              "url=caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(SealedEntries, BuiltInPromptsAllOpen) {
    // Every built-in prompt must open, be non-empty and not end in a line feed.
    const SealedStore store = builtin_sealed_store();
    for (const char* name : {"common", "attached", "letter-only", "choice", "short", "detailed"}) {
        SCOPED_TRACE(name);
        const auto text = open_sealed_entry(store, SealedTableId::prompts, name);
        ASSERT_TRUE(text);
        EXPECT_FALSE(text->empty());
        EXPECT_NE(text->view().back(), '\n'); // the prompt is joined as common + "\n\n" + mode text
    }
    // The attached prompt keeps the {image} placeholder.
    EXPECT_NE(text_of(open_sealed_entry(store, SealedTableId::prompts, "attached")).find("{image}"), std::string::npos);
    // The details window splits a detailed answer at this line.
    EXPECT_NE(text_of(open_sealed_entry(store, SealedTableId::prompts, "detailed")).find("\nWhy the others are wrong:\n"),
              std::string::npos);
}

TEST(HiddenTexts, RoundTripThroughTheGenerator) {
    // scramble_text must change the bytes and reveal_text must restore the exact UTF-8, including
    // characters up to U+00FF.
    for (const std::string text : {"/rest/v1/", "abcde", "caf\xC3\xA9 \xC3\xBF\xC2\x80!"}) {
        SCOPED_TRACE(text);
        const auto stored = seal::scramble_text(text);
        ASSERT_TRUE(stored);
        EXPECT_NE(std::string(stored->begin(), stored->end()), text);
        EXPECT_EQ(reveal_text(*stored), text);
    }
    // One stored byte per character: Latin-1 only.
    EXPECT_EQ(seal::scramble_text("caf\xC3\xA9")->size(), 4u);
    EXPECT_FALSE(seal::scramble_text("\xE2\x82\xAC")); // the euro sign is not Latin-1
    // A lead byte with no continuation byte is refused.
    EXPECT_FALSE(seal::scramble_text("\xC3"));
    // Repeated characters do not repeat in the stored bytes.
    const auto stored = seal::scramble_text("aaaaaaaa");
    // Eight equal characters giving more than four distinct stored bytes shows the stored byte
    // depends on position, not on the character alone.
    EXPECT_GT(std::set<std::uint8_t>(stored->begin(), stored->end()).size(), 4u);
}

TEST(HiddenTexts, BackendTextsHaveTheLengthsTheBackendExpects) {
    struct Case {
        const char* label;
        std::string revealed;
        std::size_t length;
    };
    const Case cases[] = {
        {"data prefix", reveal_text(hidden::kDataPrefix), 13},
        {"function prefix", reveal_text(hidden::kFunctionPrefix), 14},
        {"snapshot path", reveal_text(hidden::kSnapshotPath), 16},
        {"standing path", reveal_text(hidden::kStandingPath), 19},
        {"feedback path", reveal_text(hidden::kFeedbackPath), 15},
        {"referral function", reveal_text(hidden::kReferralFunction), 5},
        {"feedback function", reveal_text(hidden::kFeedbackFunction), 8},
        {"probe path", reveal_text(hidden::kProbePath), 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Lengths are counted in bytes of the revealed text.
        EXPECT_EQ(c.revealed.size(), c.length);
    }
    // Prefixes join the base address and a name with nothing in between.
    for (const std::string& prefix : {reveal_text(hidden::kDataPrefix), reveal_text(hidden::kFunctionPrefix)}) {
        // Both prefixes must start and end with '/'.
        EXPECT_EQ(prefix.front(), '/');
        EXPECT_EQ(prefix.back(), '/');
    }
    EXPECT_EQ(reveal_text(hidden::kProbePath).front(), '/');
}

} // namespace
} // namespace qvn
