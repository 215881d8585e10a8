// SPDX-License-Identifier: MIT
// What one background worker delivered: how many readings, which of them were good
// measurements, which were the chip's reset state (all zero) or plainly wrong, the longest
// gaps, and the first good reading since a moment the soak marks (a fault's injection).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "bno055.hpp"

namespace soak {

using Clock = std::chrono::steady_clock;

// How a reading looks against the still body the simulator models.
enum class Verdict {
    Good,
    ResetState,      // every output zero: the chip is in CONFIGMODE or has just reset
    WrongPlacement,  // plausible, but gravity points elsewhere than under the recorded placement
    Implausible,     // anything else (bad magnitudes, a quaternion that is not a unit one)
};

// Classifies readings by the direction of gravity (AllData) or of the measured acceleration
// (raw readings) seen while the chip was known to hold the recorded configuration.
class ReadingJudge {
  public:
    ReadingJudge(tarvik::Vector3 gravity_direction, tarvik::Vector3 accel_direction);
    Verdict judge(const tarvik::BNO055::AllData& reading) const;
    Verdict judge(const tarvik::BNO055::RawSensorData& reading) const;

  private:
    tarvik::Vector3 gravity_;
    tarvik::Vector3 accel_;
};

struct DeliveryFigures {
    uint64_t deliveries = 0;
    uint64_t good = 0;
    uint64_t reset_state = 0;
    uint64_t reset_state_in_config_call = 0;  // of those, while the user thread was in one
    uint64_t wrong_placement = 0;
    uint64_t implausible = 0;
    double longest_gap_ms = 0;          // between any two deliveries
    double longest_good_gap_ms = 0;     // between two good deliveries
    double longest_good_gap_end_s = 0;  // when that gap ended, seconds since the soak began
};

class DeliveryStats {
  public:
    explicit DeliveryStats(Clock::time_point soak_start) : soak_start_(soak_start) {}

    // Called by the worker's callback.
    void record(Verdict verdict, bool during_config_call);

    // Starts looking for the first good delivery after `moment`.
    void mark(Clock::time_point moment);
    // Milliseconds from the mark to the first good delivery after it, if there was one.
    std::optional<double> firstGoodSinceMark() const;
    // The same from a second moment: the end of a fault that lasts (its injection for a
    // one-shot fault).
    void markEnd(Clock::time_point moment);
    std::optional<double> firstGoodSinceEnd() const;
    // The gap counters restart (after the warm-up, so that start-up does not count).
    void restartGaps();

    DeliveryFigures figures() const;

  private:
    const Clock::time_point soak_start_;
    mutable std::mutex mutex_;
    DeliveryFigures figures_;
    std::optional<Clock::time_point> last_;
    std::optional<Clock::time_point> last_good_;
    std::optional<Clock::time_point> mark_;
    std::optional<Clock::time_point> first_good_since_mark_;
    std::optional<Clock::time_point> end_mark_;
    std::optional<Clock::time_point> first_good_since_end_;
};

}  // namespace soak
