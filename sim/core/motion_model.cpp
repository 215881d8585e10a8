// SPDX-License-Identifier: MIT
#include "motion_model.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace bno055sim {
namespace {
// The pose is worked out in closed form from a start orientation, a start time and the motion or
// script in force, so asking for a sample changes no state. setMotion and setScript first evaluate
// the pose under the old movement and then restart the clock, which keeps the orientation
// continuous across the change. stretchAt finds the part of the movement in force at an instant,
// and orientationAt and sampleAt add the turn made within it. sampleAt then carries the result
// from the body frame to the sensor frame.
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

void requireFinite(const Motion& motion) {
    for (double value : {motion.roll_rate_dps, motion.pitch_rate_dps, motion.heading_rate_dps,
                         motion.linear_accel_x, motion.linear_accel_y, motion.linear_accel_z}) {
        if (!std::isfinite(value)) throw std::invalid_argument("motion values must be finite");
    }
}

// A constant body rate w turns the body by exp(w t / 2), applied on the body side.
Quat turnDuring(const Motion& motion, double seconds) {
    const Vec3 rate = bodyRatesDps(motion);
    // The length of the scaled vector is the angle turned in radians: 90 °/s for 2 s gives 180 *
    // pi / 180 = pi, half a turn.
    const double scale = seconds * kRadiansPerDegree;
    return fromRotationVector({rate.x * scale, rate.y * scale, rate.z * scale});
}

// Square and multiply: the cost grows with the number of bits, not with the exponent. For exponent
// 5 (binary 101) the result collects base and base^4. Exponent 0 returns the identity. Normalizing
// at each step keeps rounding from building up in the length.
Quat power(Quat base, uint64_t exponent) {
    Quat result;
    while (exponent > 0) {
        if (exponent & 1U) result = normalized(multiply(result, base));
        base = normalized(multiply(base, base));
        exponent >>= 1U;
    }
    return result;
}
}  // namespace

void MotionModel::setMotion(const Motion& motion, std::chrono::nanoseconds now) {
    // Checked before any member changes, so a throw leaves the running motion untouched.
    requireFinite(motion);
    // Has to come before the assignments below, because orientationAt reads the old start time,
    // motion and script.
    start_orientation_ = orientationAt(now);
    start_time_ = now;
    motion_ = motion;
    // stretchAt prefers a non-empty script to motion_, so a script left here would override the
    // new motion.
    script_.clear();
}

void MotionModel::setScript(std::vector<MotionSegment> script, std::chrono::nanoseconds now) {
    if (script.empty()) throw std::invalid_argument("a motion script needs a segment");
    for (const MotionSegment& segment : script) {
        requireFinite(segment.motion);
        // Written as a negated comparison so that NaN is refused too. Durations above zero also
        // keep stretchAt from dividing by a zero round length.
        if (!(segment.seconds > 0.0) || !std::isfinite(segment.seconds)) {
            throw std::invalid_argument("motion script segments must last a finite time > 0");
        }
    }
    start_orientation_ = orientationAt(now);
    start_time_ = now;
    script_ = std::move(script);
}

void MotionModel::setOrientation(const Quat& orientation, std::chrono::nanoseconds now) {
    // Sensor to world is body to world times sensor to body, so the mounting is divided out by
    // multiplying with its conjugate on the right.
    start_orientation_ = sensor_to_body_
                             ? normalized(multiply(orientation, conjugate(*sensor_to_body_)))
                             : normalized(orientation);
    // The motion or script stays in force, but a script counts from start_time_ and so plays from
    // its first segment again.
    start_time_ = now;
}

void MotionModel::holdBody(const Quat& body_to_world, std::chrono::nanoseconds now) {
    start_orientation_ = normalized(body_to_world);
    start_time_ = now;
    motion_ = Motion{};
    script_.clear();
}

MotionModel::Stretch MotionModel::stretchAt(std::chrono::nanoseconds now) const {
    // Without a script a time before start_time_ gives negative seconds and turns the body
    // backwards; the script path below clamps them to 0.
    const double seconds = std::chrono::duration<double>(now - start_time_).count();
    if (script_.empty()) {
        return {motion_, start_orientation_, seconds};
    }
    // Whole rounds of the script turn the body by the same rotation each time.
    double round_seconds = 0.0;
    Quat round_turn;
    for (const MotionSegment& segment : script_) {
        round_seconds += segment.seconds;
        // The rates are body rates, so each later turn is multiplied on the right, in playing
        // order.
        round_turn = normalized(multiply(round_turn, turnDuring(segment.motion, segment.seconds)));
    }
    // With a 16 s script asked at 40 s, rounds is 2 and 8 s are left to walk through the segments.
    const double rounds = std::floor(std::max(seconds, 0.0) / round_seconds);
    double left = std::max(seconds, 0.0) - rounds * round_seconds;
    Quat orientation =
        normalized(multiply(start_orientation_, power(round_turn, static_cast<uint64_t>(rounds))));
    for (const MotionSegment& segment : script_) {
        // A time exactly on a boundary belongs to the next segment. The last one takes whatever is
        // left, even if rounding makes it slightly longer than the segment.
        if (left < segment.seconds || &segment == &script_.back()) {
            return {segment.motion, orientation, left};
        }
        orientation =
            normalized(multiply(orientation, turnDuring(segment.motion, segment.seconds)));
        left -= segment.seconds;
    }
    return {motion_, orientation, left};  // not reached: the last segment returns
}

Quat MotionModel::orientationAt(std::chrono::nanoseconds now) const {
    const Stretch stretch = stretchAt(now);
    return normalized(
        multiply(stretch.orientation_at_start, turnDuring(stretch.motion, stretch.seconds_in)));
}

PhysicalSample MotionModel::sampleAt(std::chrono::nanoseconds now) const {
    const Stretch stretch = stretchAt(now);
    const Motion& motion = stretch.motion;
    PhysicalSample s;
    s.orientation =
        normalized(multiply(stretch.orientation_at_start, turnDuring(motion, stretch.seconds_in)));
    s.gyro_dps = bodyRatesDps(motion);
    s.linear = {motion.linear_accel_x, motion.linear_accel_y, motion.linear_accel_z};
    if (sensor_to_body_) {
        // The sensors see the body's turn and acceleration along their own axes.
        s.orientation = normalized(multiply(s.orientation, *sensor_to_body_));
        // sensor_to_body_ turns sensor vectors into the body frame, so body vectors need the
        // inverse.
        s.gyro_dps = rotateBack(*sensor_to_body_, s.gyro_dps);
        s.linear = rotateBack(*sensor_to_body_, s.linear);
    }
    // An accelerometer at rest reads the sky's direction as +1 g.
    const Vec3 up = rotateBack(s.orientation, kWorldUp);
    s.gravity = {up.x * kStandardGravity, up.y * kStandardGravity, up.z * kStandardGravity};
    // Both terms are in the sensor frame by now; summing before the mounting step would mix
    // frames.
    s.accel = {s.gravity.x + s.linear.x, s.gravity.y + s.linear.y, s.gravity.z + s.linear.z};
    // The disturbance is added in the world frame, so it keeps its direction there while the body
    // turns.
    const Vec3 field{kEarthMagneticField.x + field_disturbance_.x,
                     kEarthMagneticField.y + field_disturbance_.y,
                     kEarthMagneticField.z + field_disturbance_.z};
    s.mag = rotateBack(s.orientation, field);
    s.temperature = temperature_;
    return s;
}

}  // namespace bno055sim
