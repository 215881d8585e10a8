// SPDX-License-Identifier: MIT
#include "chip_frame.hpp"

#include <algorithm>
#include <cmath>

#include "chip_registers.hpp"

namespace bno055sim {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesPerRadian = 180.0 / kPi;
constexpr int kAxisCount = 3;
constexpr uint8_t kAxisFieldMask = 0x03;
constexpr int kAxisFieldBits = 2;

int sourceAxis(uint8_t config, int axis) {
    return (config >> (kAxisFieldBits * axis)) & kAxisFieldMask;
}

bool negated(uint8_t sign, int axis) { return ((sign >> (kAxisCount - 1 - axis)) & 0x01) != 0; }

Mat3 transposed(const Mat3& r) {
    Mat3 t;
    for (int i = 0; i < kAxisCount; ++i) {
        for (int j = 0; j < kAxisCount; ++j) t.m[i][j] = r.m[j][i];
    }
    return t;
}
}  // namespace

Vec3 bodyRatesDps(const Motion& motion) {
    return {motion.pitch_rate_dps, motion.roll_rate_dps, -motion.heading_rate_dps};
}

ChipEuler chipEulerDegrees(const Quat& q) {
    // R = Rz(-heading) Ry(roll) Rx(pitch): its bottom row is (-sin roll, cos roll sin pitch,
    // cos roll cos pitch), its first column (cos h' cos roll, sin h' cos roll, -sin roll)
    // with h' = -heading.
    const Mat3 r = toMatrix(q);
    ChipEuler e;
    e.roll = std::asin(std::clamp(-r.m[2][0], -1.0, 1.0)) * kDegreesPerRadian;
    e.pitch = std::atan2(r.m[2][1], r.m[2][2]) * kDegreesPerRadian;
    double heading = -std::atan2(r.m[1][0], r.m[0][0]) * kDegreesPerRadian;
    if (heading < 0.0) heading += 360.0;
    e.heading = heading >= 360.0 ? heading - 360.0 : heading;
    return e;
}

Quat fromChipEulerDegrees(const ChipEuler& angles) {
    constexpr double kRadiansPerDegree = 1.0 / kDegreesPerRadian;
    const Quat heading = fromRotationVector({0.0, 0.0, -angles.heading * kRadiansPerDegree});
    const Quat roll = fromRotationVector({0.0, angles.roll * kRadiansPerDegree, 0.0});
    const Quat pitch = fromRotationVector({angles.pitch * kRadiansPerDegree, 0.0, 0.0});
    return normalized(multiply(multiply(heading, roll), pitch));
}

bool AxisPlacement::acceptsConfig(uint8_t config) {
    bool used[kAxisCount] = {false, false, false};
    for (int axis = 0; axis < kAxisCount; ++axis) {
        const int source = sourceAxis(config, axis);
        if (source >= kAxisCount || used[source]) return false;
        used[source] = true;
    }
    return true;
}

AxisPlacement::AxisPlacement(uint8_t config, uint8_t sign) {
    // The chip refuses a map that uses an axis twice, so such a value never reaches the
    // register; the default placement stands in for it here all the same.
    const uint8_t usable = acceptsConfig(config) ? config : chipmap::AXIS_MAP_CONFIG_POWER_ON;
    map_ = Mat3{{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
    for (int axis = 0; axis < kAxisCount; ++axis) {
        map_.m[axis][sourceAxis(usable, axis)] = negated(sign, axis) ? -1.0 : 1.0;
    }
    Mat3 rotation = transposed(map_);
    if (determinant(rotation) < 0.0) {
        for (auto& row : rotation.m) {
            for (double& value : row) value = -value;
        }
    }
    from_mapped_ = fromMatrix(rotation);
}

Vec3 AxisPlacement::apply(const Vec3& sensor) const { return bno055sim::apply(map_, sensor); }

Quat AxisPlacement::orientation(const Quat& sensor_to_world) const {
    return normalized(multiply(sensor_to_world, from_mapped_));
}

}  // namespace bno055sim
