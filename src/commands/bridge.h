#pragma once
// The command bridge: routes a page's call by name to its command, reads the named arguments in
// order (the first one that cannot be read fails the call and nothing runs), and answers once with
// a JSON value or an error text. Long work goes to a worker thread through start_worker.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app.h"
#include "platform/shell.h"

namespace qvn {

// A key combination as a page sends it (the `combo` argument): four modifier flags, absent =
// false, and the key's web `code` name, required. Other keys are ignored. The name is not checked
// here; the hotkey commands check it.
struct ComboInput {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;
    std::string code;
    bool operator==(const ComboInput&) const = default;
};

// One argument: its value, or the error text that fails the call.
template <class T>
using Arg = std::variant<T, CommandError>;

// The argument readers, one per kind. Each looks the key up in the call's arguments object.
Arg<std::string> read_text(const CommandCall& call, std::string_view key);
Arg<std::optional<std::string>> read_optional_text(const CommandCall& call, std::string_view key);
Arg<bool> read_bool(const CommandCall& call, std::string_view key);
Arg<double> read_number(const CommandCall& call, std::string_view key);
// 0..255 written without fraction or exponent.
Arg<std::uint8_t> read_small_int(const CommandCall& call, std::string_view key);
Arg<std::optional<std::uint8_t>> read_optional_small_int(const CommandCall& call,
                                                         std::string_view key);
Arg<ComboInput> read_combo(const CommandCall& call, std::string_view key);

// The 53 command names, in the order of the command table.
std::span<const std::string_view> command_names();
// Whether the router has an entry for the name (exact, case-sensitive), and how many it has.
bool is_command_name(std::string_view name);
std::size_t routed_command_count();

// The program's command handler. None when the name is not one of the 53 commands, or when the
// command's body is not built yet: the shell then answers "Command {} not found".
std::optional<CommandReply> dispatch_command(const AppHandle& app, const CommandCall& call);

// The text the shell rejects an unhandled call with.
std::string command_not_found(std::string_view name);

// Starts a command's long work on a new detached thread with a 2 MiB stack and returns at once.
// A thread that cannot be created stops the program.
void start_worker(std::function<void()> body);

} // namespace qvn
