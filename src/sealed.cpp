/*
 * Opens the sealed tables built into the program, and rebuilds the hidden short texts.
 * open_sealed_entry finds an entry by name and passes it to decrypt. decrypt rebuilds the table
 * key from the seed's keystream and the stored bytes, runs AES-256-GCM with the entry's nonce and
 * trailing tag, and cleanses the key afterwards. backend_config opens the "backend" entry, reads
 * its lines with parse_env_lines and copies url and key out before the opened buffer goes.
 * reveal_text stands apart: it XORs each byte with hidden_text_key, then turns Latin-1 into UTF-8.
 */
#include "sealed.h"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "sealed_scheme.h"
#include "text.h"

namespace qvn {

// Written at build time (sealed_tables.cpp in the build's generated folder).
namespace sealed_builtin {
extern const SealedTable configuration;
extern const SealedTable prompts;
} // namespace sealed_builtin

namespace {

// The full-length GCM tag. These are the last 16 bytes of each entry's sealed data and are not
// part of the ciphertext.
constexpr std::size_t kTagSize = 16;

std::optional<SecureBuffer> decrypt(const SealedTable& table, const SealedEntry& entry) {
    // An entry too short to hold a tag is rejected before any key material is built.
    if (entry.sealed.size() < kTagSize) return std::nullopt;
    const std::size_t text_size = entry.sealed.size() - kTagSize;

    std::array<std::uint8_t, 32> key = sealed_scheme::table_keystream(table.seed);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] ^= table.stored[i];

    // GCM adds no padding, so the plain text is exactly as long as the ciphertext.
    SecureBuffer plain(text_size);
    std::uint8_t spare = 0; // EVP wants a valid pointer even for an empty text
    std::uint8_t* out = text_size > 0 ? plain.data() : &spare;
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy(entry.sealed.end() - kTagSize, entry.sealed.end(), tag.begin());

    bool ok = false;
    if (EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new()) {
        int written = 0;
        int final_written = 0;
        // The order of steps matters. The cipher is chosen first, then the IV length from the
        // 12-byte nonce, then the key and nonce. The expected tag must be set before Final, which
        // is where it is checked, so a wrong key, a wrong nonce or any changed byte fails there.
        // && stops at the first failing step and leaves ok false.
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(entry.nonce.size()),
                                 nullptr) == 1 &&
             EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), entry.nonce.data()) == 1 &&
             EVP_DecryptUpdate(ctx, out, &written, entry.sealed.data(),
                               static_cast<int>(text_size)) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                 tag.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx, out + written, &final_written) == 1 &&
             static_cast<std::size_t>(written + final_written) == text_size;
        EVP_CIPHER_CTX_free(ctx); // clears the cipher state
    }
    OPENSSL_cleanse(key.data(), key.size());
    // The UTF-8 check lets callers read the result as text through view().
    if (!ok || !is_valid_utf8(plain.view())) return std::nullopt; // `plain` wipes itself
    return plain;
}

} // namespace

// The pointers refer to the generated tables, which live for the whole run.
SealedStore builtin_sealed_store() {
    return SealedStore{&sealed_builtin::configuration, &sealed_builtin::prompts};
}

// A linear scan for the exact name. With duplicate names only the first entry is tried, and if it
// fails to open the result is none.
std::optional<SecureBuffer> open_sealed_entry(const SealedTable& table, std::string_view name) {
    for (const SealedEntry& entry : table.entries) {
        if (entry.name == name) return decrypt(table, entry);
    }
    return std::nullopt;
}

std::optional<SecureBuffer> open_sealed_entry(const SealedStore& store, SealedTableId table,
                                              std::string_view name) {
    // A store with a table pointer left null gives none.
    const SealedTable* found = store.table(table);
    if (found == nullptr) return std::nullopt;
    return open_sealed_entry(*found, name);
}

// The pairs are views into `text`, so they are valid only while the caller keeps that text alive.
// Example: "# c\r\n a = 1 \n=v\nk" gives ("a", "1") and ("", "v"). The comment is skipped, and "k"
// has no '='.
std::vector<std::pair<std::string_view, std::string_view>> parse_env_lines(std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // The last line has no feed, and emptying text ends the loop.
        text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_white_space(line);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        pairs.emplace_back(trim_white_space(line.substr(0, equals)), trim_white_space(line.substr(equals + 1)));
    }
    return pairs;
}

// The trailing slashes are cut after the loop, so a url made only of slashes ends up empty and
// gives none.
std::optional<BackendConfig> backend_config(const SealedStore& store) {
    std::optional<SecureBuffer> text = open_sealed_entry(store, SealedTableId::configuration, "backend");
    if (!text) return std::nullopt;
    std::string_view url;
    std::string_view key;
    bool have_url = false;
    bool have_key = false;
    for (const auto& [name, value] : parse_env_lines(text->view())) {
        if (name == "url") {
            url = value;
            have_url = true;
        } else if (name == "key") {
            key = value;
            have_key = true;
        }
    }
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (!have_url || !have_key || url.empty() || key.empty()) return std::nullopt;
    return BackendConfig{std::string(url), std::string(key)}; // `text` wipes itself here
}

// The counter must advance after every byte exactly as the build tool does, or each byte after the
// first comes out wrong.
std::string reveal_text(std::span<const std::uint8_t> stored) {
    std::string text;
    text.reserve(stored.size() * 2);
    std::uint64_t counter = 0;
    for (const std::uint8_t byte : stored) {
        const auto plain = static_cast<std::uint8_t>(byte ^ sealed_scheme::hidden_text_key(counter));
        counter += sealed_scheme::kHiddenTextStep;
        if (plain < 0x80) {
            text.push_back(static_cast<char>(plain));
        } else { // Latin-1 to UTF-8
            // Example: plain 0xE9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9. The output is at
            // most twice the input, which the reserve covers.
            text.push_back(static_cast<char>(0xC0 | (plain >> 6)));
            text.push_back(static_cast<char>(0x80 | (plain & 0x3F)));
        }
    }
    return text;
}

} // namespace qvn
