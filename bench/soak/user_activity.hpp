// SPDX-License-Identifier: MIT
// The user thread: synchronous readings at ~10 Hz beside the workers, and now and then a
// configuration call that re-applies the recorded settings, an offset-block read checked
// against the good block, and an explicit calibration save.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bno055.hpp"
#include "chip_config.hpp"

namespace soak {

struct UserFigures {
    uint64_t reads_ok = 0;
    uint64_t reads_failed = 0;
    uint64_t config_calls = 0;
    uint64_t offset_reads_good = 0;
    uint64_t offset_reads_failed = 0;
    uint64_t offset_reads_zero = 0;   // reported success with an all-zero block
    uint64_t offset_reads_other = 0;  // reported success with another block
    uint64_t saves_ok = 0;
    uint64_t saves_failed = 0;
    std::vector<std::string> offset_read_events;  // "t=123.4s zeros" for the wrong ones
};

struct UserSettings {
    tarvik::AxisMapConfig axis_config;
    tarvik::AxisMapSign axis_sign;
    bool external_crystal;
    OffsetBytes good_offsets;
    std::string calibration_path;
};

class UserActivity {
  public:
    UserActivity(tarvik::BNO055& device, UserSettings settings,
                 std::chrono::steady_clock::time_point soak_start);
    ~UserActivity();
    UserActivity(const UserActivity&) = delete;
    UserActivity& operator=(const UserActivity&) = delete;

    // Configuration calls take the chip through CONFIGMODE; the soak holds them back
    // while it judges whether the chip holds the recorded configuration.
    void allowConfigCalls(bool allowed) { config_allowed_ = allowed; }
    // While paused the thread makes no call at all.
    void pause(bool paused) { paused_ = paused; }
    // True while a configuration call runs.
    bool inConfigCall() const { return in_config_call_; }

    void stop();
    UserFigures figures() const;

  private:
    void run();
    void configStep(int step);

    tarvik::BNO055& device_;
    const UserSettings settings_;
    const std::chrono::steady_clock::time_point soak_start_;
    std::atomic<bool> running_{true};
    std::atomic<bool> config_allowed_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> in_config_call_{false};
    mutable std::mutex mutex_;
    UserFigures figures_;
    std::thread thread_;
};

}  // namespace soak
