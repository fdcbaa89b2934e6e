/*
 * Stands in for the machine identifier, answering whatever value it was built with; passing
 * std::nullopt makes get report none.
 */
#pragma once
#include "platform/machine_id.h"

namespace qvn::fakes {

class FakeMachineId final : public MachineId {
public:
    explicit FakeMachineId(std::optional<std::string> id = "0123456789abcdef0123456789abcdef")
        : id_(std::move(id)) {}
    std::optional<std::string> get() const override { return id_; }

private:
    std::optional<std::string> id_;
};

} // namespace qvn::fakes
