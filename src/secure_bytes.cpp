/*
 * Implements SecureBytes as one new[] block with separate size and capacity. wipe, destruction,
 * move-assignment, allocate and growth in append each cleanse the block's full capacity before
 * deleting it. A move hands over the pointer and leaves the source empty.
 */
#include "secure_bytes.h"

#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>

namespace qvn {

SecureBytes::~SecureBytes() { wipe(); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The old block is wiped before the other's is taken, so what it held does not outlive it.
SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SecureBytes::wipe() {
    if (data_ != nullptr) {
        OPENSSL_cleanse(data_, capacity_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

bool SecureBytes::allocate(std::size_t size) {
    wipe();
    // A size of zero leaves no block, and still reports success.
    if (size == 0) return true;
    data_ = new (std::nothrow) std::uint8_t[size];
    if (data_ == nullptr) return false;
    size_ = size;
    capacity_ = size;
    return true;
}

bool SecureBytes::allocate_zeroed(std::size_t size) {
    if (!allocate(size)) return false;
    if (size != 0) std::memset(data_, 0, size);
    return true;
}

bool SecureBytes::append(const void* bytes, std::size_t count) {
    if (count == 0) return true;
    // size_ never exceeds capacity_, so the subtraction cannot wrap.
    if (count > capacity_ - size_) {
        // This guard keeps size_ + count and the doubling from overflowing. Example: a full
        // 4096-byte buffer given 10 more bytes grows to 8192. An empty buffer given 100 bytes gets
        // 4096.
        if (count > SIZE_MAX / 2 - size_) return false;
        std::size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
        if (grown < size_ + count) grown = size_ + count;
        auto* fresh = new (std::nothrow) std::uint8_t[grown];
        if (fresh == nullptr) return false;
        // The contents are copied before the old block is cleansed and deleted.
        if (size_ != 0) std::memcpy(fresh, data_, size_);
        if (data_ != nullptr) {
            OPENSSL_cleanse(data_, capacity_);
            delete[] data_;
        }
        data_ = fresh;
        capacity_ = grown;
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
}

} // namespace qvn
