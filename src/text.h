#pragma once
// UTF-8 text helpers shared by the modules: validity, Unicode White_Space trimming, counting in
// scalar values, full lower-casing and the Alphabetic property (ICU tables, not <cctype>).
// Ill-formed bytes never stop a helper: each ill-formed sequence counts as one character that is
// neither white space nor a letter.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

bool is_valid_utf8(std::string_view text);

// Bytes as valid UTF-8: each ill-formed sequence becomes one U+FFFD (maximal subparts, as the
// Unicode standard recommends); everything else is kept byte for byte.
std::string decode_utf8_lossy(std::string_view bytes);
// The same text added at the end of `out`: at most three bytes for each byte read, so `out`
// reserved for that never grows on the way.
void append_utf8_lossy(std::string_view bytes, std::string& out);

// The text without Unicode white space at both ends (or at the end only).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The text up to, not including, its first Unicode white space character (all of it when it
// holds none).
std::string_view until_white_space(std::string_view text);

// The words of a text: the runs between Unicode white space, in order, none empty.
std::vector<std::string_view> split_white_space(std::string_view text);

// Number of Unicode scalar values.
std::size_t count_scalars(std::string_view text);

// The first `count` scalar values of the text (all of it when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

// Full Unicode lower-casing, independent of the user's locale.
std::string to_lower_full(std::string_view text);

// True when the text holds at least one character with the Unicode Alphabetic property.
bool has_alphabetic(std::string_view text);

// The text with A-Z turned into a-z and every other byte kept (for matching ASCII words).
std::string ascii_lower(std::string_view text);

// Bytes as lower-case hexadecimal, two digits each (digests, tokens).
std::string hex_lower(std::span<const std::uint8_t> bytes);

} // namespace qvn
