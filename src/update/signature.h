#pragma once
// minisign signatures of update installers: the prehashed form only (Ed25519 over the BLAKE2b-512
// digest of the file), with the global signature over the signature and its trusted comment.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

using Blake2b512 = std::array<std::uint8_t, 64>;

Blake2b512 blake2b512(std::string_view bytes);

// The digest of bytes given in pieces.
class Blake2b512Hasher {
public:
    Blake2b512Hasher();
    ~Blake2b512Hasher();
    Blake2b512Hasher(const Blake2b512Hasher&) = delete;
    Blake2b512Hasher& operator=(const Blake2b512Hasher&) = delete;

    void update(std::string_view piece);
    // The digest of every piece given so far; none when it could not be computed.
    std::optional<Blake2b512> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The signature file text that a manifest's `signature` stands for: its Base64 decoding (white
// space and "=" skipped anywhere, left-over bits dropped) when it holds only Base64 characters
// and decodes to UTF-8, else the text itself.
std::string signature_file_text(std::string_view field);

// Whether `signature_file` (minisign's four lines) signs the bytes whose digest is given, with
// the public key (minisign's one-line Base64 form, white space around it allowed): the key ids
// match, the algorithm is the prehashed one, the signature over the digest and the global
// signature over the signature and the trusted comment both verify.
bool verify_minisign_digest(std::string_view public_key, std::string_view signature_file, const Blake2b512& digest);
bool verify_minisign(std::string_view public_key, std::string_view signature_file, std::string_view bytes);

} // namespace qvn
