// SPDX-License-Identifier: MIT
// How often the chip refreshes each group of outputs in its operating mode. Between two
// updates a read returns the same sample again.
#pragma once

#include <chrono>
#include <cstdint>

namespace bno055sim {

// Time between updates of each output group; zero: the model follows every read (raw
// sensor modes, whose rates follow page 1's sensor settings and are not modelled).
struct OutputPeriods {
    std::chrono::nanoseconds accel{};
    std::chrono::nanoseconds mag{};
    std::chrono::nanoseconds gyro{};
    std::chrono::nanoseconds fusion{};  // Euler, quaternion, linear acceleration, gravity
};

OutputPeriods outputPeriods(uint8_t operating_mode);

// The instant of the latest update at or before `now`, for updates every `period` from
// `start` on (the moment the mode took effect). A zero period gives `now`.
std::chrono::nanoseconds latestUpdate(std::chrono::nanoseconds start,
                                      std::chrono::nanoseconds period,
                                      std::chrono::nanoseconds now);

}  // namespace bno055sim
