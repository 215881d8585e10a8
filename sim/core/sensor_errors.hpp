// SPDX-License-Identifier: MIT
// What the chip's sensors and fusion make of the body's physical values at one instant:
// the part's offsets less what the chip compensates (sensor_offsets.hpp), white noise
// (sensor_noise.hpp), and the fusion's small orientation error. Applied where the outputs
// are sampled, so the motion model stays the exact body.
//
// The fused outputs stay consistent with the raw ones of the same instant: the fusion's
// orientation is the body's turned by a small error (noise_rms::kOrientationRad), gravity
// (GRV) follows from that orientation, and the linear acceleration (LIA) is what the
// accelerometer measured (noise and uncompensated offset included) less that gravity, so
// ACC = GRV + LIA holds as on the chip. The fusion does not drift with an uncalibrated
// gyroscope, nor does its heading feel the magnetometer's offset: it reports the body's
// orientation.
#pragma once

#include <chrono>
#include <cstdint>

#include "motion_model.hpp"
#include "sensor_noise.hpp"
#include "sensor_offsets.hpp"

namespace bno055sim {

struct SensorErrorOptions {
    uint64_t seed = 1;
    bool noise = true;    // white noise on every sample and the fusion's jitter
    bool offsets = true;  // the part has offsets, which calibration removes
    bool warm_up = true;  // the die warms after power-on (die_temperature.hpp)
};

class SensorErrors {
  public:
    explicit SensorErrors(const SensorErrorOptions& options);

    // The part's offsets (zero without options.offsets).
    const SensorOffsets& partOffsets() const { return part_; }
    bool hasOffsets() const { return has_offsets_; }

    // The sample the chip delivers for `body`, sampled at `instant`, while it subtracts
    // `compensation` from each sensor's output.
    PhysicalSample measured(const PhysicalSample& body, const SensorOffsets& compensation,
                            std::chrono::nanoseconds instant) const;
    // TEMP for a body at `body` °C, `since_power_on` after power-on.
    int8_t temperature(int8_t body, std::chrono::nanoseconds since_power_on) const;

  private:
    SensorNoise noise_;
    SensorOffsets part_;
    bool has_offsets_;
    bool warm_up_;
};

}  // namespace bno055sim
