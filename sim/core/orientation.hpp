// SPDX-License-Identifier: MIT
// Rotation arithmetic of the motion model, in double precision. Which way the axes point
// and how angles are named is chip_frame's business, not this file's.
#pragma once

namespace bno055sim {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Unit quaternion (w, x, y, z) of a rotation.
struct Quat {
    double w = 1.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Rotation matrix, row by row.
struct Mat3 {
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

Quat multiply(const Quat& a, const Quat& b);
Quat conjugate(const Quat& q);
// Throws std::invalid_argument for a quaternion of (near) zero length.
Quat normalized(const Quat& q);
// Rotation about `axis_angle`'s direction by its length in radians (right-handed).
Quat fromRotationVector(const Vec3& axis_angle);
// The vector turned by q (q v q*), and by its inverse (q* v q).
Vec3 rotate(const Quat& q, const Vec3& v);
Vec3 rotateBack(const Quat& q, const Vec3& v);
Mat3 toMatrix(const Quat& q);
// The unit quaternion of a proper rotation matrix, with w >= 0.
Quat fromMatrix(const Mat3& r);
double determinant(const Mat3& r);
Vec3 apply(const Mat3& r, const Vec3& v);

}  // namespace bno055sim
