#pragma once
// A byte buffer that overwrites its contents with zeros (OPENSSL_cleanse) before the memory is
// released or reused: captured pixels, encoded pictures, prompts and opened secrets.
// Move-only. Allocation failures are reported as values, never thrown.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvn {

class SecureBytes {
public:
    SecureBytes() = default;
    ~SecureBytes();
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    // Wipes the old contents and makes room for `size` bytes whose values are unspecified (the
    // caller fills them all). False, and an empty buffer, when the memory cannot be had.
    [[nodiscard]] bool allocate(std::size_t size);
    // The same, with every byte zero.
    [[nodiscard]] bool allocate_zeroed(std::size_t size);
    // Appends bytes, growing the storage; the storage left behind is wiped. False when the memory
    // cannot be had (the contents so far are kept).
    [[nodiscard]] bool append(const void* bytes, std::size_t count);
    // Overwrites the contents with zeros and releases the memory.
    void wipe();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace qvn
