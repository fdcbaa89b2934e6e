#pragma once
// Digests of test bytes in lower-case hexadecimal, worked out apart from the program's own code.
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace qvn::testing {

inline std::string digest_hex(const EVP_MD* kind, std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &size, kind, nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

inline std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }
inline std::string sha512_hex(std::string_view bytes) { return digest_hex(EVP_sha512(), bytes); }

} // namespace qvn::testing
