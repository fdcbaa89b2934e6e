// Cleaning a reply, cutting a leading phrase, classifying error texts, the answer texts of each
// answer mode, and the failure messages.
#include <gtest/gtest.h>

#include "reply.h"

namespace qvn {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(CleanReply, FencesQuotesAndWhiteSpace) {
    struct Case {
        std::string raw;
        std::optional<std::string> clean;
    };
    const Case cases[] = {
        {"```json\nB\n```", "B"},
        {"  \n```\nB) Paris\nbecause\n```  ", "B) Paris\nbecause"},
        {"```B```", "B"},                         // no line feed: the whole body
        {"```json\n{\"a\": \"```\"}\n```", "{\"a\": \"```\"}"}, // the last fence closes
        {"```C", "```C"},                         // no closing fence: left as it was
        {"```\n```", std::nullopt},               // an empty fence
        {"  \"C\"  ", "C"},
        {"\"\"\" C \"\"", "C"},
        {"\"\"", std::nullopt},
        {"\"", std::nullopt},
        {"say \"hi\" now", "say \"hi\" now"},      // inner quotes stay
        {"\u00a0\u2003C\u3000\r\n", "C"},          // Unicode white space
        {"\u200bC", "\u200bC"},                    // zero-width space is not White_Space
        {" \t\r\n ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_reply(c.raw), c.clean) << c.raw;
    }
}

TEST(CleanReply, LengthIsCountedInScalarValues) {
    EXPECT_TRUE(clean_reply(repeat("a", 4000)));
    EXPECT_FALSE(clean_reply(repeat("a", 4001)));
    // 4000 characters of two, three and four bytes each are still one answer.
    for (auto ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
        EXPECT_EQ(clean_reply(repeat(ch, 4000)), repeat(ch, 4000)) << ch;
        EXPECT_FALSE(clean_reply(repeat(ch, 4001))) << ch;
    }
    // Surrounding white space and quotes do not count.
    EXPECT_TRUE(clean_reply("  \"" + repeat("a", 4000) + "\"\n"));
    // The cap is a parameter so it can be tuned.
    EXPECT_FALSE(clean_reply("abc", 2));
}

TEST(StripAnswerPrefix, EachPhraseInOrder) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"The Correct Answer Is: B", "B"},
        {"the correct answer: B", "B"},
        {"THE ANSWER IS - C", "C"},
        {"Correct answer: D) Paris", "D) Paris"},
        {"answer:B", "B"},
        {"ANSWER - C", "C"},
        {"Answer:", "Answer:"},                      // nothing would remain, so the line stays
        {"Answer: - :", "Answer: - :"},
        {"the answer isn't clear", "n't clear"},     // no word boundary is needed
        {"The correct answer is: the answer is B", "the answer is B"}, // only one phrase goes
        {"Answer:\t-\tB", "B"},                      // a tab counts as a blank
        {"Answer:\n- B", "- B"},                     // a line feed is not a blank: only trimmed
        {"Answer\u00a0: B", "Answer\u00a0: B"},      // the phrase must match byte for byte
        {"Paris", "Paris"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(strip_answer_prefix(in), out) << in;
    }
}

TEST(ClassifyAiError, FirstGroupWins) {
    const std::pair<std::string_view, AnswerError> cases[] = {
        {"Error: 429 Too Many Requests", AnswerError::RateLimited},
        {"Please run /login", AnswerError::NotConnected},
        {"Request timed out", AnswerError::NoInternet},
        {"auth timed out", AnswerError::NotConnected},           // sign-in before network
        {"You exceeded your quota", AnswerError::RateLimited},
        {"", AnswerError::SomethingWentWrong},
        {"request id 1401997", AnswerError::NotConnected},       // 401 inside a longer number
        {"This model requires a newer version of Codex; rate limit", AnswerError::NeedsUpdate},
        {"model is not supported when using Codex with a ChatGPT account", AnswerError::NeedsUpdate},
        {"model requires more system memory (5.1 GiB) than is available", AnswerError::NotEnoughMemory},
        {"CUDA error: out of memory, network", AnswerError::NotEnoughMemory},
        {"RATE_LIMIT_EXCEEDED", AnswerError::RateLimited},
        {"Invalid API key \u00b7 Please run /login", AnswerError::NotConnected},
        {"getaddrinfo ENOTFOUND api.example.com", AnswerError::NoInternet},
        {"ConnectionRefused", AnswerError::NoInternet},
        {"NETWORK ERROR", AnswerError::NoInternet},
        {"NETWOR\u212A DOWN", AnswerError::NoInternet},          // the Kelvin sign lower-cases to k
        {"RATE L\u0130M\u0130T", AnswerError::SomethingWentWrong}, // İ lower-cases to i + a combining dot
        {"segmentation fault", AnswerError::SomethingWentWrong},
        {"\xFF\xFE quota", AnswerError::RateLimited},                // ill-formed bytes do not stop it
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(classify_ai_error(text), kind) << text;
    }
}

TEST(LetterOnly, CutsOnlyAnOptionMarker) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"C) Saturn", "C"},
        {"c. Mercury", "c"},
        {"B: The mitochondria", "B"},
        {"3. Paris", "3"},
        {"iv) A plant cell", "iv"},
        {"IV) A plant cell", "IV"},
        {"E.g. first", "E"},
        {"Iv) A plant cell", "Iv) A plant cell"},
        {"ab) x", "ab) x"},
        {"Option B) Saturn", "Option B) Saturn"},
        {"A) Yes, it is", "A) Yes, it is"},
        {"12) 144", "12) 144"},
        {"C)", "C)"},
        {"Saturn", "Saturn"},
        {"1234) Year", "1234"},              // four bytes
        {"12345) Year", "12345) Year"},      // five
        {") Saturn", ") Saturn"},            // no head
        {"A) \u00c9toile", "A"},             // a non-ASCII letter counts
        {"A) \u5317\u4eac", "A"},             // so does any Alphabetic character
        {"A) 3 + 4 = 7", "A) 3 + 4 = 7"},
        {"A) Paris: France", "A) Paris: France"},
        {"\u00c9) Saturn", "\u00c9) Saturn"}, // only ASCII letters are options
    };
    for (const auto& [line, answer] : cases) {
        EXPECT_EQ(letter_only_answer(line), answer) << line;
    }
}

TEST(Tooltip, CutsAfterFortyEightCharacters) {
    const std::string exact = repeat("\u00e9", 48);
    EXPECT_EQ(shorten_for_tooltip(exact), exact);
    EXPECT_EQ(shorten_for_tooltip(repeat("\u00e9", 49)), repeat("\u00e9", 47) + "\u2026");
    // Blanks at the cut are dropped before the ellipsis.
    EXPECT_EQ(shorten_for_tooltip(repeat("a", 45) + "  \u3000 b"), repeat("a", 45) + "\u2026");
    EXPECT_EQ(shorten_for_tooltip(""), "");
}

TEST(AnswerTextForMode, EachModeFromTheSameReply) {
    const std::string reply = "\n\n  The correct answer is C) Saturn  \r\nSaturn has the most moons.\n";
    struct Case {
        AnswerMode mode;
        std::string text;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {AnswerMode::LetterOnly, "C", std::nullopt},
        {AnswerMode::Choice, "C) Saturn", std::nullopt},
        {AnswerMode::Short, "C) Saturn", std::nullopt},
        {AnswerMode::Detailed, "C) Saturn",
         "The correct answer is C) Saturn  \r\nSaturn has the most moons."},
    };
    for (const auto& c : cases) {
        const auto shown = answer_text_for_mode(reply, c.mode);
        EXPECT_EQ(shown.text, c.text) << answer_mode_id(c.mode);
        EXPECT_EQ(shown.excerpt, c.text);
        EXPECT_EQ(shown.detail, c.detail);
    }
    const std::string long_line = repeat("x", 60);
    const auto shown = answer_text_for_mode(long_line + "\nmore", AnswerMode::Detailed);
    EXPECT_EQ(shown.text, long_line);
    EXPECT_EQ(shown.excerpt, repeat("x", 47) + "\u2026");
    EXPECT_EQ(first_reply_line(" \r\n\t\n"), "");
}

TEST(AnswerErrorMessages, FilledInTheirOrder) {
    const std::optional<std::string> gemini = "Gemini";
    EXPECT_EQ(answer_error_message(AnswerError::RateLimited, gemini, "Ctrl + M"),
              "Gemini rate limit reached. Press Ctrl + M to switch AI.");
    EXPECT_EQ(answer_error_message(AnswerError::NotInstalled, std::nullopt, "Ctrl + M"),
              "Your AI is not installed. Open Settings to set up.");
    EXPECT_EQ(answer_error_message(AnswerError::TookTooLong, gemini, "Ctrl + Shift + Num 7"),
              "That took too long. Try again or switch AI (Ctrl + Shift + Num 7).");
    EXPECT_EQ(answer_error_message(AnswerError::SomethingWentWrong, gemini, "Alt + F5"),
              "Something went wrong. Try again or switch AI (Alt + F5).");
    EXPECT_EQ(answer_error_message(AnswerError::SignInRequired, gemini, "x"), "Please sign in to get answers!");
    // A label that itself holds "{}" is not filled again.
    EXPECT_EQ(answer_error_message(AnswerError::RateLimited, std::string("{}"), "Ctrl + M"),
              "{} rate limit reached. Press Ctrl + M to switch AI.");
    EXPECT_EQ(static_cast<int>(AnswerError::SomethingWentWrong), 17);
    EXPECT_EQ(static_cast<int>(AnswerError::SignInRequired), 13);
}

} // namespace
} // namespace qvn
