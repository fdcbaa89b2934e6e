/*
 * Draws count random bytes and returns them as lower-case hex, two characters per byte.
 */
#include "platform/random.h"
#include "text.h"

#include <vector>

namespace qvn {

std::string random_hex(Random& random, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // A failed fill returns empty text, never the hex of the zeroed buffer.
    if (!random.fill(bytes)) return {};
    return hex_lower(bytes);
}

} // namespace qvn
