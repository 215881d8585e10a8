// SPDX-License-Identifier: MIT
#include "delivery_stats.hpp"

#include <algorithm>
#include <cmath>

namespace soak {

namespace {

// The simulated body is still: every acceleration is gravity, 9.81 m/s².
constexpr float kMinGravity = 8.0f;
// The range around 9.81 leaves room for noise and rounding; both judge overloads use it, on the
// gravity vector or on the raw acceleration.
constexpr float kMaxGravity = 11.5f;
// A unit quaternion as the chip encodes it (2^-14 steps).
constexpr float kMinQuaternionNorm = 0.97f;
constexpr float kMaxQuaternionNorm = 1.03f;
// cos(~18°): gravity under a different placement is 90° or 180° away.
constexpr float kSameDirection = 0.95f;

float length(const tarvik::Vector3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

bool isZero(const tarvik::Vector3& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

// Returns a zero vector unchanged, since dividing by its norm would produce NaN.
tarvik::Vector3 direction(const tarvik::Vector3& v) {
    const float norm = length(v);
    if (norm == 0.0f) {
        return v;
    }
    return {v.x / norm, v.y / norm, v.z / norm};
}

// Normalises only the first vector; the second must already have unit length, as the ReadingJudge
// constructor ensures. With b = (0, 0, 1), a = (0, 0, 9.81) gives 1 and a = (0, 9.81, 0) gives 0,
// below kSameDirection.
float cosine(const tarvik::Vector3& a, const tarvik::Vector3& b) {
    const tarvik::Vector3 u = direction(a);
    return u.x * b.x + u.y * b.y + u.z * b.z;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Normalises both references once, so judge need not repeat it. A zero reference stays zero, its
// cosine is then 0, and no reading could be judged Good against it.
ReadingJudge::ReadingJudge(tarvik::Vector3 gravity_direction, tarvik::Vector3 accel_direction)
    : gravity_(direction(gravity_direction)), accel_(direction(accel_direction)) {}

Verdict ReadingJudge::judge(const tarvik::BNO055::AllData& reading) const {
    const tarvik::Quaternion& q = reading.quat;
    const float quaternion_norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    // Must precede the range checks: a zero quaternion has norm 0, below 0.97, and would otherwise
    // count as Implausible.
    if (quaternion_norm == 0.0f && isZero(reading.accel) && isZero(reading.gravity)) {
        return Verdict::ResetState;
    }
    const float gravity = length(reading.gravity);
    if (quaternion_norm < kMinQuaternionNorm || quaternion_norm > kMaxQuaternionNorm ||
        gravity < kMinGravity || gravity > kMaxGravity) {
        return Verdict::Implausible;
    }
    return cosine(reading.gravity, gravity_) >= kSameDirection ? Verdict::Good
                                                               : Verdict::WrongPlacement;
}

// Raw data has no quaternion or separated gravity, so the acceleration itself is checked for size
// and direction, against accel_ rather than gravity_. The magnetometer and gyro matter only for
// recognising the reset state.
Verdict ReadingJudge::judge(const tarvik::BNO055::RawSensorData& reading) const {
    if (isZero(reading.accel) && isZero(reading.mag) && isZero(reading.gyro)) {
        return Verdict::ResetState;
    }
    const float accel = length(reading.accel);
    if (accel < kMinGravity || accel > kMaxGravity) {
        return Verdict::Implausible;
    }
    return cosine(reading.accel, accel_) >= kSameDirection ? Verdict::Good
                                                           : Verdict::WrongPlacement;
}

// Takes the time before the lock, so waiting for another thread does not shift the delivery's
// timestamp. Any verdict closes the delivery gap, but only Good closes the good gap: good readings
// at 0 and 300 ms with a bad one at 100 ms give gaps of 200 and 300 ms.
void DeliveryStats::record(Verdict verdict, bool during_config_call) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    ++figures_.deliveries;
    if (last_) {
        figures_.longest_gap_ms =
            std::max(figures_.longest_gap_ms, millisecondsBetween(*last_, now));
    }
    last_ = now;
    switch (verdict) {
        case Verdict::Good:
            ++figures_.good;
            if (last_good_) {
                const double gap = millisecondsBetween(*last_good_, now);
                // The strict comparison keeps the end time of the earliest among equally long
                // gaps.
                if (gap > figures_.longest_good_gap_ms) {
                    figures_.longest_good_gap_ms = gap;
                    figures_.longest_good_gap_end_s = millisecondsBetween(soak_start_, now) / 1000;
                }
            }
            last_good_ = now;
            // Only the first good delivery at or after the mark is kept. The time check lets a
            // mark lie in the future without earlier deliveries satisfying it.
            if (mark_ && !first_good_since_mark_ && now >= *mark_) {
                first_good_since_mark_ = now;
            }
            if (end_mark_ && !first_good_since_end_ && now >= *end_mark_) {
                first_good_since_end_ = now;
            }
            break;
        case Verdict::ResetState:
            ++figures_.reset_state;
            // A subset of reset_state, so the two counts must not be added together.
            if (during_config_call) {
                ++figures_.reset_state_in_config_call;
            }
            break;
        case Verdict::WrongPlacement:
            ++figures_.wrong_placement;
            break;
        case Verdict::Implausible:
            ++figures_.implausible;
            break;
    }
}

// Starts a new measurement and drops the previous end mark as well, so markEnd has to follow mark,
// not precede it.
void DeliveryStats::mark(Clock::time_point moment) {
    std::lock_guard<std::mutex> lock(mutex_);
    mark_ = moment;
    first_good_since_mark_.reset();
    end_mark_.reset();
    first_good_since_end_.reset();
}

void DeliveryStats::markEnd(Clock::time_point moment) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_mark_ = moment;
    first_good_since_end_.reset();
}

// Empty both when no end was marked and when no good delivery has followed it yet.
std::optional<double> DeliveryStats::firstGoodSinceEnd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!end_mark_ || !first_good_since_end_) {
        return std::nullopt;
    }
    return millisecondsBetween(*end_mark_, *first_good_since_end_);
}

std::optional<double> DeliveryStats::firstGoodSinceMark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mark_ || !first_good_since_mark_) {
        return std::nullopt;
    }
    return millisecondsBetween(*mark_, *first_good_since_mark_);
}

// Resets the figures but leaves the marks and soak_start_ alone, so a pending first-good
// measurement carries on.
void DeliveryStats::restartGaps() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    figures_ = DeliveryFigures{};
    // Gaps count from here, so that a worker that never delivers again shows one.
    last_ = now;
    last_good_ = now;
}

// Works on a copy, so asking never alters the stored figures. If the last good delivery was 3 s
// ago and the stored maximum is 500 ms, the copy reports 3000 ms, while the stored value changes
// only when record sees the gap close.
DeliveryFigures DeliveryStats::figures() const {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    DeliveryFigures figures = figures_;
    // The gap still open now counts as well.
    if (last_) {
        figures.longest_gap_ms = std::max(figures.longest_gap_ms, millisecondsBetween(*last_, now));
    }
    if (last_good_ && millisecondsBetween(*last_good_, now) > figures.longest_good_gap_ms) {
        figures.longest_good_gap_ms = millisecondsBetween(*last_good_, now);
        figures.longest_good_gap_end_s = millisecondsBetween(soak_start_, now) / 1000;
    }
    return figures;
}

}  // namespace soak
