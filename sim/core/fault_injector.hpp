// SPDX-License-Identifier: MIT
// Decides which transfers fail on purpose: a number of next transfers, and a random share
// drawn from a seeded generator so that a failing run can be repeated exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "bno055sim/virtual_chip.hpp"

namespace bno055sim {

class FaultInjector {
  public:
    explicit FaultInjector(uint64_t seed) : random_(seed) {}

    // Throws std::invalid_argument for a negative count or a fault whose result is Ok.
    void failNext(int count, const Fault& fault);
    // Throws std::invalid_argument for a share outside [0, 1] or a fault whose result is Ok.
    void setRate(double share, const Fault& fault);

    // The fault that hits this transfer, if any. The queued faults come first.
    std::optional<Fault> draw(TransferKind kind);

  private:
    int next_count_ = 0;
    Fault next_fault_;
    double share_ = 0.0;
    Fault rate_fault_;
    std::mt19937_64 random_;
};

}  // namespace bno055sim
