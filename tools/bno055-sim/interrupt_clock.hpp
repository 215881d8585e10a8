// SPDX-License-Identifier: MIT
// Lets the chip's interrupt engines see time pass while no one talks to it: a host that
// waits for INT makes no transfer until the line rises, so something has to run the
// engines on their 10 ms grid.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bno055sim/virtual_chip.hpp"

namespace bno055sim::tool {

class InterruptClock {
  public:
    explicit InterruptClock(VirtualChip& chip);
    ~InterruptClock();
    InterruptClock(const InterruptClock&) = delete;
    InterruptClock& operator=(const InterruptClock&) = delete;

  private:
    void run();

    VirtualChip& chip_;
    std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace bno055sim::tool
