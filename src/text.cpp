/*
 * Holds the UTF-8 helpers, all walking the bytes with ICU's decoding macros through two local
 * cursors: `next_char` moves an index forward past one character and `previous_char` moves it back
 * before one. An ill-formed sequence comes back as a negative value and still moves the index, so
 * every loop advances and ends. `is_white` and the Alphabetic check reject negative values, so
 * such bytes count as ordinary characters in trimming, splitting and counting. Lower-casing goes
 * through an ICU string, and the lossy decoder writes the replacement character's three bytes in
 * place of each bad sequence.
 */
#include "text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qvn {

namespace {

// Decodes the character at byte `i`, moving `i` past it; a negative value for ill-formed bytes.
UChar32 next_char(std::string_view text, std::int32_t& i) {
    UChar32 c = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    U8_NEXT(s, i, length, c);
    return c;
}

// Decodes the character that ends before byte `i`, moving `i` to its start.
UChar32 previous_char(std::string_view text, std::int32_t& i) {
    UChar32 c = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    U8_PREV(s, 0, i, c);
    return c;
}

// The `c >= 0` test keeps ill-formed sequences from ever being taken as white space, so they end a
// trim and stay inside a word.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

} // namespace

// Stops at the first ill-formed sequence; empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::int32_t i = 0;
    while (static_cast<std::size_t>(i) < text.size()) {
        if (next_char(text, i) < 0) return false;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(bytes, out);
    return out;
}

// ASCII runs are copied in one append. Any other lead byte is decoded once, and either its own
// bytes or three replacement bytes are appended. For example "a\xC3" gives "a" and then, for the
// cut-off two-byte sequence, EF BF BD. A real U+FFFD in the input also takes the replacement
// branch, which writes the same three bytes it had.
void append_utf8_lossy(std::string_view bytes, std::string& out) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    std::size_t i = 0;
    while (i < length) {
        // Runs of ASCII are copied at once.
        std::size_t run = i;
        while (run < length && s[run] < 0x80) ++run;
        if (run > i) {
            out.append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        const std::size_t start = i;
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(s, i, length, c);
        if (c == 0xFFFD) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
}

// Walks back one character at a time on a copy, `before`, so `end` moves only past a character
// found to be white. An ill-formed byte at the end stops the trim.
std::string_view trim_white_space_end(std::string_view text) {
    auto end = static_cast<std::int32_t>(text.size());
    while (end > 0) {
        std::int32_t before = end;
        if (!is_white(previous_char(text, before))) break;
        end = before;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

// Leading white space is skipped first, then the rest is trimmed at the end. All-white text leaves
// an empty view for the end trim, which returns it unchanged.
std::string_view trim_white_space(std::string_view text) {
    std::int32_t start = 0;
    while (static_cast<std::size_t>(start) < text.size()) {
        std::int32_t after = start;
        if (!is_white(next_char(text, after))) break;
        start = after;
    }
    return trim_white_space_end(text.substr(static_cast<std::size_t>(start)));
}

std::string_view until_white_space(std::string_view text) {
    std::int32_t i = 0;
    while (static_cast<std::size_t>(i) < text.size()) {
        std::int32_t after = i;
        if (is_white(next_char(text, after))) break;
        i = after;
    }
    return text.substr(0, static_cast<std::size_t>(i));
}

// `word_start` is -1 between words and the byte offset of the current word inside one. For "  ab
// c", "ab" starts at 2 and is cut at the space at 4, and "c" starts at 5 and is closed after the
// loop.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::int32_t i = 0;
    std::int32_t word_start = -1;
    while (static_cast<std::size_t>(i) < text.size()) {
        const std::int32_t at = i;
        const bool white = is_white(next_char(text, i));
        if (white && word_start >= 0) {
            words.push_back(text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(at - word_start)));
            word_start = -1;
        } else if (!white && word_start < 0) {
            word_start = at;
        }
    }
    if (word_start >= 0) words.push_back(text.substr(static_cast<std::size_t>(word_start)));
    return words;
}

// Counts decoded steps, so "é" (two bytes) counts 1 and each ill-formed sequence counts 1.
std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    std::int32_t i = 0;
    while (static_cast<std::size_t>(i) < text.size()) {
        next_char(text, i);
        ++count;
    }
    return count;
}

// Cuts only at character boundaries, never inside a sequence; a count of 0 gives an empty view.
std::string_view first_scalars(std::string_view text, std::size_t count) {
    std::int32_t i = 0;
    for (std::size_t n = 0; n < count && static_cast<std::size_t>(i) < text.size(); ++n) {
        next_char(text, i);
    }
    return text.substr(0, static_cast<std::size_t>(i));
}

// The root locale keeps the result the same on every system. Full mapping can change the length:
// U+0130 becomes "i" followed by a combining dot above.
std::string to_lower_full(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool has_alphabetic(std::string_view text) {
    std::int32_t i = 0;
    while (static_cast<std::size_t>(i) < text.size()) {
        const UChar32 c = next_char(text, i);
        if (c >= 0 && u_isUAlphabetic(c)) return true;
    }
    return false;
}

// Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they never fall in A-Z and pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// High nibble first, so the byte 0x3A gives "3a"; the output is always twice the input length.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

} // namespace qvn
