#pragma once
// Writing through a raw descriptor, shared by the POSIX implementations.
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace qvn::posix {

// Writes every byte, retrying interrupted and partial writes; the error that stopped it (EIO when
// the descriptor took nothing).
inline std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {errno, std::generic_category()};
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace qvn::posix
