// SPDX-License-Identifier: MIT
// Pulses the chip's INT line at a set rate, as a motion event source would, so that tests
// of the interrupt-driven reader get edges at a known cadence.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bno055sim/virtual_chip.hpp"

namespace bno055sim::tool {

class IrqPulser {
  public:
    IrqPulser(VirtualChip& chip, double rate_hz);
    ~IrqPulser();
    IrqPulser(const IrqPulser&) = delete;
    IrqPulser& operator=(const IrqPulser&) = delete;

    // 0 stops the pulses; the new rate applies from the next pulse.
    void setRate(double rate_hz);

  private:
    void pulse();

    VirtualChip& chip_;
    std::mutex mutex_;
    std::condition_variable changed_;
    double rate_hz_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace bno055sim::tool
