#pragma once
// The two keystreams of the sealed build-time data, shared by the program and the build tool that
// writes the data (tools/seal). Changing a constant here changes what every build writes and
// reads, so both sides always agree.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qvn::sealed_scheme {

// A table's AES key is never stored whole: the build stores key XOR table_keystream(seed).
inline std::array<std::uint8_t, 32> table_keystream(std::uint64_t seed) {
    std::array<std::uint8_t, 32> out{};
    std::uint64_t state = seed;
    for (std::size_t block = 0; block < 4; ++block) {
        // SplitMix64.
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t i = 0; i < 8; ++i) out[block * 8 + i] = static_cast<std::uint8_t>(z >> (8 * i));
    }
    return out;
}

// Hidden short texts: stored byte i is the text's byte i XOR hidden_text_key(counter_i), where the
// counter starts at 0 and advances by kHiddenTextStep after each byte.
inline constexpr std::uint64_t kHiddenTextStep = 0x6A09E667F3BCC909ull; // odd
inline constexpr std::uint64_t kHiddenTextOffset = 0xA54FF53A5F1D36F1ull;
inline constexpr std::uint64_t kHiddenTextMultiplier = 0xD6E8FEB86659FD93ull;

inline constexpr std::uint8_t hidden_text_key(std::uint64_t counter) {
    std::uint64_t z = (counter + kHiddenTextOffset) * kHiddenTextMultiplier;
    z ^= z >> 29;
    z *= kHiddenTextMultiplier;
    z ^= z >> 32;
    return static_cast<std::uint8_t>(z >> 24);
}

} // namespace qvn::sealed_scheme
