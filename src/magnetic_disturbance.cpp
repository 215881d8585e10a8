// SPDX-License-Identifier: MIT
// The magnetic disturbance check: the strength and dip of each reading's field against the
// Earth's range and against what was learned while the magnetometer was calibrated.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "bno055.hpp"

namespace tarvik {

namespace {

using Nanoseconds = std::chrono::nanoseconds;
using Seconds = std::chrono::duration<double>;

constexpr uint8_t kCalibrated = 3;
constexpr double kStandardGravity = 9.80665;  // m/s²
// The fused gravity is 1 g long whenever the mode has fusion, and zero otherwise.
constexpr double kFusedGravityMinimum = 0.5 * kStandardGravity;
// An accelerometer within 3 % of 1 g feels little else than gravity: another acceleration
// of 3 % across it tilts the direction by under 2 degrees, a quarter of the dip tolerance.
constexpr double kAccelAsGravityShare = 0.03;
// A reading's field may be one magnetometer sample old against its gravity: 50 ms at the
// fusion's 20 Hz, 100 ms at the magnetometer's default 10 Hz outside fusion (datasheet
// 3.3). A turn in that time tilts the field against gravity by up to rate x age.
constexpr double kMagnetometerAgeS = 0.1;
constexpr double kDegreesPerRadian = 57.29577951308232;
// The reference forms from a second of agreeing readings (at least a few of them, for a
// slow reader), then follows passing readings with a time constant of a minute; a gap
// between two readings counts as at most a second of following.
constexpr Nanoseconds kLearnTime = std::chrono::seconds(1);
constexpr long kLearnReadings = 5;
constexpr double kFollowTimeConstantS = 60.0;
constexpr double kFollowStepLimitS = 1.0;

double length(const Vector3& v) {
    const double x = v.x;
    const double y = v.y;
    const double z = v.z;
    return std::sqrt(x * x + y * y + z * z);
}

double dot(const Vector3& a, const Vector3& b) {
    return static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y +
           static_cast<double>(a.z) * b.z;
}

// The dip of the field below the horizontal, in degrees: gravity's output and the
// accelerometer at rest point to the sky (datasheet 3.6), the field of the
// northern hemisphere points below the horizon, so the dip is positive there.
std::optional<double> dipDegrees(const MagneticSample& sample, double strength) {
    const Vector3* up = nullptr;
    double up_length = length(sample.gravity);
    if (up_length >= kFusedGravityMinimum) {
        up = &sample.gravity;
    } else {
        up_length = length(sample.accel);
        if (std::fabs(up_length - kStandardGravity) <= kAccelAsGravityShare * kStandardGravity) {
            up = &sample.accel;
        }
    }
    if (up == nullptr || !std::isfinite(up_length)) {
        return std::nullopt;
    }
    const double upward = std::clamp(dot(sample.field, *up) / (strength * up_length), -1.0, 1.0);
    return -std::asin(upward) * kDegreesPerRadian;
}

const char* reasonOf(MagneticCause cause) {
    switch (cause) {
        case MagneticCause::None:
            return "";
        case MagneticCause::NoField:
            return "no magnetic field in the reading";
        case MagneticCause::NotCalibrated:
            return "magnetometer not calibrated";
        case MagneticCause::OutsideEarthRange:
            return "field strength outside the Earth's range";
        case MagneticCause::StrengthChanged:
            return "field strength differs from the one learned";
        case MagneticCause::DipChanged:
            return "field dip differs from the one learned";
    }
    return "";
}

}  // namespace

std::string magneticDisturbanceText(const MagneticDisturbance& finding) {
    char text[128];
    const char* clearing = finding.disturbed && !finding.failed ? "clearing: " : "";
    switch (finding.cause) {
        case MagneticCause::None:
            return "no disturbance";
        case MagneticCause::NoField:
            return "no magnetic field in the reading (the mode does not run the magnetometer)";
        case MagneticCause::NotCalibrated:
            return "magnetometer not calibrated: the field is not judged";
        case MagneticCause::OutsideEarthRange:
            std::snprintf(text, sizeof text, "%sfield %.1f µT, outside the Earth's %.0f-%.0f µT",
                          clearing, finding.field_ut, MagneticDisturbanceCheck::kEarthMinUt,
                          MagneticDisturbanceCheck::kEarthMaxUt);
            return text;
        case MagneticCause::StrengthChanged:
            std::snprintf(text, sizeof text, "%sfield %.1f µT, learned %.1f µT", clearing,
                          finding.field_ut, finding.reference_ut.value_or(NAN));
            return text;
        case MagneticCause::DipChanged:
            std::snprintf(text, sizeof text, "%sdip %.1f°, learned %.1f°", clearing,
                          finding.dip_deg.value_or(NAN), finding.reference_dip_deg.value_or(NAN));
            return text;
    }
    return finding.reason;
}

void MagneticDisturbanceCheck::learn(Reference& reference, double value, double tolerance,
                                     Nanoseconds time) noexcept {
    if (!reference.established) {
        // A reading that does not agree with those before starts the second over: a
        // reference never averages two different fields.
        if (reference.count == 0 || std::fabs(value - reference.mean) > tolerance) {
            reference.mean = value;
            reference.count = 1;
            reference.since = time;
        } else {
            ++reference.count;
            reference.mean += (value - reference.mean) / static_cast<double>(reference.count);
        }
        reference.established =
            reference.count >= kLearnReadings && time - reference.since >= kLearnTime;
    } else {
        const double step =
            std::clamp(Seconds(time - reference.last).count(), 0.0, kFollowStepLimitS);
        reference.mean += (value - reference.mean) * (step / kFollowTimeConstantS);
    }
    reference.last = time;
}

MagneticDisturbance MagneticDisturbanceCheck::update(const MagneticSample& sample,
                                                     std::optional<CalibrationStatus> calibration,
                                                     Nanoseconds time) noexcept {
    if (calibration) {
        calibration_ = calibration;
    }
    if (last_time_ && time < *last_time_) {
        // Another time base: no window or half-learned reference spans the jump.
        failing_since_.reset();
        passing_since_.reset();
        if (!strength_.established) strength_ = Reference{};
        if (!dip_.established) dip_ = Reference{};
    }
    last_time_ = time;

    MagneticDisturbance finding;
    const double strength = length(sample.field);
    const bool has_field = std::isfinite(strength) && strength > 0.0;
    std::optional<double> dip;
    if (has_field) {
        finding.field_ut = static_cast<float>(strength);
        dip = dipDegrees(sample, strength);
        if (dip) finding.dip_deg = static_cast<float>(*dip);
    }
    const double rate = length(sample.rate);
    const double dip_tolerance = kDipToleranceDeg + (std::isfinite(rate) ? rate : 0.0) *
                                                        kDegreesPerRadian * kMagnetometerAgeS;

    MagneticCause cause = MagneticCause::None;
    bool judged = true;
    if (!has_field) {
        cause = MagneticCause::NoField;
        judged = false;
    } else if (calibration_ && calibration_->mag != kCalibrated) {
        // Before its level is 3 the magnetometer's own offsets (tens of µT on a board) are
        // still in its output: the strength says nothing about the surroundings yet.
        cause = MagneticCause::NotCalibrated;
        judged = false;
    } else if (strength_.established) {
        if (std::fabs(strength - strength_.mean) > kStrengthToleranceUt) {
            cause = MagneticCause::StrengthChanged;
        }
    } else if (strength < kEarthMinUt || strength > kEarthMaxUt) {
        cause = MagneticCause::OutsideEarthRange;
    }
    if (judged && cause == MagneticCause::None && dip && dip_.established &&
        std::fabs(*dip - dip_.mean) > dip_tolerance) {
        cause = MagneticCause::DipChanged;
    }
    finding.failed = judged && cause != MagneticCause::None;

    if (!judged) {
        disturbed_ = false;
        failing_since_.reset();
        passing_since_.reset();
    } else if (finding.failed) {
        passing_since_.reset();
        if (!failing_since_) failing_since_ = time;
        if (!disturbed_ && time - *failing_since_ >= timing_.rise) disturbed_ = true;
        if (disturbed_) flag_cause_ = cause;
    } else {
        failing_since_.reset();
        if (disturbed_) {
            if (!passing_since_) passing_since_ = time;
            if (time - *passing_since_ >= timing_.fall) {
                disturbed_ = false;
                passing_since_.reset();
            }
        }
    }

    const bool learns = judged && !finding.failed && !disturbed_ && calibration_ &&
                        calibration_->mag == kCalibrated;
    if (learns) {
        learn(strength_, strength, kStrengthToleranceUt, time);
        if (dip) {
            learn(dip_, *dip, dip_tolerance, time);
        } else if (!dip_.established) {
            dip_ = Reference{};
        }
    } else {
        // A half-learned reference is made of consecutive agreeing readings only.
        if (!strength_.established) strength_ = Reference{};
        if (!dip_.established) dip_ = Reference{};
    }

    if (strength_.established) finding.reference_ut = static_cast<float>(strength_.mean);
    if (dip_.established) finding.reference_dip_deg = static_cast<float>(dip_.mean);
    finding.disturbed = disturbed_;
    finding.cause = disturbed_ ? flag_cause_ : cause;
    finding.reason = reasonOf(finding.cause);
    result_ = finding;
    return finding;
}

MagneticDisturbance MagneticDisturbanceCheck::update(const BNO055::AllData& reading,
                                                     std::optional<CalibrationStatus> calibration,
                                                     Nanoseconds time) noexcept {
    return update(MagneticSample{reading.mag, reading.gravity, reading.accel, reading.gyro},
                  calibration, time);
}

MagneticDisturbance MagneticDisturbanceCheck::update(const BNO055::RawSensorData& reading,
                                                     std::optional<CalibrationStatus> calibration,
                                                     Nanoseconds time) noexcept {
    return update(MagneticSample{reading.mag, Vector3{}, reading.accel, reading.gyro}, calibration,
                  time);
}

void MagneticDisturbanceCheck::reset() noexcept { *this = MagneticDisturbanceCheck(timing_); }

}  // namespace tarvik
