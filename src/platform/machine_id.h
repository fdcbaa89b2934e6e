#pragma once
// A stable identifier of this computer (used to bind sealed files to the machine).
#include <optional>
#include <string>

namespace qvn {

class MachineId {
public:
    virtual ~MachineId() = default;
    // The identifier, trimmed; none when the system does not give one.
    virtual std::optional<std::string> get() const = 0;
};

} // namespace qvn
