// SPDX-License-Identifier: MIT
// The live feed behind `bno055 serve`: one reading worker shared by every client, the
// newest reading, and the chip's health, each handed to any number of readers.
//
// The driver's AllData polling worker reads the chip; its callback adds the calibration
// levels and publishes the reading. A second small thread refreshes the failure counters
// and the mode twice a second: getDiagnostics() waits while the driver recovers the link
// (more than a second with a silent chip), and no page or /metrics request may wait with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "bno055.hpp"

namespace bno055tool {

using SteadyClock = std::chrono::steady_clock;

// Seconds on the monotonic clock (CLOCK_MONOTONIC, the clock of `bno055 stream` and of
// Python's time.monotonic()).
double monotonicSeconds(SteadyClock::time_point when);

struct Reading {
    uint64_t seq = 0;  // 1 for the first reading, then +1 for each
    double t = 0.0;    // monotonic seconds when the reading arrived
    tarvik::BNO055::AllData data;
    std::optional<tarvik::CalibrationStatus> calibration;  // empty when CALIB_STAT failed
};

struct Health {
    uint64_t readings = 0;        // readings delivered since the start
    double rate_hz = 0.0;         // achieved over the last two seconds
    std::optional<double> age_s;  // since the newest reading; empty before the first
    tarvik::Diagnostics diagnostics;
    std::optional<uint8_t> mode;       // OPR_MODE as last read
    std::optional<uint8_t> placement;  // AXIS_MAP_CONFIG as last read
    std::optional<uint8_t> axis_sign;  // AXIS_MAP_SIGN as last read
    // The magnetic disturbance check of the newest reading; empty before the first.
    std::optional<tarvik::MagneticDisturbance> magnetic;
};

class LiveFeed {
  public:
    // Starts reading `imu` at `rate_hz` at once. The handle must outlive the feed.
    LiveFeed(tarvik::BNO055& imu, double rate_hz);
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // Stops and restarts the reading worker around an operation that must not meet it
    // (a reset).
    void pause();
    void resume();

    // Waits until a reading newer than `after_seq` arrives, `timeout` passes or the feed
    // closes; returns the newest reading when it is newer than `after_seq`.
    std::optional<Reading> waitNewer(uint64_t after_seq, std::chrono::milliseconds timeout);
    std::optional<Reading> newest() const;
    Health health() const;

    // Wakes every waiter for good: the server is stopping.
    void close();
    bool closed() const;

    double rateHz() const { return rate_hz_; }

  private:
    void publish(const tarvik::BNO055::AllData& data);
    void refreshHealth();

    tarvik::BNO055& imu_;
    const double rate_hz_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Reading> newest_;
    std::deque<SteadyClock::time_point> recent_;  // arrival times of the last two seconds
    // Fed by the reading worker only (one at a time: pause() joins it before resume()).
    tarvik::MagneticDisturbanceCheck magnetic_check_;
    Health health_;
    bool closed_ = false;
    std::thread health_thread_;
};

}  // namespace bno055tool
