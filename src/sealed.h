#pragma once
// Build-time configuration carried inside the program: named entries sealed with AES-256-GCM in
// two tables (configuration and prompt texts), opened only at the moment of use; and hidden short
// texts (backend paths and function names) stored scrambled and rebuilt at run time.
//
// The built-in tables and the hidden texts are written at build time by tools/seal from the
// CMake cache (QVN_BACKEND_URL, ...) and config/; see cmake/sealed.cmake.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secure_buffer.h"

namespace qvn {

// One sealed entry: the AES-256-GCM ciphertext followed by its 16-byte tag, no associated data.
struct SealedEntry {
    std::string_view name;
    std::span<const std::uint8_t, 12> nonce;
    std::span<const std::uint8_t> sealed;
};

// A table of entries with its key material: the AES key is `stored` XOR a keystream derived
// from `seed` (sealed_scheme.h).
struct SealedTable {
    std::span<const SealedEntry> entries;
    std::span<const std::uint8_t, 32> stored;
    std::uint64_t seed = 0;
};

enum class SealedTableId {
    configuration, // backend, site, update: KEY=VALUE lines
    prompts,       // common, attached, letter-only, choice, short, detailed
};

// The tables the program opens; App holds one (tests put their own tables in it).
struct SealedStore {
    const SealedTable* configuration = nullptr;
    const SealedTable* prompts = nullptr;

    const SealedTable* table(SealedTableId id) const {
        return id == SealedTableId::configuration ? configuration : prompts;
    }
};

// The tables built into this program.
SealedStore builtin_sealed_store();

// The entry's UTF-8 plain text, or none when the table has no entry of that name (nothing is
// decrypted then), the entry does not open, or its text is not UTF-8. The returned buffer wipes
// itself when released.
std::optional<SecureBuffer> open_sealed_entry(const SealedTable& table, std::string_view name);
std::optional<SecureBuffer> open_sealed_entry(const SealedStore& store, SealedTableId table,
                                              std::string_view name);

// The KEY=VALUE pairs of a text, in line order, as views into it. Lines end at "\n" (a "\r"
// before it goes too) and are trimmed; empty lines, lines starting with "#" and lines without
// "=" are skipped; key and value are split at the first "=" and trimmed.
std::vector<std::pair<std::string_view, std::string_view>> parse_env_lines(std::string_view text);

struct BackendConfig {
    std::string url; // without trailing slashes
    std::string key;
};

// From the configuration entry "backend" (keys url and key, the last line of a key wins); none
// when the entry is missing or either value is empty: accounts are unavailable in this build.
std::optional<BackendConfig> backend_config(const SealedStore& store);

// Rebuilds a hidden short text (hidden_texts.h): each stored byte XOR the keystream, read as
// one Latin-1 character.
std::string reveal_text(std::span<const std::uint8_t> stored);

} // namespace qvn
