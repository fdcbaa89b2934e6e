#include "platform/random.h"

#include <vector>

namespace qvn {

std::string random_hex(Random& random, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (!random.fill(bytes)) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

} // namespace qvn
