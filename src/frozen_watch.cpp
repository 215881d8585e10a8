// SPDX-License-Identifier: MIT
#include "frozen_watch.hpp"

#include <algorithm>

namespace tarvik::detail {

namespace {

struct SensorsRun {
    bool accel;
    bool mag;
    bool gyro;
};

// The sensors each operating mode runs, OPR_MODE 0 to 12; the others' registers read zero.
constexpr SensorsRun SENSORS_BY_MODE[] = {
    {false, false, false},  // CONFIGMODE
    {true, false, false},   // ACCONLY
    {false, true, false},   // MAGONLY
    {false, false, true},   // GYROONLY
    {true, true, false},    // ACCMAG
    {true, false, true},    // ACCGYRO
    {false, true, true},    // MAGGYRO
    {true, true, true},     // AMG
    {true, false, true},    // IMU
    {true, true, false},    // COMPASS
    {true, true, false},    // M4G
    {true, true, true},     // NDOF_FMC_OFF
    {true, true, true},     // NDOF
};

}  // namespace

bool FrozenOutputWatch::observe(std::chrono::nanoseconds now, uint8_t mode,
                                const RawSensorBytes& raw) {
    if (mode >= std::size(SENSORS_BY_MODE)) {
        return false;
    }
    // Bytes from another mode are no baseline for this one. The retry wait survives the change, so
    // switching modes does not bring the next recovery forward.
    if (mode != mode_) {
        forget();
        mode_ = mode;
    }
    const SensorsRun run = SENSORS_BY_MODE[mode];
    const std::array<const uint8_t*, 3> seen{run.accel ? raw.accel : nullptr,
                                             run.mag ? raw.mag : nullptr,
                                             run.gyro ? raw.gyro : nullptr};
    bool looked = false;
    bool fresh = false;
    bool changed = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == nullptr) {
            continue;
        }
        looked = true;
        SensorBytes bytes{};
        std::copy(seen[i], seen[i] + bytes.size(), bytes.begin());
        // A sensor without a baseline restarts the count for all of them; it does not count as
        // movement, so the retry wait stays.
        if (!last_[i]) {
            fresh = true;
        } else if (*last_[i] != bytes) {
            changed = true;
        }
        last_[i] = bytes;
    }
    if (!looked) {
        return false;
    }
    if (changed) {
        // The outputs move: whatever was done before worked.
        retry_wait_ = {};
        next_recovery_ = {};
    }
    if (changed || fresh) {
        unchanged_samples_ = 0;
        unchanged_since_ = now;
        last_counted_ = now;
        return false;
    }
    // The baseline reading itself is not counted. With readings every 10 ms, the count rises at 50
    // ms, 100 ms and so on, reaching 20 after 1 s.
    if (now - last_counted_ >= SAMPLE_SPACING) {
        ++unchanged_samples_;
        last_counted_ = now;
    }
    // Stays true on later unchanged readings until recovered() is called, so a caller that could
    // not act on one reading can act on the next.
    return unchanged_samples_ >= FROZEN_SAMPLES && now >= next_recovery_;
}

void FrozenOutputWatch::recovered(std::chrono::nanoseconds now) {
    forget();
    // Without movement in between, successive recoveries wait 10, 20, 40, 80 and 160 s, then 300
    // s, where the cap replaces 320.
    retry_wait_ =
        retry_wait_.count() == 0 ? FIRST_RETRY_WAIT : std::min(2 * retry_wait_, LONGEST_RETRY_WAIT);
    next_recovery_ = now + retry_wait_;
}

// Leaves the retry wait and unchanged_since_ alone; with every baseline empty, the next reading
// that is looked at sets unchanged_since_ anew.
void FrozenOutputWatch::forget() {
    last_.fill(std::nullopt);
    unchanged_samples_ = 0;
}

}  // namespace tarvik::detail
