/*
 * Verifies minisign signatures over BLAKE2b-512 digests with OpenSSL's Ed25519. The public key and
 * each signature line pass a strict one-line Base64 decoder and a fixed-size check before any
 * cryptography runs. Blake2b512Hasher lets a caller hash a file in pieces and pass the digest to
 * verify_minisign_digest, and signature_file_text accepts a manifest field that is either the
 * signature file itself or its Base64 form.
 */
#include "update/signature.h"

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "text.h"

namespace qvn {

namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kEd25519Size = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict Base64 of one line: the standard alphabet, padded to a multiple of four.
std::optional<std::vector<std::uint8_t>> decode_base64_line(std::string_view text) {
    // Only trailing "=" count as padding, at most two; an "=" anywhere else fails as a character
    // outside the alphabet. Empty text decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = base64_value(text[i]);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // What is left after the full groups: two characters give one byte, three give two, and a
    // single character cannot make a byte, so it fails. "QQ==" gives "A" and "QUI=" gives "AB".
    if (count == 2) {
        out.push_back(static_cast<std::uint8_t>(bits >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else if (count != 0) {
        return std::nullopt;
    }
    return out;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Ed25519 is one-shot in OpenSSL, so the context is set up with no digest and the whole message is
// verified in one EVP_DigestVerify call. A key or context that cannot be created counts as a
// failed verification.
bool ed25519_verify(const std::uint8_t* public_key, const std::uint8_t* signature, const std::uint8_t* message,
                    std::size_t size) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, kEd25519Size));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, kSignatureSize, message, size) == 1;
}

std::string_view without_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

} // namespace

// ok records whether every step so far succeeded; once it is false, later updates are skipped and
// finish gives none.
struct Blake2b512Hasher::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) == 1;
};

Blake2b512Hasher::Blake2b512Hasher() : state_(std::make_unique<State>()) {}

Blake2b512Hasher::~Blake2b512Hasher() = default;

void Blake2b512Hasher::update(std::string_view piece) {
    state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx.get(), piece.data(), piece.size()) == 1;
}

std::optional<Blake2b512> Blake2b512Hasher::finish() {
    Blake2b512 digest{};
    unsigned int size = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

Blake2b512 blake2b512(std::string_view bytes) {
    Blake2b512Hasher hasher;
    hasher.update(bytes);
    return hasher.finish().value_or(Blake2b512{});
}

// Takes 6 bits per character and emits a byte whenever 8 are pending, so white space and "=" may
// appear anywhere; "TWE=" yields "Ma" and the last two bits are dropped. A plain minisign file
// holds characters such as ":" outside the alphabet and comes back unchanged.
std::string signature_file_text(std::string_view field) {
    std::string decoded;
    decoded.reserve(field.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : field) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
        const int value = base64_value(c);
        if (value < 0) return std::string(field);
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            decoded.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    // Text that only looks like Base64 but decodes to bytes that are not UTF-8 is also taken as
    // the file itself.
    if (!is_valid_utf8(decoded)) return std::string(field);
    return decoded;
}

bool verify_minisign_digest(std::string_view public_key, std::string_view signature_file, const Blake2b512& digest) {
    // The public key: "Ed", the key id, the Ed25519 key.
    const auto key = decode_base64_line(trim_white_space(public_key));
    // The key must decode to 42 bytes: two algorithm bytes, the 8-byte key id, then the 32-byte
    // Ed25519 key.
    if (!key || key->size() != 2 + kKeyIdSize + kEd25519Size || (*key)[0] != 'E' || (*key)[1] != 'd') return false;

    // The four lines: a free comment, the signature, the trusted comment, the global signature.
    std::vector<std::string_view> lines;
    std::string_view rest = signature_file;
    // Only four lines are split off; anything after them must be white space, so a fifth non-blank
    // line rejects the file. A trailing carriage return is dropped, so CRLF files read the same.
    while (lines.size() < 4 && !rest.empty()) {
        const auto end = rest.find('\n');
        lines.push_back(without_cr(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (lines.size() != 4 || !trim_white_space(rest).empty()) return false;
    const auto signature = decode_base64_line(lines[1]);
    if (!signature || signature->size() != 2 + kKeyIdSize + kSignatureSize) return false;
    if (!lines[2].starts_with(kTrustedPrefix)) return false;
    const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
    const auto global = decode_base64_line(lines[3]);
    if (!global || global->size() != kSignatureSize) return false;

    // Only the prehashed algorithm: "ED". The legacy "Ed" signs the bytes themselves.
    if ((*signature)[0] != 'E' || (*signature)[1] != 'D') return false;
    // The key id in the signature must equal the key's, so a file signed with another key fails
    // before any verification.
    if (!std::equal(signature->begin() + 2, signature->begin() + 2 + kKeyIdSize, key->begin() + 2)) return false;

    const std::uint8_t* ed_key = key->data() + 2 + kKeyIdSize;
    const std::uint8_t* ed_signature = signature->data() + 2 + kKeyIdSize;
    if (!ed25519_verify(ed_key, ed_signature, digest.data(), digest.size())) return false;

    // The global signature covers the 64 signature bytes followed by the trusted comment after its
    // prefix, so the comment cannot change without this failing.
    std::vector<std::uint8_t> signed_comment(ed_signature, ed_signature + kSignatureSize);
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    return ed25519_verify(ed_key, global->data(), signed_comment.data(), signed_comment.size());
}

bool verify_minisign(std::string_view public_key, std::string_view signature_file, std::string_view bytes) {
    return verify_minisign_digest(public_key, signature_file, blake2b512(bytes));
}

} // namespace qvn
