// Rotation arithmetic of the motion model, in double precision.
#pragma once

namespace bno055sim {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Unit quaternion (w, x, y, z) that turns sensor-frame vectors into the Earth frame.
struct Quat {
    double w = 1.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct EulerDegrees {
    double heading = 0.0;  // [0, 360)
    double roll = 0.0;     // [-180, 180]
    double pitch = 0.0;    // [-90, 90]
};

Quat multiply(const Quat& a, const Quat& b);
// Throws std::invalid_argument for a quaternion of (near) zero length.
Quat normalized(const Quat& q);
// Rotation about `axis_angle`'s direction by its length in radians.
Quat fromRotationVector(const Vec3& axis_angle);
// An Earth-frame vector as the sensor sees it.
Vec3 earthToSensor(const Quat& orientation, const Vec3& earth);
// Roll about x, pitch about y, heading (yaw) about z, the Z-Y-X convention.
EulerDegrees toEulerDegrees(const Quat& q);

}  // namespace bno055sim
