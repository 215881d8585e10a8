// SPDX-License-Identifier: MIT
// What a real BNO055 satisfies whatever its motion, checked on one 45-byte output burst
// (0x08..0x34) read in a fusion mode with SI units (UNIT_SEL bits 0-2 clear):
//   - gravity and acceleration (at rest) turned into the world by the quaternion point up,
//     +9.81 m/s² on z: the quaternion turns sensor vectors into an east-north-up frame;
//   - the magnetic field turned into the world points north and down (no east part);
//   - the heading register is the clockwise angle from magnetic north of the chip's
//     forward direction, found from gravity and the field alone;
//   - the Euler registers describe the same rotation as the quaternion:
//     R = Rz(-heading) Ry(roll) Rx(pitch), pitch with the Windows sign (the Android format
//     reports its negative), roll within +-90, pitch within +-180.
// Values are decoded with the datasheet's encodings (3.6.4): 1 m/s² = 100 LSB,
// 1 µT = 16 LSB, 1 degree = 16 LSB, 1 = 2^14 for the quaternion. The expected values come
// from these facts, never from the driver's or the model's own formulas.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace chipframe {

constexpr double kPi = 3.14159265358979323846;
constexpr double kGravity = 9.80665;

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;

struct Burst {
    Vec accel, mag, gyro_dps, lia, grv;
    double heading = 0, roll = 0, pitch = 0;  // degrees, as the registers hold them
    double qw = 1, qx = 0, qy = 0, qz = 0;
};

inline double int16At(const std::vector<uint8_t>& b, std::size_t i) {
    return static_cast<int16_t>(b.at(i) | b.at(i + 1) << 8);
}

inline Vec vectorAt(const std::vector<uint8_t>& b, std::size_t i, double lsb) {
    return {int16At(b, i) / lsb, int16At(b, i + 2) / lsb, int16At(b, i + 4) / lsb};
}

// The burst from ACC_DATA_X_LSB (0x08) on.
inline Burst decode(const std::vector<uint8_t>& b) {
    Burst o;
    o.accel = vectorAt(b, 0x00, 100.0);
    o.mag = vectorAt(b, 0x06, 16.0);
    o.gyro_dps = vectorAt(b, 0x0C, 16.0);
    o.heading = int16At(b, 0x12) / 16.0;
    o.roll = int16At(b, 0x14) / 16.0;
    o.pitch = int16At(b, 0x16) / 16.0;
    o.qw = int16At(b, 0x18) / 16384.0;
    o.qx = int16At(b, 0x1A) / 16384.0;
    o.qy = int16At(b, 0x1C) / 16384.0;
    o.qz = int16At(b, 0x1E) / 16384.0;
    o.lia = vectorAt(b, 0x20, 100.0);
    o.grv = vectorAt(b, 0x26, 100.0);
    return o;
}

inline double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec scaled(const Vec& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
inline Vec unit(const Vec& a) { return scaled(a, 1.0 / std::sqrt(dot(a, a))); }
inline Vec times(const Mat& m, const Vec& v) { return {dot(m[0], v), dot(m[1], v), dot(m[2], v)}; }
inline Mat product(const Mat& a, const Mat& b) {
    Mat r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
}

// The rotation of a unit quaternion (w, x, y, z), as a matrix acting on column vectors:
// v' = q v q*, by the Hamilton product written out.
inline Mat rotationOf(double w, double x, double y, double z) {
    return {{{w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
             {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
             {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z}}};
}

// Right-handed rotations about the world axes by `degrees`.
inline Mat aboutX(double degrees) {
    const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
    return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}
inline Mat aboutY(double degrees) {
    const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
    return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}
inline Mat aboutZ(double degrees) {
    const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
    return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

// Difference of two angles in degrees, folded into [-180, 180).
inline double angleBetween(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d < -180.0) d += 360.0;
    if (d >= 180.0) d -= 360.0;
    return d;
}

// Clockwise angle from north, seen from above, of a world vector (east, north, up).
inline double clockwiseFromNorth(const Vec& world) {
    double a = std::atan2(world[0], world[1]) * 180.0 / kPi;
    return a < 0 ? a + 360.0 : a;
}

// The chip's frame in world terms, found from gravity (up) and the field (north) as the
// chip sensed them, without its fused outputs: rows are east, north and up in sensor axes.
inline Mat worldAxesFromSensors(const Burst& o) {
    const Vec up = unit(o.grv);
    const Vec north = unit(Vec{o.mag[0] - dot(o.mag, up) * up[0], o.mag[1] - dot(o.mag, up) * up[1],
                               o.mag[2] - dot(o.mag, up) * up[2]});
    return {cross(north, up), north, up};
}

// Checks every property above on one burst; `context` names the case in failures.
inline void expectChipFrame(const Burst& o, bool android, const std::string& context) {
    SCOPED_TRACE(context);
    const Mat r = rotationOf(o.qw, o.qx, o.qy, o.qz);
    const double norm = o.qw * o.qw + o.qx * o.qx + o.qy * o.qy + o.qz * o.qz;
    EXPECT_NEAR(norm, 1.0, 2e-3) << "a unit quaternion";

    // Gravity and acceleration of a body at rest point to the sky in the world.
    const Vec grv_world = times(r, o.grv);
    const Vec acc_world = times(r, o.accel);
    for (const Vec& g : {grv_world, acc_world}) {
        EXPECT_NEAR(g[0], 0.0, 0.06) << "no east part";
        EXPECT_NEAR(g[1], 0.0, 0.06) << "no north part";
        EXPECT_NEAR(g[2], kGravity, 0.06) << "+9.81 up";
    }
    for (double v : o.lia) EXPECT_NEAR(v, 0.0, 0.015) << "no linear acceleration at rest";

    // The field points north and down, with the steep inclination of mid latitudes.
    const Vec mag_world = times(r, o.mag);
    EXPECT_NEAR(mag_world[0], 0.0, 0.4) << "the field has no east part";
    EXPECT_GT(mag_world[1], 10.0) << "the field points north";
    EXPECT_LT(mag_world[2], -10.0) << "the field points down";
    const double inclination = std::atan2(-mag_world[2], mag_world[1]) * 180.0 / kPi;
    EXPECT_GT(inclination, 55.0);
    EXPECT_LT(inclination, 70.0);

    EXPECT_GE(o.heading, 0.0);
    EXPECT_LT(o.heading, 360.0);
    EXPECT_LE(std::abs(o.roll), 90.0);
    EXPECT_LE(std::abs(o.pitch), 180.0);

    // Heading from the sensors alone: the horizontal direction at right angles to the
    // chip's x axis on the side of +y (for a level chip, +y itself), clockwise from north.
    const Mat axes = worldAxesFromSensors(o);
    const Vec x_world = {axes[0][0], axes[1][0], axes[2][0]};
    if (std::abs(x_world[2]) < 0.9) {  // the heading is undefined with x pointing up or down
        const Vec forward = cross(Vec{0, 0, 1}, x_world);
        EXPECT_NEAR(angleBetween(o.heading, clockwiseFromNorth(forward)), 0.0, 1.0)
            << "heading " << o.heading;
    }

    // The Euler angles are the quaternion's rotation.
    const double pitch = android ? -o.pitch : o.pitch;
    const Mat from_euler = product(product(aboutZ(-o.heading), aboutY(o.roll)), aboutX(pitch));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(from_euler[i][j], r[i][j], 0.01)
                << "element " << i << j << " of the rotation; heading " << o.heading << ", roll "
                << o.roll << ", pitch " << o.pitch;
        }
    }
}

}  // namespace chipframe
