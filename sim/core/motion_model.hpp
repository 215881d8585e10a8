// SPDX-License-Identifier: MIT
// The body carrying the chip: an orientation that turns at constant body rates (or at the
// rates of a looping script of such stretches), a linear acceleration, the Earth's gravity
// and magnetic field, and the die temperature. It produces physical values; the encoding
// into registers is output_encoder's job.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "bno055sim/virtual_chip.hpp"
#include "chip_frame.hpp"

namespace bno055sim {

constexpr int8_t kDefaultTemperature = 25;  // °C

// Everything the sensors would measure at one instant, in the sensor frame (before any
// axis remap), in the frame chip_frame.hpp defines.
struct PhysicalSample {
    Quat orientation;  // sensor frame to world
    Vec3 gyro_dps;
    Vec3 accel;    // m/s², gravity + linear
    Vec3 linear;   // m/s²
    Vec3 gravity;  // m/s², pointing up as an accelerometer at rest sees it
    Vec3 mag;      // µT
    int8_t temperature = kDefaultTemperature;
};

class MotionModel {
  public:
    // Rates (see bodyRatesDps) and linear acceleration are given in the sensor frame; the body
    // keeps the orientation it has reached at `now` and turns at the new rates from then on.
    void setMotion(const Motion& motion, std::chrono::nanoseconds now);
    // Plays the script from `now` on, looping, starting from the orientation reached so
    // far; setMotion ends it.
    void setScript(std::vector<MotionSegment> script, std::chrono::nanoseconds now);
    void setOrientation(const Quat& orientation, std::chrono::nanoseconds now);
    void setTemperature(int8_t celsius) { temperature_ = celsius; }

    Quat orientationAt(std::chrono::nanoseconds now) const;
    PhysicalSample sampleAt(std::chrono::nanoseconds now) const;

  private:
    // The motion in force at `seconds` after start_time_, and the orientation the body had
    // when that motion began, with the seconds it has run since.
    struct Stretch {
        Motion motion;
        Quat orientation_at_start;
        double seconds_in = 0.0;
    };
    Stretch stretchAt(std::chrono::nanoseconds now) const;

    Quat start_orientation_;
    std::vector<MotionSegment> script_;
    std::chrono::nanoseconds start_time_{};
    Motion motion_;
    int8_t temperature_ = kDefaultTemperature;
};

}  // namespace bno055sim
