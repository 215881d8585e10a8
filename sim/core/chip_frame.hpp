// SPDX-License-Identifier: MIT
// The chip's orientation frame: the one place that says which way the axes point, what the
// fused outputs mean and how the axis placement turns them. Every other file of the model
// takes these definitions from here.
//
// What the chip does (datasheet 3.4 axis remap, 3.6 output data; Bosch staff's answers):
//   - Sensor axes are right-handed: x and y in the plane of the chip, z out of its top face.
//     Flat and face up, the accelerometer reads z = +9.81 m/s² (an axis pointing to the sky
//     reads +1 g); the gravity output GRV points the same way.
//   - The world frame of the fusion is east-north-up with magnetic north: x east, y north,
//     z up. The quaternion is the identity when the chip's x points east, y north, z up,
//     and it turns sensor-frame vectors into that world frame (v_world = q v q*). It has no
//     unit or format option (Table 3-11).
//   - Euler angles (Table 3-13) decompose that rotation as heading about z, then roll about
//     the turned y axis, then pitch about the turned x axis: R = Rz(-heading) Ry(roll)
//     Rx(pitch). So pitch is the angle about x (range +-180), roll the angle about y (range
//     +-90, the middle angle, which is why its range is half), and the heading grows
//     clockwise seen from above (minus the right-handed yaw about z), 0..360, 0 when the
//     chip's +y axis points to magnetic north. For a level chip, or one only pitched, the
//     heading is the clockwise angle from north of +y; in general it is that of the
//     horizontal direction at right angles to +x, on the side of +y.
//   - Sign format (UNIT_SEL bit 7) changes the Euler angles only: the Windows format counts
//     pitch as the right-handed angle about x (nose, +y, up is positive), the Android format
//     counts it the other way; roll is the right-handed angle about y in both ("increases
//     with inclination").
//   - Linear acceleration is acceleration minus gravity. The magnetometer measures the
//     Earth's field, pointing north and down (inclination about 63 degrees here).
//   - Axis remap (AXIS_MAP_CONFIG 0x41, AXIS_MAP_SIGN 0x42; datasheet 3.4, Table 3-37)
//     applies to every output, fused ones included, and the heading follows the remapped
//     +y. A map that uses an axis twice is refused by the chip (DS p24).
#pragma once

#include <cstdint>

#include "bno055sim/virtual_chip.hpp"
#include "orientation.hpp"

namespace bno055sim {

constexpr double kStandardGravity = 9.80665;  // m/s²
// World axes, east-north-up.
constexpr Vec3 kWorldUp{0.0, 0.0, 1.0};
constexpr Vec3 kWorldNorth{0.0, 1.0, 0.0};
// The Earth's field in the world frame: 20 µT north and 40 µT down, an inclination of
// 63.4 degrees, as in central Europe.
constexpr Vec3 kEarthMagneticField{0.0, 20.0, -40.0};

// Angular rate in the sensor frame (what the gyroscope reads) of a motion given as roll,
// pitch and heading rates: roll about y, pitch about x (Windows sign), heading clockwise
// about z, so the gyroscope's z axis reads minus the heading rate.
Vec3 bodyRatesDps(const Motion& motion);

// Euler angles as the chip reports them, in degrees, pitch in the Windows format.
struct ChipEuler {
    double heading = 0.0;  // [0, 360)
    double roll = 0.0;     // [-90, 90]
    double pitch = 0.0;    // [-180, 180]
};
ChipEuler chipEulerDegrees(const Quat& sensor_to_world);
// The orientation those angles describe: Rz(-heading) Ry(roll) Rx(pitch).
Quat fromChipEulerDegrees(const ChipEuler& angles);

// The placement selected by AXIS_MAP_CONFIG and AXIS_MAP_SIGN: each remapped axis takes
// the sensor axis named by two bits of the config (x in bits 1-0, y 3-2, z 5-4; 0 x,
// 1 y, 2 z) and is negated by a bit of the sign (x bit 2, y bit 1, z bit 0).
class AxisPlacement {
  public:
    AxisPlacement(uint8_t config, uint8_t sign);
    // Whether the chip takes this AXIS_MAP_CONFIG value (every axis exactly once).
    static bool acceptsConfig(uint8_t config);

    // A sensor-frame vector in the remapped axes.
    Vec3 apply(const Vec3& sensor) const;
    // The orientation of the remapped axes, given that of the sensor axes. A mirroring
    // map (determinant -1, such as the default map with one axis negated) is no rotation;
    // the model then reports the orientation of the map with every sign flipped.
    Quat orientation(const Quat& sensor_to_world) const;
    // Whether the map turns the axes without mirroring them (determinant +1).
    bool isRotation() const { return determinant(map_) > 0.0; }
    // The rotation turning sensor-frame vectors into the remapped axes (for a mirroring
    // map, that of the map with every sign flipped).
    Quat sensorToMapped() const { return conjugate(from_mapped_); }

  private:
    Mat3 map_;          // remapped = map_ * sensor
    Quat from_mapped_;  // rotation turning remapped-frame vectors into the sensor frame
};

}  // namespace bno055sim
