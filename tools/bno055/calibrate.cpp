// bno055 calibrate: live calibration progress until all four levels reach 3, then the
// 22-byte calibration file is saved and the offsets are printed.
//
// On a terminal: one bar per sensor, redrawn in place, with what to do next. Otherwise one
// plain line whenever a level changes, so a log or a test can follow it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "command.hpp"
#include "exit_codes.hpp"
#include "offsets_text.hpp"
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

bool sameLevels(const tarvik::CalibrationStatus& a, const tarvik::CalibrationStatus& b) {
    return a.sys == b.sys && a.gyro == b.gyro && a.accel == b.accel && a.mag == b.mag;
}

std::string levelsText(const tarvik::CalibrationStatus& status) {
    std::string text;
    for (const Sensor& sensor : kSensors) {
        text += text.empty() ? "" : ", ";
        text += std::string(sensor.name) + " " + std::to_string(status.*sensor.level);
    }
    return text;
}

std::string bars(const tarvik::CalibrationStatus& status) {
    std::string text;
    for (const Sensor& sensor : kSensors) {
        const int level = status.*sensor.level;
        const std::string bar = std::string(level * BAR_STEP_WIDTH, '#') +
                                std::string((MAX_LEVEL - level) * BAR_STEP_WIDTH, '.');
        char row[256];
        std::snprintf(row, sizeof row, "\x1b[2K%-14s [%s] %d/3  %s\n", sensor.name, bar.c_str(),
                      level, level >= MAX_LEVEL ? "done" : sensor.hint);
        text += row;
    }
    return text;
}

// Moves the cursor back over the four bars so the next drawing replaces them.
constexpr const char* kBarsUp = "\x1b[4F";

int run(const CalibrateOptions& options, const ConnectionOptions& connection) {
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    const std::string path = options.save.empty() ? defaultCalibrationPath() : options.save;
    SignalWait signals;
    Chip chip = connect(connection);
    ensureRunning(chip, modeFromOption(options.mode));

    const Clock::time_point start = Clock::now();
    const bool bounded = options.timeout_s > 0.0;
    const Clock::time_point give_up = start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(options.timeout_s));
    std::optional<tarvik::CalibrationStatus> shown;
    tarvik::CalibrationStatus status;
    for (Clock::time_point next = start;; next += POLL_PERIOD) {
        if (signals.until(next)) {
            throw ToolError(kExitInterrupted,
                            "calibration interrupted (" + levelsText(status) + ")");
        }
        if (bounded && Clock::now() >= give_up) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", options.timeout_s);
            throw ToolError(kExitTimeout, std::string("calibration not complete after ") + seconds +
                                              " s (" + levelsText(status) + ")");
        }
        try {
            status = chip.imu->getCalibrationStatus();
        } catch (const tarvik::IMUError&) {
            continue;  // counted by the driver; the next poll tries again
        }
        if (terminal) {
            emit((shown ? kBarsUp : "") + bars(status));
        } else if (!shown || !sameLevels(*shown, status)) {
            const double t = std::chrono::duration<double>(Clock::now() - start).count();
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%.1f s: ", t);
            emit(stamp + levelsText(status) + "\n");
        }
        shown = status;
        if (status.isFullyCalibrated()) {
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
        "Live calibration progress (system, gyroscope, accelerometer, magnetometer, 0..3) with "
        "what to do next; when all four reach 3, saves the 22-byte calibration file and prints "
        "the offsets. Bars on a terminal, one line per change otherwise");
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
    addModeOption(*command, options->mode, "mode to start a chip in CONFIGMODE in");
    command->footer(examples({"bno055 calibrate", "bno055 --sim calibrate --timeout 60",
                              "bno055 calibrate --save /etc/robot/imu.cal"}));
    return {command, [options, &connection] { return run(*options, connection); }};
}

}  // namespace bno055tool
