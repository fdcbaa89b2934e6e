#pragma once
// Stops the program on a broken invariant: the message goes to the error output and the process
// ends with code 101 at once.
#include <string_view>

namespace qvn {

[[noreturn]] void fatal_stop(std::string_view message);

} // namespace qvn
