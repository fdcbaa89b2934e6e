/*
 * Writes files atomically by staging them in a hidden temporary beside the target and renaming it
 * into place, and reads regular files whole. A StagedFile holds the temporary's descriptor and
 * path: open creates it, write and extend_to fill it, and commit sets the mode, flushes, closes
 * and renames, then syncs the folder. A failure inside commit, or destruction before it, unlinks
 * the temporary, so the target keeps its old contents. write_file_whole runs open, write and
 * commit for one buffer.
 */
#include "platform/files.h"
#include "platform/posix/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

namespace qvn {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Makes the rename itself durable; a folder that cannot be synced is not an error.
void sync_folder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    fd_ = -1;
    temp_.clear();
}

std::error_code StagedFile::open(const std::filesystem::path& target) {
    // Opening again first drops any earlier uncommitted temporary, so one StagedFile never leaves
    // two behind.
    discard();
    target_ = target;
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // A hidden, unique name in the same folder, so the rename never crosses a file system.
    std::string name = ".";
    name += target.filename().string();
    // mkostemp replaces the six X's with a unique suffix, so target "/a/cfg" is staged as
    // "/a/.cfg.tmp-" plus six characters.
    name += ".tmp-XXXXXX";
    std::string temp = (dir / name).string();
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) return last_error();
    temp_ = std::move(temp);
    return {};
}

std::error_code StagedFile::write(std::string_view bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    return posix::write_all(fd_, bytes);
}

std::error_code StagedFile::extend_to(std::uint64_t size) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    // Only grows the file: a size at or below the current length returns success and truncates
    // nothing.
    if (size <= static_cast<std::uint64_t>(st.st_size)) return {};
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::make_error_code(std::errc::file_too_large);
    }
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

std::error_code StagedFile::commit(unsigned mode) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code ec;
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) ec = last_error();
    if (!ec && ::fsync(fd_) != 0) ec = last_error();
    // The descriptor is taken out before closing so that a later discard does not close it a
    // second time; a close error still counts when nothing failed earlier.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec && ::rename(temp_.c_str(), target_.c_str()) != 0) ec = last_error();
    if (ec) {
        discard();
        return ec;
    }
    // Clearing the path leaves discard nothing to unlink, so the destructor does nothing after a
    // successful commit.
    temp_.clear();
    sync_folder(target_.has_parent_path() ? target_.parent_path() : std::filesystem::path("."));
    return {};
}

std::error_code write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode) {
    StagedFile file;
    if (auto ec = file.open(path)) return ec;
    if (auto ec = file.write(bytes)) return ec;
    return file.commit(mode);
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a fifo put in the file's place from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Anything but a regular file, such as a folder, device or fifo, reads as absent.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace qvn
