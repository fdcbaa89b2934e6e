/*
 * Looks up embedded interface files by exact key, unpacks their Brotli bytes under a size cap, and
 * names a content type from the key; the functions share no state.
 */
#include "page_map.h"

#include <brotli/decode.h>

namespace qvn {

// The first exact match in entry order wins; a missing key gives nullptr.
const PageEntry* PageMap::find(std::string_view key) const {
    for (const auto& e : entries) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data, std::size_t max_size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const std::uint8_t* next_in = data.data();
    std::size_t avail_in = data.size();
    std::uint8_t buffer[16384];
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Runs while the decoder reports it needs more output room; truncated input stops at
    // NEEDS_MORE_INPUT, which is not SUCCESS, and so yields none.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        const std::size_t produced = sizeof buffer - avail_out;
        // Checked before appending, so out never passes max_size: with max_size 20000, the second
        // full 16384-byte chunk would make 32768 and fails.
        if (out.size() + produced > max_size) {
            result = BROTLI_DECODER_RESULT_ERROR;
            break;
        }
        out.append(reinterpret_cast<const char*>(buffer), produced);
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the end of the stream mean the data is not one clean stream.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

std::string_view content_type_for(std::string_view key) {
    auto ends_with = [&](std::string_view ext) {
        return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
    };
    // Matching is by suffix only and case-sensitive: "/a.HTML" and "/a.json" both fall through to
    // application/octet-stream.
    if (ends_with(".html")) return "text/html";
    if (ends_with(".css")) return "text/css";
    if (ends_with(".js")) return "text/javascript";
    return "application/octet-stream";
}

} // namespace qvn
