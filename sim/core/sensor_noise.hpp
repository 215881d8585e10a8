// SPDX-License-Identifier: MIT
// White noise of the chip's sensors (chip-facts.md section 8, the integrated sensors'
// electrical characteristics), as a pure function of the chip's seed, the channel and the
// sample's instant: no generator state, so a read between two output updates sees the
// same sample again, the model stays const where it is, and a run with the same seed and
// the same clock gives the same bytes.
//
// Each value comes from a counter-based hash (splitmix64 of seed, channel and instant)
// turned into a standard normal value by the Box-Muller transform.
#pragma once

#include <chrono>
#include <cstdint>

#include "orientation.hpp"

namespace bno055sim {

// Typical rms noise per axis at the sensors' default settings, which the fusion modes keep.
namespace noise_rms {
// 150 µg/√Hz over the accelerometer's 62.5 Hz bandwidth: about 1.2 mg, one or two LSB.
constexpr double kAccelMs2 = 1.2e-3 * 9.80665;
// 0.014 dps/√Hz over the gyroscope's 32 Hz bandwidth: about 0.08 dps, about one LSB.
constexpr double kGyroDps = 0.08;
// The magnetometer: 0.3 to 0.6 µT by preset; the middle of that, about 7 LSB.
constexpr double kMagMicroTesla = 0.45;
// The fused orientation: the fusion filter averages many sensor samples, so its estimate
// moves far less than one raw sample says. 5e-5 rad (0.003°) about each axis is under one
// LSB of a quaternion component near the identity (2^-14, i.e. about 1.2e-4 rad of turn),
// so the quaternion holds for a few samples at rest and the Euler angles (1/16°) move only
// near a rounding edge, as on a chip lying still.
constexpr double kOrientationRad = 5e-5;
}  // namespace noise_rms

// A standard normal value for (seed, channel, instant); the same arguments give the same
// value on every call and every machine.
double standardNormal(uint64_t seed, uint64_t channel, std::chrono::nanoseconds instant);
// A value uniform in [0, 1) for (seed, channel): the part's fixed draws (its offsets).
double unitUniform(uint64_t seed, uint64_t channel);

class SensorNoise {
  public:
    // A disabled noise source returns zero everywhere.
    SensorNoise(uint64_t seed, bool enabled) : seed_(seed), enabled_(enabled) {}

    // Noise of the sample taken at `instant`, per sensor axis, in the sensor's unit.
    Vec3 accel(std::chrono::nanoseconds instant) const;  // m/s²
    Vec3 gyro(std::chrono::nanoseconds instant) const;   // dps
    Vec3 mag(std::chrono::nanoseconds instant) const;    // µT
    // The fusion's orientation error at `instant`, as a turn of the body about its axes
    // (rad).
    Vec3 orientation(std::chrono::nanoseconds instant) const;

  private:
    Vec3 vector(uint64_t first_channel, double rms, std::chrono::nanoseconds instant) const;

    uint64_t seed_;
    bool enabled_;
};

}  // namespace bno055sim
