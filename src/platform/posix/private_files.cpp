/*
 * Creates files meant for this user only and removes them by overwriting them with zeros first.
 * create_private_file makes a new 0600 file, refusing a path that already exists or is a symbolic
 * link, writes and syncs the bytes, and on any failure wipes what was written and unlinks it.
 * wipe_and_remove_file does the same wipe and unlink for a file already on disk.
 */
#include "platform/private_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvn {

namespace {

constexpr std::size_t kWipeChunk = 65536;

// Writes zeros over the first `size` bytes of an open file, then flushes it.
void zero_fill(int fd, std::uint64_t size) {
    // One static 64 KiB block of zeros is reused; a 150000-byte file takes writes of 65536, 65536
    // and 18928 bytes.
    static const std::array<std::uint8_t, kWipeChunk> zeros{};
    std::uint64_t done = 0;
    while (done < size) {
        auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kWipeChunk, size - done));
        ssize_t n = ::pwrite(fd, zeros.data(), chunk, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A failed or empty write ends the wipe early; the file is still flushed and then unlinked
        // by the callers.
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    ::fsync(fd);
}

} // namespace

std::error_code create_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // O_EXCL together with O_NOFOLLOW makes an existing file or link at the path an error, never
    // something overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (error) {
        // A partly written picture is still private data: wipe it before it goes.
        zero_fill(fd, written);
        ::close(fd);
        ::unlink(path.c_str());
        return {error, std::generic_category()};
    }
    // EINTR from close is not treated as a failure.
    if (::close(fd) != 0 && errno != EINTR) {
        int close_error = errno;
        // The descriptor is gone, so the file is reopened by path to wipe the bytes that were
        // written.
        wipe_and_remove_file(path, written);
        return {close_error, std::generic_category()};
    }
    return {};
}

void wipe_and_remove_file(const std::filesystem::path& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        zero_fill(fd, size);
        ::close(fd);
    }
    ::unlink(path.c_str());
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

} // namespace qvn
