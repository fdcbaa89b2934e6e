#pragma once
// Deterministic "random" bytes: a counter, or a refusal to simulate a broken source.
#include "platform/random.h"

namespace qvn::fakes {

class FakeRandom final : public Random {
public:
    bool fill(std::span<std::uint8_t> out) override {
        if (fail) return false;
        for (auto& b : out) b = next++;
        return true;
    }
    std::uint8_t next = 1;
    bool fail = false;
};

} // namespace qvn::fakes
