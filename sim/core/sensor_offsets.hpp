// SPDX-License-Identifier: MIT
// The part's own sensor offsets and the offset block that compensates them (datasheet
// 3.10-3.11; chip-facts.md sections 6 and 8).
//
// The model, per sensor (accelerometer, magnetometer, gyroscope):
//   raw output = body's true value + the part's offset - compensation + noise
// where the compensation is
//   - the sensor's offsets in the offset block, once the host has written them since the
//     last reset (the accelerometer's take effect when ACC_OFFSET_Z_MSB is written; the
//     magnetometer's and gyroscope's with any of their bytes);
//   - otherwise the offsets the chip learned: the part's own, exactly (a profile read back
//     and restored after a reset compensates as well to within half an LSB of the block:
//     0.5 mg, 1/32 µT, 1/32 dps). The chip learns a sensor's offsets while a fusion mode
//     that runs the sensor is in effect and the sensor's calibration level is 3; the
//     fusion does the learning, so CONFIGMODE and the raw sensor modes learn nothing;
//   - otherwise nothing: an uncalibrated chip shows its offsets.
// Reading the block shows what the chip learned (the radii too: 1000 LSB for the
// accelerometer, the field's strength for the magnetometer) until the host writes a byte
// of that part of the block; from then on that part reads what it holds, the learned
// values with the host's bytes written over them. A reset forgets both: the block reads
// zeros until the chip learns again, which needs a fusion mode, so a driver that finds
// zeros in CONFIGMODE knows the chip lost its offsets.
//
// Units in the block (the datasheet's at the power-on settings; UNIT_SEL does not change
// them in this model): accelerometer 1 LSB = 1 mg (4 g range), magnetometer and gyroscope
// 1/16 µT and 1/16 dps.
#pragma once

#include <array>
#include <cstdint>

#include "chip_registers.hpp"
#include "orientation.hpp"

namespace bno055sim {

struct SensorOffsets {
    Vec3 accel;  // m/s²
    Vec3 mag;    // µT
    Vec3 gyro;   // dps
};

// Largest offsets of a part before calibration (chip-facts.md section 8).
namespace offset_limits {
constexpr double kAccelMg = 80.0;  // zero-g offset
constexpr double kGyroDps = 1.0;   // zero-rate offset
// A board's hard iron is often tens of µT; 20 keeps the field plausible for a compass.
constexpr double kMagMicroTesla = 20.0;
}  // namespace offset_limits

// Which sensors' offsets the chip has learned since its last reset.
struct LearnedSensors {
    bool accel = false;
    bool mag = false;
    bool gyro = false;
};

// The part's offsets for `seed`: each axis between a quarter of its limit and the limit,
// either sign, so every part shows its offsets clearly before calibration.
SensorOffsets drawSensorOffsets(uint64_t seed);

class OffsetRegisters {
  public:
    // `part`: the offsets the chip would learn. `learns` false: the chip learns nothing
    // and the block reads only what was written (a part without offsets).
    OffsetRegisters(const SensorOffsets& part, bool learns);

    static bool holds(uint8_t reg) {
        return reg >= chipmap::page0::ACC_OFFSET_X_LSB && reg <= chipmap::page0::MAG_RADIUS_MSB;
    }

    // Power-on and every reset: zeros, nothing written, nothing learned.
    void reset();
    // A byte the chip takes from the bus (in CONFIGMODE), while it has `learned` these.
    void write(uint8_t reg, uint8_t value, const LearnedSensors& learned);
    // A byte set by the control face: its sensor's offsets are the host's from now on.
    void poke(uint8_t reg, uint8_t value, const LearnedSensors& learned);
    uint8_t read(uint8_t reg, const LearnedSensors& learned) const;
    // What the chip subtracts from each sensor's output.
    SensorOffsets compensation(const LearnedSensors& learned) const;

  private:
    enum Group { kAccel, kMag, kGyro, kAccelRadius, kMagRadius, kGroupCount };
    using Block = std::array<uint8_t, chipmap::page0::OFFSET_BLOCK_SIZE>;
    static Group groupOf(std::size_t index);
    // Whether the chip has learned the offsets (or radius) of `group`.
    bool hasLearned(Group group, const LearnedSensors& learned) const;
    // Before the first byte written to `group`: the group's registers take what the block
    // shows now.
    void holdShown(Group group, const LearnedSensors& learned);
    // The offsets `block` holds, in physical units.
    static SensorOffsets decode(const Block& block);

    Block written_{};
    // A group written since the reset reads written_; a sensor whose offsets the host set
    // is compensated with them.
    std::array<bool, kGroupCount> written_to_{};
    std::array<bool, kGroupCount> host_set_{};
    SensorOffsets part_;
    Block learned_{};  // part_ as the block shows it
    bool learns_;
};

}  // namespace bno055sim
