#pragma once
// The POSIX implementations of the basic seams (headless, part of qvn_core): random bytes, the machine id and the XDG folders.
#include "platform/app_dirs.h"
#include "platform/machine_id.h"
#include "platform/random.h"

namespace qvn::posix {

// getrandom(2), then /dev/urandom.
class SystemRandom final : public Random {
public:
    bool fill(std::span<std::uint8_t> out) override;
};

// /etc/machine-id, else /var/lib/dbus/machine-id, trimmed.
class SystemMachineId final : public MachineId {
public:
    std::optional<std::string> get() const override;
};

// Roaming: $XDG_CONFIG_HOME (else ~/.config); local: $XDG_DATA_HOME (else ~/.local/share);
// each joined with the application identifier. program_path is /proc/self/exe, program_dir its
// folder.
AppDirs app_dirs_from_environment();

} // namespace qvn::posix
