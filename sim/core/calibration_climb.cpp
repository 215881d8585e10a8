// SPDX-License-Identifier: MIT
#include "calibration_climb.hpp"

#include <algorithm>

namespace bno055sim {
namespace {
constexpr uint8_t kLevelMask = 0x03;

uint8_t climbed(uint8_t start, int64_t steps) {
    // The cap is applied before narrowing: 1 + 300 steps is 301, which would wrap to 45 in a
    // uint8_t.
    return static_cast<uint8_t>(std::min<int64_t>(kFullyCalibrated, start + steps));
}
}  // namespace

void CalibrationClimb::restart(const CalibrationLevels& start, std::chrono::nanoseconds from,
                               bool hold) {
    start_ = start;
    from_ = from;
    hold_ = hold;
}

CalibrationLevels CalibrationClimb::levelsAt(std::chrono::nanoseconds now) const {
    // Times before the start would give negative steps, so they return the start levels.
    if (hold_ || now < from_) return start_;
    // A step of zero or less means full calibration at once and avoids dividing by zero. Otherwise
    // only whole steps count: 2.5 step lengths give 2.
    const int64_t steps = step_.count() <= 0 ? kFullyCalibrated : (now - from_) / step_;
    return {climbed(start_.sys, steps), climbed(start_.gyro, steps), climbed(start_.accel, steps),
            climbed(start_.mag, steps)};
}

uint8_t CalibrationClimb::registerAt(std::chrono::nanoseconds now) const {
    const CalibrationLevels l = levelsAt(now);
    // Levels 3, 2, 1, 0 pack to 0xE4; fromRegister reverses this.
    return static_cast<uint8_t>(l.sys << 6 | l.gyro << 4 | l.accel << 2 | l.mag);
}

CalibrationLevels CalibrationClimb::fromRegister(uint8_t v) {
    return {static_cast<uint8_t>(v >> 6 & kLevelMask), static_cast<uint8_t>(v >> 4 & kLevelMask),
            static_cast<uint8_t>(v >> 2 & kLevelMask), static_cast<uint8_t>(v & kLevelMask)};
}

}  // namespace bno055sim
