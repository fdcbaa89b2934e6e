#include "sealer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sealed_scheme.h"

namespace qvn::seal {

std::optional<TableKey> random_table_key() {
    TableKey out;
    std::array<std::uint8_t, 8> seed{};
    if (RAND_bytes(out.key.data(), static_cast<int>(out.key.size())) != 1 ||
        RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < seed.size(); ++i) out.seed |= std::uint64_t{seed[i]} << (8 * i);
    const auto stream = sealed_scheme::table_keystream(out.seed);
    for (std::size_t i = 0; i < out.key.size(); ++i) out.stored[i] = out.key[i] ^ stream[i];
    return out;
}

std::optional<std::array<std::uint8_t, 12>> random_nonce() {
    std::array<std::uint8_t, 12> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::nullopt;
    return nonce;
}

std::optional<std::vector<std::uint8_t>> seal_text(const std::array<std::uint8_t, 32>& key,
                                                   const std::array<std::uint8_t, 12>& nonce,
                                                   std::string_view plain) {
    std::vector<std::uint8_t> out(plain.size() + 16 + 1); // +1: never hand EVP a null pointer
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return std::nullopt;
    int written = 0;
    int final_written = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + written, &final_written) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || static_cast<std::size_t>(written + final_written) != plain.size()) return std::nullopt;
    out.resize(plain.size() + 16);
    return out;
}

std::optional<std::vector<std::uint8_t>> scramble_text(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::uint8_t latin1 = lead;
        if (lead >= 0x80) { // only C2/C3 + continuation encode U+0080..U+00FF
            if ((lead != 0xC2 && lead != 0xC3) || i + 1 >= text.size()) return std::nullopt;
            const auto next = static_cast<std::uint8_t>(text[++i]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            latin1 = static_cast<std::uint8_t>(((lead & 0x03) << 6) | (next & 0x3F));
        }
        out.push_back(latin1 ^ sealed_scheme::hidden_text_key(counter));
        counter += sealed_scheme::kHiddenTextStep;
    }
    return out;
}

} // namespace qvn::seal
