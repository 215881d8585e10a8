// SPDX-License-Identifier: MIT
// The chip's calibration status: four levels from 0 to 3 that rise one step at a time
// while the fusion processor learns its sensors, and start over after a reset.
#pragma once

#include <chrono>
#include <cstdint>

namespace bno055sim {

struct CalibrationLevels {
    uint8_t sys = 0;
    uint8_t gyro = 0;
    uint8_t accel = 0;
    uint8_t mag = 0;
};

constexpr uint8_t kFullyCalibrated = 3;

class CalibrationClimb {
  public:
    // Each level rises by one every `step`; a step of zero or less means at once.
    explicit CalibrationClimb(std::chrono::nanoseconds step) : step_(step) {}

    // Levels are `start` until `from`, then climb unless `hold` is set.
    void restart(const CalibrationLevels& start, std::chrono::nanoseconds from, bool hold);
    CalibrationLevels levelsAt(std::chrono::nanoseconds now) const;
    // CALIB_STAT: sys bits 7-6, gyro 5-4, accel 3-2, mag 1-0.
    uint8_t registerAt(std::chrono::nanoseconds now) const;

    static CalibrationLevels fromRegister(uint8_t calib_stat);

  private:
    std::chrono::nanoseconds step_;
    CalibrationLevels start_;
    std::chrono::nanoseconds from_{};
    bool hold_ = false;
};

}  // namespace bno055sim
