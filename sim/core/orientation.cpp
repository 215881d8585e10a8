#include "orientation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bno055sim {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesPerRadian = 180.0 / kPi;
constexpr double kSmallestNorm = 1e-12;
}  // namespace

Quat multiply(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat normalized(const Quat& q) {
    const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (!(norm > kSmallestNorm) || !std::isfinite(norm)) {
        throw std::invalid_argument("orientation quaternion must be finite and not zero");
    }
    return {q.w / norm, q.x / norm, q.y / norm, q.z / norm};
}

Quat fromRotationVector(const Vec3& v) {
    const double angle = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (angle < kSmallestNorm) return {};
    const double s = std::sin(angle / 2.0) / angle;
    return {std::cos(angle / 2.0), v.x * s, v.y * s, v.z * s};
}

Vec3 earthToSensor(const Quat& q, const Vec3& e) {
    // Transpose of the rotation matrix of q: sensor = R^T * earth.
    const double ww = q.w * q.w, xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const double xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const double wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    return {(ww + xx - yy - zz) * e.x + 2.0 * (xy + wz) * e.y + 2.0 * (xz - wy) * e.z,
            2.0 * (xy - wz) * e.x + (ww - xx + yy - zz) * e.y + 2.0 * (yz + wx) * e.z,
            2.0 * (xz + wy) * e.x + 2.0 * (yz - wx) * e.y + (ww - xx - yy + zz) * e.z};
}

EulerDegrees toEulerDegrees(const Quat& q) {
    EulerDegrees e;
    e.roll = std::atan2(2.0 * (q.w * q.x + q.y * q.z), 1.0 - 2.0 * (q.x * q.x + q.y * q.y)) *
             kDegreesPerRadian;
    const double s = std::clamp(2.0 * (q.w * q.y - q.x * q.z), -1.0, 1.0);
    e.pitch = std::asin(s) * kDegreesPerRadian;
    double heading =
        std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z)) *
        kDegreesPerRadian;
    if (heading < 0.0) heading += 360.0;
    e.heading = heading >= 360.0 ? heading - 360.0 : heading;
    return e;
}

}  // namespace bno055sim
