#pragma once
// The pages, styles and scripts of the user interface, embedded in the program Brotli-compressed
// and served from the application's own origin.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

struct PageEntry {
    std::string_view key;                  // "/index.html", "/scripts/main.js", ...
    std::span<const std::uint8_t> brotli;  // the file's bytes, Brotli-compressed
};

struct PageMap {
    std::vector<PageEntry> entries;
    // Script hash sources ('sha256-…', single quotes included) added to the policy's script-src.
    std::vector<std::string> script_hashes;
    // Inline-script hash sources per page key; empty lists: no page has an inline script.
    std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes;

    // Exact key lookup.
    const PageEntry* find(std::string_view key) const;
};

// The page map built into this program (generated at build time from pages/).
const PageMap& embedded_page_map();

// Decompresses a whole Brotli stream; none when the data is not a complete, valid stream or the
// output would exceed max_size.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data,
                                         std::size_t max_size = 64u << 20);

// "text/html", "text/css" or "text/javascript" by the key's extension; anything else is
// "application/octet-stream".
std::string_view content_type_for(std::string_view key);

} // namespace qvn
