// SPDX-License-Identifier: MIT
// The body carrying the chip: an orientation that turns at constant body rates (or at the
// rates of a looping script of such stretches), a linear acceleration, the Earth's gravity
// and magnetic field, and the die temperature. The chip sits on the body as mounted (by
// default its axes are the body's). It produces physical values in the chip's sensor frame;
// the encoding into registers is output_encoder's job.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
    // Rates (see bodyRatesDps) and linear acceleration are given in the body frame (the
    // sensor frame unless the chip is mounted otherwise); the body keeps the orientation it
    // has reached at `now` and turns at the new rates from then on.
    void setMotion(const Motion& motion, std::chrono::nanoseconds now);
    // Plays the script from `now` on, looping, starting from the orientation reached so
    // far; setMotion ends it.
    void setScript(std::vector<MotionSegment> script, std::chrono::nanoseconds now);
    // The orientation of the chip's sensor frame (sensor to world); the body takes the
    // orientation that gives it, as mounted, and goes on moving from it.
    void setOrientation(const Quat& orientation, std::chrono::nanoseconds now);
    // Holds the body still at `body_to_world` from `now` on: no turn, no linear
    // acceleration, a motion or script ended.
    void holdBody(const Quat& body_to_world, std::chrono::nanoseconds now);
    // How the chip sits on the body: the rotation turning sensor-frame vectors into the
    // body frame; empty when the two frames are one. The body keeps its orientation.
    void setMounting(const std::optional<Quat>& sensor_to_body) {
        sensor_to_body_ = sensor_to_body;
    }
    void setTemperature(int8_t celsius) { temperature_ = celsius; }
    // A field added to the Earth's where the body is (µT, east-north-up world frame), as a
    // motor, steel or a cable nearby adds one; zero for none.
    void setFieldDisturbance(const Vec3& world_ut) { field_disturbance_ = world_ut; }

    // The body's orientation (body to world).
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
    std::optional<Quat> sensor_to_body_;
    int8_t temperature_ = kDefaultTemperature;
    Vec3 field_disturbance_{};
};

}  // namespace bno055sim
