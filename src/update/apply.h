#pragma once
// Starting a staged update installer. On Linux the installer is an executable that takes three
// arguments: "/S" (no questions), "/UPDATE" (replace the installed program in place) and "/R"
// (start the program again when done). It is started detached: its own session, its standard
// streams on /dev/null, no other descriptor of this program, and it outlives this program, which
// ends as soon as the start succeeded. What runs is a sealed in-memory copy of the bytes whose
// signature was checked, so the staged file changing after its check changes nothing; where the
// system lets no in-memory file run, it is the staged file opened once for both, so that a file
// renamed over it changes nothing (the same user rewriting that file in place still could).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "update.h"

namespace qvn {

// The installer's arguments after its own path.
std::vector<std::string> installer_arguments();

// At most this many starts of one staged installer are tried.
inline constexpr unsigned kInstallAttemptLimit = 2;

// A staged installer whose signature was checked and whose attempt is counted, ready to start.
struct StagedStart {
    std::filesystem::path installer; // its path in the stage folder
    ProgramImage program;            // the checked bytes
};

// apply_pending_update is these two steps, under Updates::stage_mu. The first does everything
// before the start (record, version, attempt limit, signature, count), with the same outcomes;
// none when nothing is to be started. The second starts the copy; true once it runs.
std::optional<StagedStart> prepare_staged_start(const AppHandle& app);
bool start_staged_installer(const StagedStart& staged);

} // namespace qvn
