// SPDX-License-Identifier: MIT
// Fault soak: runs the driver with its three workers (AllData polling, raw polling,
// interrupt-driven) and a user thread against bno055-sim, and injects random faults through
// the simulator's control socket. After each fault it measures how long the workers took
// to deliver good readings again and whether (and when) the chip held the recorded
// configuration again; it watches the calibration file throughout and compares the driver's
// counters, its threads, descriptors and memory at the start and the end.
//
// Run it under `bno055-sim run` (bench/soak/run_soak.sh does): it needs the simulator's
// i2c-dev file or serial port, its control socket and, for the interrupt worker, the
// simulator's /sys/class/gpio tree. Exit status: 0 targets met, 2 targets missed, 1 error.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "bno055.hpp"
#include "calibration_file.hpp"
#include "chip_config.hpp"
#include "delivery_stats.hpp"
#include "driver_log.hpp"
#include "fault_plan.hpp"
#include "process_usage.hpp"
#include "sim_control.hpp"
#include "soak_report.hpp"
#include "user_activity.hpp"

namespace soak {
namespace {

using std::chrono::milliseconds;

// The defaults hold for each option not given on the command line. After main's check exactly one
// of i2c_path and uart_path is set, and the rest of the code takes an empty uart_path to mean I2C.
struct Options {
    std::string i2c_path;
    std::string uart_path;
    unsigned address = 0x28;
    std::string control_socket;
    double duration_s = 600;
    uint64_t seed = 1;
    int gpio_pin = 17;
    double alldata_hz = 50;
    double raw_hz = 100;
    int min_pause_ms = 6000;
    int max_pause_ms = 9000;
    double warmup_s = 3;
    std::string calibration_path;
    std::string json_path;
    std::string log_path;
};

// A placement other than the chip's reset one (P1), the external crystal and a plausible
// offset block: a chip that lost its configuration shows it in every one of them.
constexpr tarvik::AxisMapConfig kPlacementConfig = tarvik::AxisMapConfig::P6;
constexpr tarvik::AxisMapSign kPlacementSign = tarvik::AxisMapSign::P6;
constexpr bool kExternalCrystal = true;
constexpr uint8_t kNdofMode = static_cast<uint8_t>(tarvik::OpMode::NDOF);
constexpr uint8_t kNormalPower = 0x00;

// The spacing of the configuration checks in a fault's window, and so also the resolution of the
// measured recovery time and of the moment a lasting fault is ended.
constexpr milliseconds kCheckPeriod{100};
// The user thread's configuration calls stop this long before a window ends, so that the
// final checks see the chip as the driver leaves it, not in the middle of a call.
constexpr milliseconds kQuietBeforeVerdict{1500};
// After the window, how long the verdict waits for a configuration call still running and
// then for a correct check.
constexpr milliseconds kVerdictGrace{5000};
constexpr milliseconds kVerdictRetry{1000};

// Builds the reference block that is written to the calibration file, expected in the chip and
// compared again at the end. The order of fields is accelerometer, magnetometer, gyroscope, then
// the two radii, each as two bytes with the low one first.
OffsetBytes goodOffsets() {
    const tarvik::Offsets offsets{12, -7, 20, -150, 80, 310, 2, -1, 3, 1000, 700};
    const int16_t fields[] = {
        offsets.accel_offset_x, offsets.accel_offset_y, offsets.accel_offset_z,
        offsets.mag_offset_x,   offsets.mag_offset_y,   offsets.mag_offset_z,
        offsets.gyro_offset_x,  offsets.gyro_offset_y,  offsets.gyro_offset_z,
        offsets.accel_radius,   offsets.mag_radius};
    OffsetBytes block{};
    for (std::size_t k = 0; k < std::size(fields); ++k) {
        // Going through uint16_t keeps the two's complement bits and makes the shift well defined:
        // -7 becomes 0xFFF9 and is stored as F9, FF.
        const auto value = static_cast<uint16_t>(fields[k]);
        block[2 * k] = static_cast<uint8_t>(value & 0xFF);
        block[2 * k + 1] = static_cast<uint8_t>(value >> 8);
    }
    return block;
}

// These names label the numbers from diagnosticsValues() by position, so the two lists must be
// changed together and in the same order.
std::vector<std::string> diagnosticsNames() {
    return {"write_failures",       "read_failures",         "reconnect_attempts",
            "chip_resets_detected", "reset_records_skipped", "frozen_outputs_detected"};
}

std::vector<uint64_t> diagnosticsValues(const tarvik::Diagnostics& d) {
    return {d.write_failures,       d.read_failures,         d.reconnect_attempts,
            d.chip_resets_detected, d.reset_records_skipped, d.frozen_outputs_detected};
}

// Both vectors must have the same length. The counters are unsigned, so the difference is only
// meaningful while they do not go backwards between the two samples.
std::vector<uint64_t> counterDelta(const std::vector<uint64_t>& after,
                                   const std::vector<uint64_t>& before) {
    std::vector<uint64_t> delta(after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        delta[i] = after[i] - before[i];
    }
    return delta;
}

// Each known label is followed by its number, so the pairs may come in any order. "ok" and unknown
// words are passed over, and a label that is absent leaves its field as SimCounts initialises it.
SimCounts readSimCounts(SimControl& control) {
    // "ok injected N silent N resets N"
    std::istringstream words(control.command("counts"));
    SimCounts counts;
    std::string word;
    while (words >> word) {
        if (word == "injected") {
            words >> counts.injected;
        } else if (word == "silent") {
            words >> counts.silent;
        } else if (word == "resets") {
            words >> counts.resets;
        }
    }
    return counts;
}

SimCounts operator-(const SimCounts& a, const SimCounts& b) {
    return {a.injected - b.injected, a.silent - b.silent, a.resets - b.resets};
}

LogCounts operator-(const LogCounts& a, const LogCounts& b) {
    return {a.info - b.info, a.warnings - b.warnings, a.errors - b.errors};
}

double millisecondsSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

std::unique_ptr<tarvik::BNO055> makeDevice(const Options& options) {
    if (!options.uart_path.empty()) {
        tarvik::BNO055::UARTConfig config;
        config.device = options.uart_path;
        return std::make_unique<tarvik::BNO055>(config);
    }
    return std::make_unique<tarvik::BNO055>(static_cast<uint8_t>(options.address),
                                            options.i2c_path);
}

// Everything the soak watches while it runs.
class Soak {
  public:
    // Members are initialised in the order of their declaration, so start_ must stay declared
    // ahead of log_ and stats_, which are built from it. They then share one time origin, and
    // times in the log can be set against those in the results.
    Soak(const Options& options, SoakResult& result)
        : options_(options),
          result_(result),
          start_(Clock::now()),
          log_(options.log_path, start_),
          control_(options.control_socket),
          stats_{DeliveryStats(start_), DeliveryStats(start_), DeliveryStats(start_)} {}

    void run();

  private:
    void setUp();
    void startWorkers(const ReadingJudge& judge);
    void stopEverything();
    FaultResult injectAndObserve(int index, const Fault& fault, milliseconds window);
    bool checkConfig(std::string& difference);
    void lookAtCalibrationFile();
    std::array<uint64_t, kWorkers> resetStateCounts() const;

    // Held by reference: the caller's options and result must outlive this object. The result is
    // filled in step by step while run() proceeds.
    const Options& options_;
    SoakResult& result_;
    const Clock::time_point start_;
    // Declared before device_ and therefore destroyed after it, because the logger given to the
    // device points back into this object.
    DriverLog log_;
    SimControl control_;
    std::array<DeliveryStats, kWorkers> stats_;
    // Filled once by setUp() and only read afterwards; every later check compares the chip with
    // it.
    ChipConfig expected_;
    OffsetBytes good_offsets_ = goodOffsets();
    std::unique_ptr<tarvik::BNO055> device_;
    std::unique_ptr<UserActivity> user_;
    std::optional<FileState> last_file_state_;
};

// The calibration file has to be written before begin(), which loads the offsets from it. The
// first usage sample comes before the device exists, as the baseline for the one taken after its
// destruction.
void Soak::setUp() {
    writeCalibrationFile(options_.calibration_path, good_offsets_);
    result_.usage_before = sampleProcessUsage();
    device_ = makeDevice(options_);
    // Set before begin() so that messages from start-up reach the log as well.
    device_->setLogger(log_.logger());
    device_->enableAutoCalibration(options_.calibration_path);
    if (!device_->begin(tarvik::OpMode::NDOF)) {
        throw std::runtime_error("begin() failed; see the log");
    }
    device_->setAxisRemap(kPlacementConfig);
    device_->setAxisSign(kPlacementSign);
    device_->setExtCrystalUse(kExternalCrystal);

    const ChipConfig held = readChipConfig(control_);
    // Apart from the units, the expectation is built from the constants and not from what was read
    // back. A setter that had no effect then shows up in the comparison below instead of becoming
    // part of the reference.
    expected_.operating_mode = kNdofMode;
    expected_.power_mode = kNormalPower;
    expected_.units = held.units;  // whatever the driver chose; it must keep it
    expected_.external_crystal = kExternalCrystal;
    expected_.axis_map_config = static_cast<uint8_t>(kPlacementConfig);
    expected_.axis_map_sign = static_cast<uint8_t>(kPlacementSign);
    expected_.offsets = good_offsets_;
    result_.expected_config = describeConfig(expected_);
    // Stops the soak before any fault, since a configuration that was wrong from the start would
    // be blamed on each fault in turn.
    if (held != expected_) {
        throw std::runtime_error("after begin() and the setters the chip holds " +
                                 configDifferences(expected_, held) +
                                 " (the offsets come from the calibration file begin() loads)");
    }
}

// Fixes the worker numbering used in stats_ and all per-worker results: 0 is AllData polling, 1
// raw polling, 2 interrupt-driven. Each callback owns a copy of the judge but reaches stats_ and
// user_ through this, so both must exist before the first delivery and until the workers have
// stopped.
void Soak::startWorkers(const ReadingJudge& judge) {
    const bool alldata = device_->startAsyncReading(
        options_.alldata_hz, [this, judge](const tarvik::BNO055::AllData& reading) {
            stats_[0].record(judge.judge(reading), user_->inConfigCall());
        });
    const bool raw = device_->startRawAsyncReading(
        options_.raw_hz, [this, judge](const tarvik::BNO055::RawSensorData& reading) {
            stats_[1].record(judge.judge(reading), user_->inConfigCall());
        });
    const bool irq = device_->startInterruptDrivenReading(
        options_.gpio_pin, [this, judge](const tarvik::BNO055::RawSensorData& reading) {
            stats_[2].record(judge.judge(reading), user_->inConfigCall());
        });
    if (!alldata || !raw || !irq) {
        throw std::runtime_error("a worker did not start");
    }
}

// Leaves the differences as text in the argument, empty when all matches. The registers are peeked
// through the control socket, so checking adds no bus traffic that could disturb the driver or run
// into the injected fault.
bool Soak::checkConfig(std::string& difference) {
    difference = configDifferences(expected_, readChipConfig(control_));
    return difference.empty();
}

void Soak::lookAtCalibrationFile() {
    const FileState state = inspectCalibrationFile(options_.calibration_path, good_offsets_);
    // Every look is counted under its state's name, while an event is recorded only when the state
    // differs from the previous look. The first look has nothing to compare with and just sets the
    // starting state.
    ++result_.calibration_file_looks[fileStateName(state)];
    if (last_file_state_ && state != *last_file_state_) {
        char event[160];
        std::snprintf(event, sizeof event, "t=%.1fs calibration file %s -> %s",
                      millisecondsSince(start_) / 1000, fileStateName(*last_file_state_),
                      fileStateName(state));
        result_.calibration_file_events.push_back(event);
        log_.note(event);
    }
    last_file_state_ = state;
}

std::array<uint64_t, kWorkers> Soak::resetStateCounts() const {
    std::array<uint64_t, kWorkers> counts{};
    for (std::size_t w = 0; w < kWorkers; ++w) {
        counts[w] = stats_[w].figures().reset_state;
    }
    return counts;
}

// Runs one fault from injection to verdict. It samples all counters, injects, checks the chip on
// each tick while ending a lasting fault on time, then waits for a quiet moment to judge the
// configuration, and finally turns the counters into differences. The caller's window must cover
// the fault's duration plus time to recover.
FaultResult Soak::injectAndObserve(int index, const Fault& fault, milliseconds window) {
    FaultResult outcome;
    outcome.index = index;
    outcome.kind = fault.kind;
    outcome.command = fault.start;
    outcome.duration_ms = static_cast<double>(fault.duration.count());
    outcome.window_ms = static_cast<double>(window.count());
    // Sampled before the injection so that the differences cover everything up to the verdict, its
    // waiting time included.
    const std::vector<uint64_t> diagnostics_before = diagnosticsValues(device_->getDiagnostics());
    const SimCounts sim_before = readSimCounts(control_);
    const LogCounts log_before = log_.counts();
    const auto zero_before = resetStateCounts();

    outcome.workers_only = fault.workers_only;
    // For a workers-only fault the user thread rests until the verdict is in. Configuration calls
    // are allowed again here because the previous fault left them switched off.
    user_->pause(fault.workers_only);
    user_->allowConfigCalls(true);
    const Clock::time_point injected = Clock::now();
    for (DeliveryStats& stats : stats_) {
        stats.mark(injected);
    }
    outcome.at_s = millisecondsSince(start_) / 1000;
    control_.command(fault.start);
    log_.note("fault #" + std::to_string(index) + " " + fault.kind + ": " + fault.start +
              (fault.end.empty() ? "" : " for " + std::to_string(fault.duration.count()) + " ms"));

    bool ended = fault.end.empty();
    // A one-shot fault is over as soon as it is injected, so both recovery times are measured from
    // the same moment.
    if (ended) {
        for (DeliveryStats& stats : stats_) {
            stats.markEnd(injected);
        }
    }
    std::optional<double> streak_start_ms;
    std::string difference;
    // Ticks lie at fixed offsets from the injection, so the time a check takes does not add up to
    // drift; after a slow check the overdue ticks follow without sleeping. A window of 6200 ms has
    // 62 ticks, at 0 to 6100 ms, and configuration calls stop from the tick at 4700 ms.
    for (Clock::time_point tick = injected; tick < injected + window; tick += kCheckPeriod) {
        std::this_thread::sleep_until(tick);
        // The end is only sent on a tick, so a fault of 250 ms really lasts until about 300 ms.
        // The end mark is therefore taken from the clock after the simulator has replied, not
        // computed from the planned duration.
        if (!ended && Clock::now() >= injected + fault.duration) {
            control_.command(fault.end);
            const Clock::time_point end_sent = Clock::now();
            for (DeliveryStats& stats : stats_) {
                stats.markEnd(end_sent);
            }
            log_.note("fault #" + std::to_string(index) + " ends: " + fault.end);
            ended = true;
        }
        if (Clock::now() >= injected + window - kQuietBeforeVerdict) {
            user_->allowConfigCalls(false);
        }
        // A configuration call of the user thread takes the chip through CONFIGMODE on
        // purpose; a wrong check during one says nothing about the fault.
        const bool call_before = user_->inConfigCall();
        // The check takes time, so the user thread's state is sampled before and after it; a call
        // that begins or finishes meanwhile also excuses a wrong result.
        const bool correct = checkConfig(difference);
        if (correct) {
            // Remembers when the current run of correct checks began. If checks are wrong from 100
            // to 800 ms and right from 900 ms on, the recovery time is about 900 ms. A wrong check
            // excused by a configuration call is counted but does not break the run.
            if (!streak_start_ms) {
                streak_start_ms = millisecondsSince(injected);
            }
        } else if (call_before || user_->inConfigCall()) {
            ++outcome.checks_during_config_calls;
        } else {
            // Only the first difference is kept, as it shows what the fault itself did to the
            // chip.
            if (!outcome.config_wrong_seen) {
                outcome.first_difference = difference;
            }
            outcome.config_wrong_seen = true;
            streak_start_ms.reset();
        }
        lookAtCalibrationFile();
    }
    // Reached when no tick fell at or after the fault's duration, which a pause of 0 ms can cause.
    // Without this the fault would carry on into the next one.
    if (!ended) {
        control_.command(fault.end);
    }

    // The verdict: the chip as the driver leaves it, once no configuration call is running.
    user_->allowConfigCalls(false);
    // The wait is bounded, so a call that hangs cannot stall the soak; the verdict is then taken
    // anyway.
    const Clock::time_point grace_end = Clock::now() + kVerdictGrace;
    while (user_->inConfigCall() && Clock::now() < grace_end) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    const Clock::time_point retry_end = Clock::now() + kVerdictRetry;
    outcome.restored = checkConfig(difference);
    // Repeats the check every 100 ms for up to a second, so a repair that is just finishing still
    // counts as restored.
    while (!outcome.restored && Clock::now() < retry_end) {
        std::this_thread::sleep_for(kCheckPeriod);
        outcome.restored = checkConfig(difference);
        if (outcome.restored) {
            // The verdict's first check was wrong, which voids any run of correct checks from the
            // loop; recovery is dated from this later check.
            streak_start_ms = millisecondsSince(injected);
        }
    }
    if (outcome.restored) {
        // There is no run to date from if the last check that counted in the loop was wrong and
        // the verdict's first one right; the present moment is used then.
        outcome.restored_ms = streak_start_ms ? *streak_start_ms : millisecondsSince(injected);
    } else {
        outcome.final_difference = difference;
        log_.note("fault #" + std::to_string(index) +
                  ": configuration NOT restored: " + difference);
    }
    // Undoes the pause of a workers-only fault. Configuration calls stay off until the next
    // injection.
    user_->pause(false);
    for (std::size_t w = 0; w < kWorkers; ++w) {
        // Stays empty for a worker that delivered nothing good since the mark, which keeps "never
        // recovered" distinct from a time of 0. It has to be read before the next fault moves the
        // marks.
        outcome.first_good_ms[w] = stats_[w].firstGoodSinceMark();
        outcome.first_good_after_end_ms[w] = stats_[w].firstGoodSinceEnd();
    }
    outcome.diagnostics_delta =
        counterDelta(diagnosticsValues(device_->getDiagnostics()), diagnostics_before);
    outcome.sim_delta = readSimCounts(control_) - sim_before;
    outcome.log_delta = log_.counts() - log_before;
    const auto zero_after = resetStateCounts();
    for (std::size_t w = 0; w < kWorkers; ++w) {
        outcome.reset_state_delta[w] = zero_after[w] - zero_before[w];
    }
    return outcome;
}

// The user thread is stopped before the workers, and user_ is deliberately not destroyed here:
// callbacks may still ask it about configuration calls until the last worker has stopped.
void Soak::stopEverything() {
    if (user_) {
        user_->stop();
    }
    if (device_) {
        device_->stopAsyncReading();
        device_->stopRawAsyncReading();
        device_->stopInterruptDrivenReading();
    }
}

void Soak::run() {
    result_.link = options_.uart_path.empty() ? "i2c" : "uart";
    result_.seed = options_.seed;
    result_.diagnostics_names = diagnosticsNames();
    setUp();

    // setUp() has just confirmed the configuration, so these two readings show the directions that
    // belong to the recorded placement. The workers' readings are judged against them.
    const auto gravity = device_->getGravityNoexcept();
    const auto accel = device_->getAccelerometerNoexcept();
    if (!gravity || !accel) {
        throw std::runtime_error("the first readings failed");
    }
    // The user thread exists before the workers: their callbacks ask it whether it is in
    // a configuration call.
    user_ = std::make_unique<UserActivity>(
        *device_,
        UserSettings{kPlacementConfig, kPlacementSign, kExternalCrystal, good_offsets_,
                     options_.calibration_path},
        start_);
    startWorkers(ReadingJudge(*gravity, *accel));

    std::this_thread::sleep_for(std::chrono::duration<double>(options_.warmup_s));
    // Only the gap counters start afresh; the delivery counts in the final figures include the
    // warm-up.
    for (DeliveryStats& stats : stats_) {
        stats.restartGaps();
    }
    // Taken with the user thread and all workers running, as is the sample at the end, so the two
    // can be compared directly and a difference points to growth.
    result_.usage_start = sampleProcessUsage();
    result_.diagnostics_start = diagnosticsValues(device_->getDiagnostics());
    result_.sim_start = readSimCounts(control_);
    const Clock::time_point soak_begins = Clock::now();
    log_.note("soak begins");

    // Faults and pauses are drawn from the same generator in turn, so a seed repeats a run only
    // with the same link, the same pause limits and the same order of draws.
    FaultPlan plan(options_.seed, options_.uart_path.empty() ? LinkKind::I2c : LinkKind::Uart);
    const auto end = soak_begins + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options_.duration_s));
    for (int index = 1;; ++index) {
        const Fault fault = plan.next();
        // The pause comes on top of the fault's own duration: a silence of 3000 ms with the
        // default pauses gives a window of 9000 to 12000 ms.
        const milliseconds window =
            fault.duration +
            plan.pause(milliseconds(options_.min_pause_ms), milliseconds(options_.max_pause_ms));
        // A fault whose window would pass the end is not begun, so the soak usually stops somewhat
        // early. The first one is exempt: even a duration of 5 s with a 6 s window yields one
        // result.
        if (Clock::now() + window > end && index > 1) {
            break;
        }
        result_.faults.push_back(injectAndObserve(index, fault, window));
    }

    result_.duration_s = millisecondsSince(soak_begins) / 1000;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        result_.workers[w] = stats_[w].figures();
    }
    // These samples must precede stopEverything(), or the thread count could not be compared with
    // the one from the start.
    result_.usage_end = sampleProcessUsage();
    result_.diagnostics_end = diagnosticsValues(device_->getDiagnostics());
    result_.sim_end = readSimCounts(control_);
    result_.user = user_->figures();
    stopEverything();
    result_.usage_stopped = sampleProcessUsage();

    // The offset block the chip holds once the soak is over, read through the driver.
    tarvik::OffsetBlock block{};
    const bool readable = device_->getSensorOffsets(block);
    result_.offsets_final = readable ? hexBytes(block) : "unreadable";
    // The block is compared only if the read succeeded; otherwise it would still hold its initial
    // zeros.
    result_.offsets_final_good = readable && block == good_offsets_;
    lookAtCalibrationFile();
    result_.calibration_file_final =
        fileStateName(inspectCalibrationFile(options_.calibration_path, good_offsets_));
    result_.log = log_.counts();
    // Destroying the device explicitly lets the next sample show what remains without it, to be
    // held against the one from before it was created.
    device_.reset();
    result_.usage_destroyed = sampleProcessUsage();
    log_.note("soak ends");
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
    soak::Options options;
    CLI::App app{"Fault soak of the tarvik driver against bno055-sim (see bench/soak/README.md)",
                 "bench_soak"};
    auto* i2c = app.add_option("--i2c", options.i2c_path, "the simulator's i2c-dev file");
    auto* uart = app.add_option("--uart", options.uart_path, "the simulator's serial port");
    i2c->excludes(uart);
    app.add_option("--address", options.address, "I2C address (default 0x28)");
    app.add_option("--control", options.control_socket, "the simulator's control socket")
        ->required();
    app.add_option("--duration", options.duration_s, "seconds of faults (default 600)");
    app.add_option("--seed", options.seed, "seed of the fault plan (default 1)");
    app.add_option("--gpio-pin", options.gpio_pin, "the GPIO wired to INT (default 17)");
    app.add_option("--alldata-hz", options.alldata_hz, "AllData worker rate (default 50)");
    app.add_option("--raw-hz", options.raw_hz, "raw worker rate (default 100)");
    app.add_option("--min-pause-ms", options.min_pause_ms,
                   "shortest time from a fault's end to the next fault (default 6000)");
    app.add_option("--max-pause-ms", options.max_pause_ms, "longest such time (default 9000)");
    app.add_option("--warmup", options.warmup_s, "seconds before the first fault (default 3)");
    app.add_option("--calibration-file", options.calibration_path,
                   "the calibration file (default /tmp/soak-calibration-<pid>.bin)");
    app.add_option("--json", options.json_path, "also write the JSON result to this file");
    app.add_option("--log", options.log_path, "the driver's log and the faults, time-stamped");
    // This macro returns from main by itself on --help or a bad argument, with the exit code CLI11
    // chooses.
    CLI11_PARSE(app, argc, argv);
    // The two are equal when neither path is given or both are. The exclusion above already
    // rejects both options together, so this mainly catches the case of neither.
    if (options.i2c_path.empty() == options.uart_path.empty()) {
        std::cerr << "bench_soak: give exactly one of --i2c and --uart\n";
        return 1;
    }
    // Must be noted before the default path is filled in, since afterwards the two cases look
    // alike. Only a file this program named itself is deleted at the end; the process id in the
    // name keeps parallel runs apart.
    const bool own_calibration_file = options.calibration_path.empty();
    if (own_calibration_file) {
        options.calibration_path = "/tmp/soak-calibration-" + std::to_string(::getpid()) + ".bin";
    }

    soak::SoakResult result;
    int status = 0;
    try {
        // The Soak is a temporary, destroyed at the end of this statement, so the summary is
        // printed after the device and the user thread are gone. The result lives outside it and
        // survives.
        soak::Soak(options, result).run();
        soak::printSummary(std::cout, result);
        const std::string json = soak::toJson(result);
        std::cout << "SOAK_JSON " << json << std::endl;
        if (!options.json_path.empty()) {
            std::ofstream(options.json_path) << json << '\n';
        }
        // An exception skips the summary and the JSON entirely and gives 1, so a status of 2 means
        // a complete run that missed its targets.
        status = result.targetsMet() ? 0 : 2;
    } catch (const std::exception& error) {
        std::cerr << "bench_soak: " << error.what() << '\n';
        status = 1;
    }
    if (own_calibration_file) {
        ::unlink(options.calibration_path.c_str());
    }
    return status;
}
