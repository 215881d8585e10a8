// SPDX-License-Identifier: MIT
#include "motion_interrupts.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "chip_registers.hpp"

namespace bno055sim {
namespace {

using Time = MotionInterrupts::Time;
using namespace std::chrono_literals;

// A chip left alone for longer than this looks back only this far: no engine needs more
// history than the longest no-motion duration (it is 336 s).
constexpr Time kLongestCatchUp = 10min;
constexpr double kMilliGPerMps2 = 1000.0 / kStandardGravity;

// ACC_INT_Settings (0x12): bits 1-0 any-motion duration, bits 4-2 the axes of any- and
// no-motion, bits 7-5 the axes of high-g.
constexpr uint8_t kAccAmDurationMask = 0x03;
constexpr int kAccMotionAxesShift = 2;
constexpr int kAccHighGAxesShift = 5;
// ACC_NM_SET (0x16): bit 0 chooses no-motion (1) or slow motion (0), bits 6-1 the duration.
constexpr uint8_t kAccNoMotionSelect = 0x01;
// GYR_INT_SETTING (0x17): bits 2-0 the axes of any-motion, bits 5-3 those of high rate.
constexpr int kGyrHighRateAxesShift = 3;
// GYR_HR_x_SET: bits 4-0 the threshold. GYR_AM_SET: bits 1-0 the slope samples.
constexpr uint8_t kGyrHighRateThresholdMask = 0x1F;
constexpr uint8_t kGyrAmSamplesMask = 0x03;
// ACC_Config bits 1-0: 2, 4, 8 or 16 g. GYR_Config_0 bits 2-0: 2000 dps down to 125 dps.
constexpr uint8_t kAccRangeMask = 0x03;
constexpr uint8_t kGyrRangeMask = 0x07;
constexpr uint8_t kGyrSmallestRange = 4;

// Datasheet 3.8.2: the accelerometer thresholds scale with its range: any- and no-motion
// 3.91 mg per LSB at 2 g, high-g 7.81 mg per LSB at 2 g; both double with each range step.
double accelRangeFactor(const InterruptSettings& s) { return 1 << (s.acc_config & kAccRangeMask); }
double anyMotionThresholdMg(const InterruptSettings& s, uint8_t value) {
    return value * 3.91 * accelRangeFactor(s);
}
double highGThresholdMg(const InterruptSettings& s) {
    return s.acc_hg_thres * 7.81 * accelRangeFactor(s);
}
// The gyroscope's: any-motion 1 dps per LSB, high rate 62.5 dps per LSB (from N + 1 LSB),
// both at 2000 dps and halving with each smaller range.
double gyroRangeDps(const InterruptSettings& s) {
    const int range = std::min<int>(s.gyr_config_0 & kGyrRangeMask, kGyrSmallestRange);
    return 2000.0 / (1 << range);
}
double gyroAnyMotionThresholdDps(const InterruptSettings& s) {
    return s.gyr_am_thres * gyroRangeDps(s) / 2000.0;
}
double gyroHighRateThresholdDps(const InterruptSettings& s, int axis) {
    return ((s.gyr_hr_set[axis] & kGyrHighRateThresholdMask) + 1) * gyroRangeDps(s) / 32.0;
}

// Samples of the 10 ms grid that cover `duration` (at least one).
int samplesFor(Time duration) {
    const auto period = MotionInterrupts::kSamplePeriod.count();
    return std::max<int>(1, static_cast<int>((duration.count() + period - 1) / period));
}

// High-g lasts (N + 1) x 2 ms, high rate (N + 1) x 2.5 ms.
int highGSamples(const InterruptSettings& s) {
    return samplesFor(std::chrono::microseconds((s.acc_hg_duration + 1) * 2000));
}
int highRateSamples(const InterruptSettings& s, int axis) {
    return samplesFor(std::chrono::microseconds((s.gyr_dur[axis] + 1) * 2500));
}

// No-motion duration code N (6 bits): N + 1 s up to 15, then 20 s + 4 s x (N - 16) up to 31,
// then 88 s + 8 s x (N - 32).
Time noMotionDuration(const InterruptSettings& s) {
    const int code = (s.acc_nm_set >> 1) & 0x3F;
    if (code < 16) return std::chrono::seconds(code + 1);
    if (code < 32) return std::chrono::seconds(20 + 4 * (code & 0x0F));
    return std::chrono::seconds(88 + 8 * (code & 0x1F));
}

double component(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// True when, on one of the axes enabled in the three bits of `axes`, |value| exceeds `limit`.
template <typename Value>
bool anyAxisAbove(uint8_t axes, double limit, Value value) {
    for (int axis = 0; axis < 3; ++axis) {
        if ((axes & (1 << axis)) != 0 && std::fabs(value(axis)) > limit) return true;
    }
    return false;
}

Time firstGridPointAfter(Time now) {
    const auto period = MotionInterrupts::kSamplePeriod.count();
    return Time((now.count() / period + 1) * period);
}

}  // namespace

void MotionInterrupts::reset(Time now) {
    history_ = {};
    next_sample_ = firstGridPointAfter(now);
    status_ = 0;
    pin_high_ = false;
}

uint8_t MotionInterrupts::takeStatus() { return std::exchange(status_, 0); }

bool MotionInterrupts::resetInterrupt() {
    status_ = 0;
    return std::exchange(pin_high_, false);
}

bool MotionInterrupts::advance(Time now, const InterruptSettings& settings,
                               const MotionModel& motion) {
    if (now < next_sample_) return false;
    if (now - next_sample_ > kLongestCatchUp) {
        history_ = {};
        next_sample_ = firstGridPointAfter(now - kLongestCatchUp);
    }
    bool rose = false;
    for (; next_sample_ <= now; next_sample_ += kSamplePeriod) {
        const uint8_t fired = evaluate(next_sample_, settings, motion) & settings.int_en;
        status_ |= fired;
        if ((fired & settings.int_msk) != 0 && !pin_high_) {
            pin_high_ = true;
            rose = true;
        }
    }
    return rose;
}

uint8_t MotionInterrupts::evaluate(Time t, const InterruptSettings& settings,
                                   const MotionModel& motion) {
    // A sensor that the mode does not run has no data, and its engines start afresh.
    if (!settings.accelerometer_on && !settings.gyroscope_on) {
        history_ = {};
        return 0;
    }
    const PhysicalSample sample = motion.sampleAt(t);
    uint8_t events = 0;
    if (settings.accelerometer_on) {
        events |= accelerometerEvents(t, settings, sample.accel);
    } else {
        history_.last_accel.reset();
    }
    if (settings.gyroscope_on) {
        events |= gyroscopeEvents(settings, sample.gyro_dps);
    } else {
        history_.last_gyro.reset();
    }
    return events;
}

uint8_t MotionInterrupts::accelerometerEvents(Time t, const InterruptSettings& s,
                                              const Vec3& accel) {
    History& h = history_;
    uint8_t events = 0;

    // High-g looks at the acceleration itself (gravity included), once per excursion.
    const uint8_t hg_axes = (s.acc_int_settings >> kAccHighGAxesShift) & 0x07;
    if (anyAxisAbove(hg_axes, highGThresholdMg(s),
                     [&](int axis) { return component(accel, axis) * kMilliGPerMps2; })) {
        if (++h.acc_hg_run >= highGSamples(s) && !h.acc_hg_fired) {
            h.acc_hg_fired = true;
            events |= chipmap::INT_ACC_HIGH_G;
        }
    } else {
        h.acc_hg_run = 0;
        h.acc_hg_fired = false;
    }

    // Any-, slow- and no-motion look at the slope between successive samples.
    const std::optional<Vec3> last = std::exchange(h.last_accel, accel);
    const uint8_t axes = (s.acc_int_settings >> kAccMotionAxesShift) & 0x07;
    if (!last || axes == 0) {
        h.acc_am_run = h.acc_sm_run = 0;
        h.still = false;
        return events;
    }
    const auto slopeMg = [&](int axis) {
        return (component(accel, axis) - component(*last, axis)) * kMilliGPerMps2;
    };

    // Any-motion: the slope above the threshold for AM_DUR + 1 points in a row; it goes on
    // firing while the motion lasts.
    const int am_points = (s.acc_int_settings & kAccAmDurationMask) + 1;
    h.acc_am_run =
        anyAxisAbove(axes, anyMotionThresholdMg(s, s.acc_am_thres), slopeMg) ? h.acc_am_run + 1 : 0;
    if (h.acc_am_run >= am_points) events |= chipmap::INT_ACC_AM;

    const bool above_nm = anyAxisAbove(axes, anyMotionThresholdMg(s, s.acc_nm_thres), slopeMg);
    if ((s.acc_nm_set & kAccNoMotionSelect) == 0) {
        // Slow motion: as any-motion, with its own threshold and (N & 3) + 1 points.
        const int sm_points = ((s.acc_nm_set >> 1) & 0x03) + 1;
        h.acc_sm_run = above_nm ? h.acc_sm_run + 1 : 0;
        if (h.acc_sm_run >= sm_points) events |= chipmap::INT_ACC_NM;
        h.still = false;
    } else if (above_nm) {
        h.still = false;
    } else {
        // No motion: every enabled axis below the threshold for the whole duration; it
        // fires once for each stretch of stillness.
        if (!h.still) {
            h.still = true;
            h.still_since = t;
            h.no_motion_fired = false;
        }
        if (!h.no_motion_fired && t - h.still_since >= noMotionDuration(s)) {
            h.no_motion_fired = true;
            events |= chipmap::INT_ACC_NM;
        }
    }
    return events;
}

uint8_t MotionInterrupts::gyroscopeEvents(const InterruptSettings& s, const Vec3& gyro_dps) {
    History& h = history_;
    uint8_t events = 0;

    // High rate: the rate itself above the axis's threshold for its duration, once per
    // excursion.
    const uint8_t hr_axes = (s.gyr_int_setting >> kGyrHighRateAxesShift) & 0x07;
    for (int axis = 0; axis < 3; ++axis) {
        if ((hr_axes & (1 << axis)) != 0 &&
            std::fabs(component(gyro_dps, axis)) > gyroHighRateThresholdDps(s, axis)) {
            if (++h.gyr_hr_run[axis] >= highRateSamples(s, axis) && !h.gyr_hr_fired[axis]) {
                h.gyr_hr_fired[axis] = true;
                events |= chipmap::INT_GYR_HIGH_RATE;
            }
        } else {
            h.gyr_hr_run[axis] = 0;
            h.gyr_hr_fired[axis] = false;
        }
    }

    // Any-motion: the slope of the rate above the threshold for 4 x (N + 1) points in a row
    // (a change of rotation, not a steady one); it goes on firing while that lasts.
    const std::optional<Vec3> last = std::exchange(h.last_gyro, gyro_dps);
    const uint8_t am_axes = s.gyr_int_setting & 0x07;
    if (!last || am_axes == 0) {
        h.gyr_am_run = 0;
        return events;
    }
    const int am_points = 4 * ((s.gyr_am_set & kGyrAmSamplesMask) + 1);
    const bool above = anyAxisAbove(am_axes, gyroAnyMotionThresholdDps(s), [&](int axis) {
        return component(gyro_dps, axis) - component(*last, axis);
    });
    h.gyr_am_run = above ? h.gyr_am_run + 1 : 0;
    if (h.gyr_am_run >= am_points) events |= chipmap::INT_GYR_AM;
    return events;
}

}  // namespace bno055sim
