// SPDX-License-Identifier: MIT
// The soak's results and their two forms: a summary for people and one JSON object for
// scripts (printed on a line of its own after "SOAK_JSON ", and optionally to a file).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bno055.hpp"
#include "calibration_file.hpp"
#include "delivery_stats.hpp"
#include "process_usage.hpp"
#include "user_activity.hpp"

namespace soak {

constexpr std::size_t kWorkers = 3;
constexpr std::array<const char*, kWorkers> kWorkerNames{"alldata", "raw", "irq"};

// The simulator's own fault counters ("counts" on its control socket).
struct SimCounts {
    uint64_t injected = 0;  // transfers broken on purpose
    uint64_t silent = 0;    // transfers unanswered: silence, boot period, link gone
    uint64_t resets = 0;    // every reset, the driver's own included
};

struct LogCounts {
    uint64_t info = 0;
    uint64_t warnings = 0;
    uint64_t errors = 0;
};

struct FaultResult {
    int index = 0;
    double at_s = 0;  // injection, seconds since the soak began
    std::string kind;
    std::string command;
    double duration_ms = 0;
    double window_ms = 0;
    std::array<std::optional<double>, kWorkers> first_good_ms;  // since the injection
    // since the fault ended (the injection for a one-shot fault)
    std::array<std::optional<double>, kWorkers> first_good_after_end_ms;
    bool workers_only = false;  // the user thread made no call during the window
    bool config_wrong_seen = false;
    std::string first_difference;        // what the first wrong check saw
    int checks_during_config_calls = 0;  // wrong checks ignored: the user thread was configuring
    bool restored = false;
    std::optional<double> restored_ms;  // since the injection: start of the last good streak
    std::string final_difference;       // what the chip held wrong at the window's end
    std::vector<uint64_t> diagnostics_delta;
    SimCounts sim_delta;
    std::array<uint64_t, kWorkers> reset_state_delta{};
    LogCounts log_delta;
    // Software resets the driver sent: the simulator's resets less the one injected.
    uint64_t driverResets() const;
    // The slowest worker's first good reading after the fault ended (none: never).
    std::optional<double> recoveryAfterEndMs() const;
};

struct SoakResult {
    std::string link;
    uint64_t seed = 0;
    double duration_s = 0;
    std::string expected_config;
    std::array<DeliveryFigures, kWorkers> workers;
    std::vector<FaultResult> faults;
    UserFigures user;
    std::vector<std::string> diagnostics_names;
    std::vector<uint64_t> diagnostics_start;
    std::vector<uint64_t> diagnostics_end;
    SimCounts sim_start;
    SimCounts sim_end;
    LogCounts log;
    std::map<std::string, uint64_t> calibration_file_looks;  // state name -> times seen
    std::vector<std::string> calibration_file_events;        // changes of state, with times
    std::string calibration_file_final;
    bool offsets_final_good = false;
    std::string offsets_final;
    ProcessUsage usage_start;
    ProcessUsage usage_end;
    ProcessUsage usage_stopped;
    ProcessUsage usage_before;     // before the handle existed
    ProcessUsage usage_destroyed;  // after the handle was destroyed

    int restoredCount() const;
    uint64_t zeroRecordsDelivered() const;
    double logLinesPerSecond() const;
    bool calibrationKept() const;
    bool noGrowth() const;
    // Every freeze-outputs fault was noticed by the driver, and nothing else ever was: the
    // still chip's noise never looks frozen.
    bool frozenOutputsRight() const;
    bool targetsMet() const;
};

// Resident memory may move by this much without counting as growth (allocator arenas of
// the worker threads, the log's buffers).
constexpr long kRssToleranceKib = 1024;

void printSummary(std::ostream& out, const SoakResult& result);
std::string toJson(const SoakResult& result);

}  // namespace soak
