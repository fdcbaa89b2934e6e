#pragma once
// Installing and starting the local Ollama server.
//
// The install downloads the server's Linux archive from the address pinned in the build
// configuration (the sealed entry "ollama": url= and sha256=) into <local>/stage, checks its
// SHA-256 against the pinned value before anything is unpacked, unpacks it with libarchive's
// secure extraction into <local>/ollama (where find_ollama_exe looks), then starts `ollama
// serve` detached and waits for it. A build without a pin never downloads anything. Progress,
// cancel and failures go through the Ollama state (kind "install", target "Ollama").
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "sealed.h"

namespace qvn {

// The worker body of `install_ollama`. Does nothing at all while another Ollama job holds the
// state; ends with a provider rescan.
void run_ollama_install(const AppHandle& app);

// The worker body of `start_ollama`: start_ollama_and_wait, its answer dropped.
void run_start_ollama(const AppHandle& app);

// The pinned download: its address and the archive's SHA-256 (64 hex digits, lower-cased).
struct OllamaPin {
    std::string url;
    std::string sha256;
};
// From the sealed configuration entry "ollama"; none when it is missing, either value is empty,
// the address is not http(s) or the hash is not 64 hex digits.
std::optional<OllamaPin> ollama_pin(const SealedStore& store);

enum class UnpackResult {
    done,
    refused, // an entry would land outside the folder (absolute path, "..", through a link)
    failed,  // the archive cannot be read, or the disk refused a write
};

// Unpacks the archive read from the open file (from its current position) into `folder`,
// which must exist and be empty. Entries whose path is absolute or holds "..", hard links
// likewise, and anything that would be written through a symbolic link are refused; a refusal
// or a failure stops at once and leaves whatever was written inside `folder` only.
UnpackResult unpack_archive(std::FILE* file, const std::filesystem::path& folder);

// The failure texts.
inline constexpr std::string_view kInstallNowhere = "There is nowhere to save the download.";
inline constexpr std::string_view kInstallNoStart = "The download would not start. Check your internet connection.";
inline constexpr std::string_view kInstallBroken = "The download stopped part way. Try again.";
inline constexpr std::string_view kInstallNotSaved = "The download could not be saved to this computer.";
inline constexpr std::string_view kInstallUnfinished = "The setup did not finish. Try again.";

} // namespace qvn
