#pragma once
// Bytes that held something secret (opened sealed texts, prompts, tokens, pixels). Every block of
// memory the buffer ever owned is overwritten with zeros over its whole capacity before it goes
// back to the allocator: on destruction, on growth and on wipe(). Move-only, so a secret is not
// copied by accident; copy it on purpose with clone().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace qvn {

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::string_view text) : bytes_(text.begin(), text.end()) {}
    explicit SecureBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecureBuffer(std::size_t size) : bytes_(size) {}

    SecureBuffer(SecureBuffer&&) noexcept = default;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
    ~SecureBuffer() = default; // the allocator wipes

    SecureBuffer clone() const { return SecureBuffer(bytes()); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    std::span<std::uint8_t> bytes() { return bytes_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

    void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
    void append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
    void reserve(std::size_t capacity) { bytes_.reserve(capacity); }
    void resize(std::size_t size) { bytes_.resize(size); }

    // Zeros the whole capacity now and leaves the buffer empty (the memory is kept).
    void wipe() noexcept {
        bytes_.resize(bytes_.capacity()); // never reallocates; makes the spare capacity addressable
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

// A zeroed buffer of `size` bytes, or none when the memory cannot be had: for large buffers whose
// size comes from outside (pictures), where running out of memory is a failure, not a crash.
inline std::optional<SecureBuffer> try_make_secure_buffer(std::size_t size) {
    try {
        return SecureBuffer(size);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::nullopt;
}

// Wipes the buffer and gives its memory back now (wipe() keeps the memory), leaving it empty.
inline void discard(SecureBuffer& buffer) noexcept { SecureBuffer gone(std::move(buffer)); }

// Overwrites the whole buffer of the text with zeros (a short text's, kept inside the string
// itself, too), then empties it.
inline void wipe_text(std::string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

} // namespace qvn
