#pragma once
// Cryptographically strong random bytes (tokens, keys, nonces, PKCE verifiers).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qvn {

class Random {
public:
    virtual ~Random() = default;
    // Fills the buffer; returns false when no source of randomness answered.
    virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// Lower-case hex of `count` random bytes, or an empty text when randomness failed.
std::string random_hex(Random& random, std::size_t count);

} // namespace qvn
