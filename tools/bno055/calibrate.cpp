// SPDX-License-Identifier: MIT
// bno055 calibrate: live calibration progress until the levels the running fusion mode
// uses reach 3, then the 22-byte calibration file is saved and the offsets are printed.
//
// On a terminal: one bar per sensor, redrawn in place, with what to do next. Otherwise one
// plain line whenever a level changes, so a log or a test can follow it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "offsets_text.hpp"
#include "periodic_wait.hpp"
#include "signal_wait.hpp"

namespace bno055tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL_PERIOD{100};
constexpr int BAR_STEP_WIDTH = 8;
constexpr int MAX_LEVEL = 3;

struct CalibrateOptions {
    std::string save;
    double timeout_s = 0.0;
    std::string mode;
};

struct Sensor {
    const char* name;
    uint8_t tarvik::CalibrationStatus::*level;
    const char* hint;
};

constexpr Sensor kSensors[] = {
    {"system", &tarvik::CalibrationStatus::sys,
     "follows the other three; keep moving gently, then hold still"},
    {"gyroscope", &tarvik::CalibrationStatus::gyro, "hold still for a few seconds"},
    {"accelerometer", &tarvik::CalibrationStatus::accel,
     "move slowly through six orientations, holding each for a few seconds"},
    {"magnetometer", &tarvik::CalibrationStatus::mag, "draw figures of eight in the air"},
};
constexpr std::size_t SYSTEM = 0, GYROSCOPE = 1, ACCELEROMETER = 2, MAGNETOMETER = 3;

// The levels a fusion mode can bring to 3 (datasheet 3.10): without the magnetometer (IMU)
// neither it nor the system level ever reaches 3; without the gyroscope (COMPASS, M4G) the
// gyroscope level and so the system level stay below. Empty for a mode without fusion,
// where the chip does not calibrate.
std::vector<std::size_t> levelsUsedBy(tarvik::OpMode mode) {
    switch (mode) {
        case tarvik::OpMode::IMUPlus:
            return {GYROSCOPE, ACCELEROMETER};
        case tarvik::OpMode::Compass:
        case tarvik::OpMode::M4G:
            return {ACCELEROMETER, MAGNETOMETER};
        case tarvik::OpMode::NDOF_FMC_Off:
        case tarvik::OpMode::NDOF:
            return {SYSTEM, GYROSCOPE, ACCELEROMETER, MAGNETOMETER};
        default:
            return {};
    }
}

bool complete(const tarvik::CalibrationStatus& status, const std::vector<std::size_t>& used) {
    return std::all_of(used.begin(), used.end(),
                       [&](std::size_t i) { return status.*kSensors[i].level == MAX_LEVEL; });
}

bool sameLevels(const tarvik::CalibrationStatus& a, const tarvik::CalibrationStatus& b) {
    return a.sys == b.sys && a.gyro == b.gyro && a.accel == b.accel && a.mag == b.mag;
}

std::string levelsText(const tarvik::CalibrationStatus& status,
                       const std::vector<std::size_t>& used) {
    std::string text;
    for (std::size_t i : used) {
        text += text.empty() ? "" : ", ";
        text += std::string(kSensors[i].name) + " " + std::to_string(status.*kSensors[i].level);
    }
    return text;
}

std::string bars(const tarvik::CalibrationStatus& status, const std::vector<std::size_t>& used,
                 long failed_reads, bool last_read_failed) {
    std::string text;
    for (std::size_t i : used) {
        const Sensor& sensor = kSensors[i];
        const int level = std::min<int>(status.*sensor.level, MAX_LEVEL);
        const std::string bar = std::string(level * BAR_STEP_WIDTH, '#') +
                                std::string((MAX_LEVEL - level) * BAR_STEP_WIDTH, '.');
        char row[256];
        std::snprintf(row, sizeof row, "\x1b[2K%-14s [%s] %d/3  %s\n", sensor.name, bar.c_str(),
                      level, level >= MAX_LEVEL ? "done" : sensor.hint);
        text += row;
    }
    // One more line, so that reads that fail show instead of bars that merely stop moving.
    text += "\x1b[2K";
    if (last_read_failed) {
        text += "the calibration status could not be read (" + std::to_string(failed_reads) +
                " failed reads); retrying\n";
    } else if (failed_reads > 0) {
        text += std::to_string(failed_reads) + " failed reads so far\n";
    } else {
        text += "\n";
    }
    return text;
}

// Moves the cursor back over the bars and the read line so the next drawing replaces them.
std::string barsUp(std::size_t bar_count) { return "\x1b[" + std::to_string(bar_count + 1) + "F"; }

std::string stamp(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s: ", t);
    return text;
}

// The mode the chip calibrates in: the running one, or --mode (default NDOF) for a chip in
// CONFIGMODE, which is started in it without a reset. A mode without fusion is refused.
tarvik::OpMode calibrationMode(Chip& chip, const std::string& mode_text) {
    if (!mode_text.empty() && levelsUsedBy(modeFromOption(mode_text)).empty()) {
        throw ToolError(kExitUsage,
                        "--mode " + mode_text +
                            ": the chip calibrates in a fusion mode only (IMU, COMPASS, M4G, "
                            "NDOF_FMC_OFF, NDOF)");
    }
    ensureRunning(chip, mode_text);
    const tarvik::OpMode mode = chip.imu->getMode();
    if (levelsUsedBy(mode).empty()) {
        throw ToolError(kExitFailure,
                        chip.where + ": the chip runs in " + modeName(static_cast<uint8_t>(mode)) +
                            ", a mode without fusion, in which it does not calibrate (switch with: "
                            "bno055 mode NDOF)");
    }
    return mode;
}

int run(const CalibrateOptions& options, const ConnectionOptions& connection) {
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    const std::string path = options.save.empty() ? defaultCalibrationPath() : options.save;
    SignalWait signals;
    Chip chip = connect(connection);
    const std::vector<std::size_t> used = levelsUsedBy(calibrationMode(chip, options.mode));

    std::optional<Clock::duration> limit;
    if (options.timeout_s > 0.0) {
        limit = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.timeout_s));
    }
    PeriodicWait wait(signals, POLL_PERIOD, limit);
    std::optional<tarvik::CalibrationStatus> shown;
    tarvik::CalibrationStatus status;
    long failed_reads = 0;
    bool drawn = false;
    for (;;) {
        const PeriodicWait::Next next = wait.next();
        if (next == PeriodicWait::Next::Interrupted) {
            const bool terminated = signals.signal() == SIGTERM;
            throw ToolError(terminated ? kExitTerminated : kExitInterrupted,
                            std::string("calibration ") +
                                (terminated ? "terminated" : "interrupted") + " (" +
                                levelsText(status, used) + ")");
        }
        if (next == PeriodicWait::Next::LimitReached) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", options.timeout_s);
            throw ToolError(kExitTimeout, std::string("calibration not complete after ") + seconds +
                                              " s (" + levelsText(status, used) + ")");
        }
        bool read = true;
        try {
            status = chip.imu->getCalibrationStatus();
        } catch (const tarvik::IMUError&) {
            read = false;  // counted by the driver too; the next poll tries again
            ++failed_reads;
        }
        if (terminal) {
            emit((drawn ? barsUp(used.size()) : "") + bars(status, used, failed_reads, !read));
            drawn = true;
        } else if (!read) {
            emit(stamp(wait.elapsed()) + "the calibration status could not be read (" +
                 std::to_string(failed_reads) + " failed reads)\n");
        } else if (!shown || !sameLevels(*shown, status)) {
            emit(stamp(wait.elapsed()) + levelsText(status, used) + "\n");
        }
        if (!read) {
            continue;
        }
        shown = status;
        if (complete(status, used)) {
            break;
        }
    }

    if (options.save.empty()) {
        makeParentDirectories(path);
    }
    if (!chip.imu->saveCalibrationFile(path)) {
        throw ToolError(kExitFile, path + ": the calibration could not be saved");
    }
    const tarvik::OffsetBlock block = readCalibrationFile(path);
    emit("fully calibrated; saved the 22-byte calibration to " + path + "\n" +
         offsetsTable(offsetsFromBlock(block), readUnitSelection(chip)));
    return kExitOk;
}

}  // namespace

Command addCalibrateCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<CalibrateOptions>();
    CLI::App* command = app.add_subcommand(
        "calibrate",
        "Live calibration progress (0..3) of the levels the running fusion mode uses (NDOF: "
        "system, gyroscope, accelerometer, magnetometer; IMU: gyroscope, accelerometer; "
        "COMPASS, M4G: accelerometer, magnetometer) with what to do next; when they reach 3, "
        "saves the 22-byte calibration file and prints the offsets. Bars on a terminal, one "
        "line per change otherwise. Exit status 7 on --timeout, 130 on Ctrl-C, 143 on SIGTERM");
    command
        ->add_option("--save", options->save,
                     "where to save the calibration (default "
                     "$XDG_CONFIG_HOME/tarvik/bno055-calibration.bin, or ~/.config/...)")
        ->type_name("PATH");
    command
        ->add_option("--timeout", options->timeout_s,
                     "give up after S seconds with exit status 7 (default: no limit)")
        ->type_name("S")
        ->check(CLI::NonNegativeNumber);
    addModeOption(*command, options->mode,
                  "fusion mode to start a chip in CONFIGMODE in (a running chip keeps its mode; "
                  "a warning tells when it differs)");
    command->footer(examples({"bno055 calibrate", "bno055 --sim calibrate --timeout 60",
                              "bno055 calibrate --save /etc/robot/imu.cal"}));
    return {command, [options, &connection] { return run(*options, connection); }};
}

}  // namespace bno055tool
