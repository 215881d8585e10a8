#include "motion_model.hpp"

#include <cmath>
#include <stdexcept>

namespace bno055sim {
namespace {
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

Vec3 bodyRateDps(const Motion& m) {
    return {m.roll_rate_dps, m.pitch_rate_dps, m.heading_rate_dps};
}
}  // namespace

void MotionModel::setMotion(const Motion& motion, std::chrono::nanoseconds now) {
    for (double value : {motion.roll_rate_dps, motion.pitch_rate_dps, motion.heading_rate_dps,
                         motion.linear_accel_x, motion.linear_accel_y, motion.linear_accel_z}) {
        if (!std::isfinite(value)) throw std::invalid_argument("motion values must be finite");
    }
    start_orientation_ = orientationAt(now);
    start_time_ = now;
    motion_ = motion;
}

void MotionModel::setOrientation(const Quat& orientation, std::chrono::nanoseconds now) {
    start_orientation_ = normalized(orientation);
    start_time_ = now;
}

Quat MotionModel::orientationAt(std::chrono::nanoseconds now) const {
    // A constant body rate w turns the body by exp(w t / 2), applied on the body side.
    const double seconds = std::chrono::duration<double>(now - start_time_).count();
    const Vec3 rate = bodyRateDps(motion_);
    const double scale = seconds * kRadiansPerDegree;
    const Quat turn = fromRotationVector({rate.x * scale, rate.y * scale, rate.z * scale});
    return normalized(multiply(start_orientation_, turn));
}

PhysicalSample MotionModel::sampleAt(std::chrono::nanoseconds now) const {
    PhysicalSample s;
    s.orientation = orientationAt(now);
    s.euler = toEulerDegrees(s.orientation);
    s.gyro_dps = bodyRateDps(motion_);
    s.linear = {motion_.linear_accel_x, motion_.linear_accel_y, motion_.linear_accel_z};
    s.gravity = earthToSensor(s.orientation, {0.0, 0.0, kStandardGravity});
    s.accel = {s.gravity.x + s.linear.x, s.gravity.y + s.linear.y, s.gravity.z + s.linear.z};
    s.mag = earthToSensor(s.orientation, kEarthMagneticField);
    s.temperature = temperature_;
    return s;
}

}  // namespace bno055sim
