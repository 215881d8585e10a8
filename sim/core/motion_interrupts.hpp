// SPDX-License-Identifier: MIT
// The chip's interrupt engines (datasheet 3.8): accelerometer any-motion, slow/no motion and
// high-g, gyroscope any-motion and high rate. They watch the sensors as the motion model
// moves them, record what fired in INT_STA and drive the INT pin, which is latched: it
// rises on an event the host enabled (INT_EN) and routed (INT_MSK) and stays high until
// the host writes RST_INT. There is no data-ready interrupt (software 3.11).
//
// The engines look at the sensors on a fixed grid of 10 ms, the 100 Hz at which the
// fusion modes run the accelerometer and gyroscope (datasheet 3.3, Table 3-14), and catch
// up on that grid whenever they are asked about the present. Not thread-safe: VirtualChip
// serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "motion_model.hpp"

namespace bno055sim {

// The page-1 interrupt registers and what else decides whether an engine runs.
struct InterruptSettings {
    uint8_t int_msk = 0;            // page 1, 0x0F
    uint8_t int_en = 0;             // page 1, 0x10
    uint8_t acc_am_thres = 0;       // 0x11
    uint8_t acc_int_settings = 0;   // 0x12
    uint8_t acc_hg_duration = 0;    // 0x13
    uint8_t acc_hg_thres = 0;       // 0x14
    uint8_t acc_nm_thres = 0;       // 0x15
    uint8_t acc_nm_set = 0;         // 0x16
    uint8_t gyr_int_setting = 0;    // 0x17
    uint8_t gyr_hr_set[3] = {};     // 0x18, 0x1A, 0x1C
    uint8_t gyr_dur[3] = {};        // 0x19, 0x1B, 0x1D
    uint8_t gyr_am_thres = 0;       // 0x1E
    uint8_t gyr_am_set = 0;         // 0x1F
    uint8_t acc_config = 0;         // 0x08: the range sets the thresholds' scale
    uint8_t gyr_config_0 = 0;       // 0x0A: likewise
    bool accelerometer_on = false;  // the mode in effect runs it (and the chip is not suspended)
    bool gyroscope_on = false;
};

class MotionInterrupts {
  public:
    using Time = std::chrono::nanoseconds;
    static constexpr Time kSamplePeriod = std::chrono::milliseconds(10);

    // A reset clears INT_STA, lowers the pin and forgets every engine's history; the
    // engines look at samples after `now` only.
    void reset(Time now);

    // Runs the engines on every sample of the grid up to `now` with `settings` (the chip's
    // registers do not change between two calls). Returns true when the pin rose.
    bool advance(Time now, const InterruptSettings& settings, const MotionModel& motion);

    // INT_STA: bit 7 ACC_NM, 6 ACC_AM, 5 ACC_HIGH_G, 3 GYR_HIGH_RATE, 2 GYR_AM.
    uint8_t status() const { return status_; }
    // A read of INT_STA clears it.
    uint8_t takeStatus();
    void setStatus(uint8_t status) { status_ = status; }
    bool pinHigh() const { return pin_high_; }
    // RST_INT: the pin falls and the status bits clear. Returns true when the pin fell.
    bool resetInterrupt();

  private:
    // Per-engine history carried from one sample to the next.
    struct History {
        std::optional<Vec3> last_accel;
        std::optional<Vec3> last_gyro;
        int acc_am_run = 0;  // consecutive slope points above the any-motion threshold
        int acc_sm_run = 0;  // ... above the slow-motion threshold
        Time still_since{};  // start of the current stretch below the no-motion threshold
        bool still = false;
        bool no_motion_fired = false;  // once per stretch of stillness
        int acc_hg_run = 0;
        bool acc_hg_fired = false;  // once per excursion above the threshold
        int gyr_am_run = 0;
        int gyr_hr_run[3] = {};
        bool gyr_hr_fired[3] = {};
    };

    // One sample at `t`; returns the INT_STA bits of the events it raised.
    uint8_t evaluate(Time t, const InterruptSettings& settings, const MotionModel& motion);
    uint8_t accelerometerEvents(Time t, const InterruptSettings& s, const Vec3& accel);
    uint8_t gyroscopeEvents(const InterruptSettings& s, const Vec3& gyro_dps);

    History history_;
    Time next_sample_{};
    uint8_t status_ = 0;
    bool pin_high_ = false;
};

}  // namespace bno055sim
