// SPDX-License-Identifier: MIT
#include "orientation.hpp"

#include <cmath>
#include <stdexcept>

namespace bno055sim {
namespace {
// These stateless functions do the quaternion, matrix and vector arithmetic. Vectors are turned by
// way of a matrix, and the inverse turn uses the conjugate, so both expect unit quaternions;
// normalized provides them. This threshold decides what counts as zero length: normalized refuses
// such a quaternion, while fromRotationVector takes such a vector as no turn.
constexpr double kSmallestNorm = 1e-12;
}  // namespace

// The order matters: the product turns a vector by b first and then by a.
Quat multiply(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// This is the inverse rotation only for a unit quaternion.
Quat conjugate(const Quat& q) { return {q.w, -q.x, -q.y, -q.z}; }

Quat normalized(const Quat& q) {
    const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    // The negated comparison catches NaN, and the second test an infinite norm, which finite but
    // huge components can also give when their squares overflow.
    if (!(norm > kSmallestNorm) || !std::isfinite(norm)) {
        throw std::invalid_argument("orientation quaternion must be finite and not zero");
    }
    return {q.w / norm, q.x / norm, q.y / norm, q.z / norm};
}

Quat fromRotationVector(const Vec3& v) {
    const double angle = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // Avoids dividing by zero below; the default Quat is the identity.
    if (angle < kSmallestNorm) return {};
    // Dividing by the angle here makes v * s the unit axis times the sine of the half angle. A
    // quarter turn about z, v.z = pi/2, gives w = z = 0.7071.
    const double s = std::sin(angle / 2.0) / angle;
    return {std::cos(angle / 2.0), v.x * s, v.y * s, v.z * s};
}

Mat3 toMatrix(const Quat& q) {
    // The formulas assume unit length; any other length gives a matrix that is not a rotation.
    const double xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const double xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const double wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    Mat3 r;
    r.m[0][0] = 1.0 - 2.0 * (yy + zz);
    r.m[0][1] = 2.0 * (xy - wz);
    r.m[0][2] = 2.0 * (xz + wy);
    r.m[1][0] = 2.0 * (xy + wz);
    r.m[1][1] = 1.0 - 2.0 * (xx + zz);
    r.m[1][2] = 2.0 * (yz - wx);
    r.m[2][0] = 2.0 * (xz - wy);
    r.m[2][1] = 2.0 * (yz + wx);
    r.m[2][2] = 1.0 - 2.0 * (xx + yy);
    return r;
}

Quat fromMatrix(const Mat3& r) {
    const auto& m = r.m;
    const double trace = m[0][0] + m[1][1] + m[2][2];
    Quat q;
    // Take the largest of the four candidates for the division, for accuracy.
    if (trace > 0.0) {
        // In each branch s is four times the component taken as s / 4, here w.
        const double s = 2.0 * std::sqrt(1.0 + trace);
        q = {s / 4.0, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        // A half turn about x has the diagonal 1, -1, -1 and trace -1, so it lands here with s =
        // 4, x = 1 and w = 0.
        const double s = 2.0 * std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]);
        q = {(m[2][1] - m[1][2]) / s, s / 4.0, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
    } else if (m[1][1] > m[2][2]) {
        const double s = 2.0 * std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]);
        q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, s / 4.0, (m[1][2] + m[2][1]) / s};
    } else {
        const double s = 2.0 * std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]);
        q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4.0};
    }
    // q and -q are the same rotation; the sign is chosen so that w is not negative.
    if (q.w < 0.0) q = {-q.w, -q.x, -q.y, -q.z};
    return normalized(q);
}

// +1 for a proper rotation, -1 for a mirrored one.
double determinant(const Mat3& r) {
    const auto& m = r.m;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Vec3 apply(const Mat3& r, const Vec3& v) {
    const auto& m = r.m;
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
            m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

Vec3 rotate(const Quat& q, const Vec3& v) { return apply(toMatrix(q), v); }

Vec3 rotateBack(const Quat& q, const Vec3& v) { return apply(toMatrix(conjugate(q)), v); }

}  // namespace bno055sim
