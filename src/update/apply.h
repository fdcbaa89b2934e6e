#pragma once
// Starting a staged update installer. On Linux the installer is an executable that takes three
// arguments: "/S" (no questions), "/UPDATE" (replace the installed program in place) and "/R"
// (start the program again when done). It is started detached: its own session, its standard
// streams on /dev/null, no other descriptor of this program, and it outlives this program, which
// ends as soon as the start succeeded.
#include <string>
#include <vector>

#include "update.h"

namespace qvn {

// The installer's arguments after its own path.
std::vector<std::string> installer_arguments();

// At most this many starts of one staged installer are tried.
inline constexpr unsigned kInstallAttemptLimit = 2;

} // namespace qvn
