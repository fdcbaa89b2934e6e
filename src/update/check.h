#pragma once
// One update check: the manifest, the version, the installer downloaded into memory, its
// minisign signature, and the stage. It reports only through the update state's setters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "progress_job.h"
#include "update.h"

namespace qvn {

// Runs one check on the calling thread (the busy flag is its caller's).
void check_and_stage_update(const AppHandle& app);

// A Content-Length value as a declared length: decimal digits with at most one leading "+",
// within 64 bits and not 0; none otherwise.
std::optional<std::uint64_t> read_declared_length(std::string_view value);

// The download's progress record after `received` bytes ("Downloading…", "D MB of T MB" and the
// percentage with a declared length, else "R MB"), for the version's target "QVN <version>".
ProgressJob download_progress(std::string_view version, std::uint64_t received,
                              std::optional<std::uint64_t> declared);

} // namespace qvn
