// SPDX-License-Identifier: MIT
#include "user_activity.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace soak {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kReadPeriod{100};
// One configuration step every this many read rounds (about every 2.5 s).
constexpr int kRoundsPerConfigStep = 25;
// Has to match the cases 0 to 3 of configStep(); a further case is reached only if this grows too.
constexpr int kConfigSteps = 4;

}  // namespace

UserActivity::UserActivity(tarvik::BNO055& device, UserSettings settings,
                           std::chrono::steady_clock::time_point soak_start)
    : device_(device), settings_(std::move(settings)), soak_start_(soak_start) {
    // Started in the body, once the members that run() uses are initialised. The device is held by
    // reference and must outlive this object.
    thread_ = std::thread([this] { run(); });
}

UserActivity::~UserActivity() { stop(); }

void UserActivity::stop() {
    // Cleared before join(), which would otherwise wait forever. The loop tests the flag once per
    // round, so this waits out the current round's calls and sleep; joinable() lets the destructor
    // follow an explicit stop().
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
}

UserFigures UserActivity::figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}

void UserActivity::run() {
    int round = 0;
    int step = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
        if (paused_) {
            // The deadline moves on during a pause, so resuming brings no burst of overdue rounds.
            next += kReadPeriod;
            std::this_thread::sleep_until(next);
            continue;
        }
        const bool euler = device_.getEulerAnglesNoexcept().has_value();
        const bool quaternion = device_.getQuaternionNoexcept().has_value();
        const bool temperature = device_.getTemperatureNoexcept().has_value();
        bool status = true;
        bool mode = true;
        try {
            device_.getCalibrationStatus();
        } catch (const tarvik::IMUError&) {
            status = false;
        }
        try {
            device_.getMode();
        } catch (const tarvik::IMUError&) {
            mode = false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const bool ok : {euler, quaternion, temperature, status, mode}) {
                ++(ok ? figures_.reads_ok : figures_.reads_failed);
            }
        }
        // Rounds are counted even while configuration calls are held back; a step that falls due
        // then is passed over, not queued. Held back at round 50, the same step gets its next
        // chance at round 75.
        if (++round % kRoundsPerConfigStep == 0 && config_allowed_) {
            in_config_call_ = true;
            configStep(step++ % kConfigSteps);
            in_config_call_ = false;
        }
        next += kReadPeriod;
        std::this_thread::sleep_until(next);
        // Caps the backlog at one period. After waking 350 ms late, next moves from 350 ms to 100
        // ms behind, so about one round follows without a sleep instead of several.
        next = std::max(next, std::chrono::steady_clock::now() - kReadPeriod);
    }
}

void UserActivity::configStep(int step) {
    switch (step) {
        case 0:
            device_.setAxisRemap(settings_.axis_config);
            device_.setAxisSign(settings_.axis_sign);
            break;
        case 1:
            device_.setExtCrystalUse(settings_.external_crystal);
            break;
        case 2: {
            tarvik::OffsetBlock block{};
            const bool ok = device_.getSensorOffsets(block);
            const bool zeros =
                std::all_of(block.begin(), block.end(), [](uint8_t byte) { return byte == 0; });
            const bool good =
                std::equal(block.begin(), block.end(), settings_.good_offsets.begin());
            std::lock_guard<std::mutex> lock(mutex_);
            // A failed read is counted as such whatever the block holds, and a match with the good
            // block is tested before the zeros.
            if (!ok) {
                ++figures_.offset_reads_failed;
            } else if (good) {
                ++figures_.offset_reads_good;
            } else {
                ++(zeros ? figures_.offset_reads_zero : figures_.offset_reads_other);
                char event[96];
                std::snprintf(
                    event, sizeof event, "t=%.1fs %s",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - soak_start_)
                        .count(),
                    zeros ? "all zero" : "another block");
                figures_.offset_read_events.push_back(event);
            }
            break;
        }
        case 3: {
            const bool saved = device_.saveCalibrationFile(settings_.calibration_path);
            std::lock_guard<std::mutex> lock(mutex_);
            ++(saved ? figures_.saves_ok : figures_.saves_failed);
            break;
        }
    }
    // The locks in cases 2 and 3 end with their braces; the mutex is not recursive, so one still
    // held here would deadlock. Steps that failed are counted too.
    std::lock_guard<std::mutex> lock(mutex_);
    ++figures_.config_calls;
}

}  // namespace soak
