#pragma once
// Files that hold private data for a moment, such as the pictures handed to the AI tools:
// created owner-only (0600) and never over an existing file, overwritten with zeros before they
// are deleted. Implemented with POSIX calls in platform/posix/private_files.cpp.
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace qvn {

// Creates the file (failing when the name exists, never following a link), writes every byte
// (interrupted writes are retried) and flushes it to disk. On any failure after the creation the
// bytes written so far are overwritten with zeros and the file is removed.
std::error_code create_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Overwrites the first `size` bytes of the file with zeros in 64 KiB chunks (stopping at the
// first write error), flushes, and deletes the file whether or not the overwrite worked.
// Errors are ignored.
void wipe_and_remove_file(const std::filesystem::path& path, std::uint64_t size);

// The id of this process.
std::uint32_t current_process_id();

} // namespace qvn
