// SPDX-License-Identifier: MIT
// The mounting wizard's conversation and measurements; the geometry is mounting_detect's.
//
// Each pose is about a second of accelerometer and gyroscope readings (raw registers,
// decoded with the chip's own UNIT_SEL so that its units are left as they are). Readings
// come in the axes of the placement the chip holds and are turned back into the chip's own
// axes, so what is found does not depend on a placement set before.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "axis_map.hpp"
#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "mounting_detect.hpp"
#include "periodic_wait.hpp"
#include "placement_detect.hpp"
#include "signal_wait.hpp"

namespace bno055tool {

namespace {

// Readings of one pose: 50 a second, more than the accelerometer's 62.5 Hz bandwidth
// needs to average out a hand's tremor.
constexpr std::chrono::milliseconds SAMPLE_PERIOD{20};
// A robot held still turns slower than this (the gyroscope's noise is about 0.1 dps);
// a hand that lifts or sets it down turns it faster.
constexpr double kStillRateDps = 3.0;
// Nor does its acceleration stray further than this from the pose's mean.
constexpr double kStillAccelSpread = 1.0;  // m/s²
// Gravity reads 9.8 m/s²; an accelerometer reading less than half of it does not see it
// (a chip in free fall, or outputs that stay zero).
constexpr double kLeastGravity = 4.9;  // m/s²
constexpr double kStandardGravity = 9.80665;
constexpr int kStillTries = 3;
// How often a wait for Enter looks for Ctrl-C.
constexpr int kInputPollMs = 100;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesPerRadian = 180.0 / kPi;
// Datasheet 3.6.4: accelerometer 100 LSB per m/s² or 1 LSB per mg; gyroscope 16 LSB per
// dps or 900 LSB per rad/s.
constexpr double kAccelLsbPerMs2 = 100.0;
constexpr double kAccelMs2PerMg = kStandardGravity / 1000.0;
constexpr double kGyroLsbPerDps = 16.0;
constexpr double kGyroLsbPerRps = 900.0;
// The 18-byte raw burst: accelerometer, magnetometer, gyroscope, x y z each.
constexpr std::size_t RAW_BURST = 18;
constexpr std::size_t GYRO_IN_BURST = reg::GYR_DATA_X_LSB - reg::ACC_DATA_X_LSB;

std::string fixed1(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The conversation goes to stderr, so that stdout carries the result alone (--json).
void say(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Waits for Enter on stdin while watching for Ctrl-C, which SignalWait holds back. Reads
// the descriptor itself, so that a line typed ahead into a pipe waits for the next ask.
class EnterKey {
  public:
    enum class Result { Pressed, EndOfInput, Interrupted };

    explicit EnterKey(SignalWait& signals) : signals_(signals) {}

    // Keys pressed on a terminal while the robot was measured are not an answer to the
    // question about to come: called before it is asked.
    void discardTypedAhead() {
        if (::isatty(STDIN_FILENO) != 0) {
            ::tcflush(STDIN_FILENO, TCIFLUSH);
            pending_.clear();
        }
    }

    Result wait() {
        for (;;) {
            const std::string::size_type end = pending_.find('\n');
            if (end != std::string::npos) {
                pending_.erase(0, end + 1);
                return Result::Pressed;
            }
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&input, 1, kInputPollMs);
            if (signals_.until(PeriodicWait::Clock::now())) {
                return Result::Interrupted;
            }
            if (ready <= 0) {
                continue;  // nothing yet, or a signal that was not ours
            }
            char chunk[256];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got > 0) {
                pending_.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                return Result::EndOfInput;
            }
        }
    }

  private:
    SignalWait& signals_;
    std::string pending_;
};

// What the chip's UNIT_SEL makes of the raw registers.
struct RawUnits {
    double accel_ms2_per_lsb;
    double gyro_dps_per_lsb;
};

RawUnits rawUnits(uint8_t unit_sel) {
    return {(unit_sel & reg::UNIT_SEL_ACC_MG) != 0 ? kAccelMs2PerMg : 1.0 / kAccelLsbPerMs2,
            (unit_sel & reg::UNIT_SEL_GYR_RPS) != 0 ? kDegreesPerRadian / kGyroLsbPerRps
                                                    : 1.0 / kGyroLsbPerDps};
}

Vector vectorAt(const std::array<uint8_t, RAW_BURST>& bytes, std::size_t first, double scale) {
    Vector v{};
    for (std::size_t axis = 0; axis < v.size(); ++axis) {
        const auto lsb =
            static_cast<int16_t>(bytes[first + 2 * axis] | (bytes[first + 2 * axis + 1] << 8));
        v[axis] = lsb * scale;
    }
    return v;
}

double distance(const Vector& a, const Vector& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

// One pose: gravity as the mean of the accelerometer (up reads +9.8 m/s²), and how much
// the robot moved meanwhile. Vectors in the chip's own axes.
struct Pose {
    Vector gravity{};
    double peak_rate_dps = 0.0;
    double accel_spread = 0.0;
};

class PoseReader {
  public:
    PoseReader(Chip& chip, SignalWait& signals, double seconds)
        : chip_(chip), signals_(signals), seconds_(seconds) {
        std::array<uint8_t, 2> axes{};
        uint8_t unit_sel = 0;
        if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::AXIS_MAP_CONFIG, axes.data(),
                                     axes.size()) ||
            !chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::UNIT_SEL, &unit_sel, 1)) {
            throw ToolError(kExitFailure,
                            chip.where + ": the placement and units could not be read");
        }
        placement_ = {axes[0], axes[1]};
        units_ = rawUnits(unit_sel);
        // A map no chip holds (a chip axis used twice) is refused before any question.
        toChipAxes({0.0, 0.0, 0.0}, placement_);
    }

    const AxisBytes& placement() const { return placement_; }

    // Empty when Ctrl-C or SIGTERM came.
    std::optional<Pose> read() {
        std::vector<Vector> accel;
        double peak_rate = 0.0;
        long failed = 0;
        PeriodicWait wait(signals_, SAMPLE_PERIOD,
                          std::chrono::duration_cast<PeriodicWait::Clock::duration>(
                              std::chrono::duration<double>(seconds_)));
        for (;;) {
            const PeriodicWait::Next next = wait.next();
            if (next == PeriodicWait::Next::Interrupted) {
                return std::nullopt;
            }
            if (next == PeriodicWait::Next::LimitReached) {
                break;
            }
            std::array<uint8_t, RAW_BURST> bytes{};
            if (!chip_.imu->readRegisters(tarvik::RegisterPage::Page0, reg::ACC_DATA_X_LSB,
                                          bytes.data(), bytes.size())) {
                ++failed;
                continue;
            }
            accel.push_back(toChipAxes(vectorAt(bytes, 0, units_.accel_ms2_per_lsb), placement_));
            const Vector rate = vectorAt(bytes, GYRO_IN_BURST, units_.gyro_dps_per_lsb);
            peak_rate = std::max(peak_rate, distance(rate, {0.0, 0.0, 0.0}));
        }
        if (accel.empty() || failed > static_cast<long>(accel.size())) {
            throw ToolError(kExitFailure, chip_.where + ": " + std::to_string(failed) +
                                              " of the readings failed (run with -v for the "
                                              "cause)");
        }
        Pose pose;
        for (const Vector& a : accel) {
            for (std::size_t axis = 0; axis < a.size(); ++axis) {
                pose.gravity[axis] += a[axis] / static_cast<double>(accel.size());
            }
        }
        for (const Vector& a : accel) {
            pose.accel_spread = std::max(pose.accel_spread, distance(a, pose.gravity));
        }
        pose.peak_rate_dps = peak_rate;
        return pose;
    }

  private:
    Chip& chip_;
    SignalWait& signals_;
    double seconds_;
    AxisBytes placement_;
    RawUnits units_{};
};

// The modes whose outputs include the accelerometer and the gyroscope.
bool readsAccelAndGyro(tarvik::OpMode mode) {
    switch (mode) {
        case tarvik::OpMode::AccGyro:
        case tarvik::OpMode::AMG:
        case tarvik::OpMode::IMUPlus:
        case tarvik::OpMode::NDOF_FMC_Off:
        case tarvik::OpMode::NDOF:
            return true;
        default:
            return false;
    }
}

// Measures in the chip's mode when it reads both sensors, else in AMG, and leaves the chip
// in the mode it was found in, also when the wizard ends early.
class MeasuringMode {
  public:
    explicit MeasuringMode(Chip& chip) : chip_(chip), found_(chip.imu->getMode()) {
        if (!readsAccelAndGyro(found_)) {
            say("The chip runs in " + modeName(static_cast<uint8_t>(found_)) +
                ", which does not read both the accelerometer and the gyroscope: it measures "
                "in AMG and returns to " +
                modeName(static_cast<uint8_t>(found_)) + " after.\n");
            chip_.imu->setMode(tarvik::OpMode::AMG);
            switched_ = true;
        }
    }
    ~MeasuringMode() {
        try {
            restore();
        } catch (const std::exception&) {
            // Already on the way out with another error, which says more.
        }
    }
    MeasuringMode(const MeasuringMode&) = delete;
    MeasuringMode& operator=(const MeasuringMode&) = delete;

    void restore() {
        if (switched_) {
            switched_ = false;
            chip_.imu->setMode(found_);
        }
    }

  private:
    Chip& chip_;
    tarvik::OpMode found_;
    bool switched_ = false;
};

std::string placementText(const AxisBytes& bytes) {
    const std::string name = placementName(bytes.config, bytes.sign);
    return (name.empty() ? "custom" : name) + " (" + axisMapText(bytes) + "; AXIS_MAP_CONFIG " +
           hex(bytes.config) + ", AXIS_MAP_SIGN " + hex(bytes.sign) + ")";
}

// The placement as `bno055 placement` takes it: its P name, else the explicit map.
std::string placementArgument(const AxisBytes& bytes) {
    const std::string name = placementName(bytes.config, bytes.sign);
    return name.empty() ? axisMapText(bytes) : name;
}

// The options that reach the same chip again, for the command the wizard suggests.
std::string connectionArguments(const ConnectionOptions& connection) {
    if (connection.sim) {
        return " --sim";
    }
    if (!connection.uart_path.empty()) {
        return " --uart " + connection.uart_path;
    }
    const ConnectionOptions defaults;
    std::string text;
    if (connection.i2c_path != defaults.i2c_path) {
        text += " --i2c " + connection.i2c_path;
    }
    if (connection.address_text != defaults.address_text) {
        text += " --address " + connection.address_text;
    }
    return text;
}

const char* const kAngledChip =
    "no placement fits a chip mounted at an angle; only a rotation of its readings in "
    "software can help";

ToolError interrupted(const SignalWait& signals) {
    const bool terminated = signals.signal() == SIGTERM;
    return ToolError(terminated ? kExitTerminated : kExitInterrupted,
                     std::string("placement detection ") +
                         (terminated ? "terminated" : "interrupted") +
                         "; the chip keeps its placement and mode");
}

// Asks for one pose until the robot keeps still in it.
Pose askForPose(const std::string& question, const SignalWait& signals, EnterKey& enter,
                PoseReader& reader, double seconds) {
    say(question + "\n");
    for (int attempt = 1;; ++attempt) {
        enter.discardTypedAhead();
        say("Press Enter when ready. ");
        switch (enter.wait()) {
            case EnterKey::Result::Pressed:
                break;
            case EnterKey::Result::EndOfInput:
                throw ToolError(kExitFailure,
                                "no answer: the wizard waits for Enter on its standard input "
                                "before each step");
            case EnterKey::Result::Interrupted:
                throw interrupted(signals);
        }
        say("Hold still: measuring for " + fixed1(seconds) + " s ...\n");
        const std::optional<Pose> pose = reader.read();
        if (!pose) {
            throw interrupted(signals);
        }
        const double gravity = distance(pose->gravity, {0.0, 0.0, 0.0});
        if (gravity < kLeastGravity) {
            throw ToolError(kExitFailure, "the accelerometer reads only " + fixed1(gravity) +
                                              " m/s², not gravity's 9.8: is the chip in free "
                                              "fall, or are its outputs stuck at zero?");
        }
        const bool turned = pose->peak_rate_dps > kStillRateDps;
        if (!turned && pose->accel_spread <= kStillAccelSpread) {
            return *pose;
        }
        const std::string how =
            turned ? "turning at up to " + fixed1(pose->peak_rate_dps) + " degrees/s"
                   : "its acceleration changed by up to " + fixed1(pose->accel_spread) + " m/s²";
        if (attempt == kStillTries) {
            throw ToolError(kExitFailure, "the robot moved in each of " +
                                              std::to_string(kStillTries) + " tries (" + how +
                                              "): hold it still and run again");
        }
        say("The robot moved while it was measured (" + how +
            "). Hold it still and measure again.\n");
    }
}

}  // namespace

int runPlacementDetect(const ConnectionOptions& connection, const DetectOptions& options) {
    SignalWait signals;
    Chip chip = connect(connection);
    PoseReader reader(chip, signals, options.average_s);
    EnterKey enter(signals);

    say("Two still poses of the robot tell how the chip sits in it: level, then with its "
        "front raised.\n");
    const std::string current_name =
        placementName(reader.placement().config, reader.placement().sign);
    if (current_name == "P1") {
        say("The chip holds the power-on placement P1: its outputs are its own axes.\n");
    } else {
        say("The chip holds the placement " + placementText(reader.placement()) +
            ": its readings are turned back to its own axes for this.\n");
    }
    MeasuringMode mode(chip);

    const Pose level = askForPose("Step 1 of 2: set the robot level and keep it still.", signals,
                                  enter, reader, options.average_s);
    const auto up = findUp(level.gravity);
    if (const auto* off = std::get_if<UpOffAxis>(&up)) {
        throw ToolError(kExitFailure,
                        "up is " + fixed1(off->nearest.off_degrees) +
                            " degrees from the chip's nearest axis (" +
                            signedAxisName(off->nearest.axis) +
                            "): the robot is not level, or the chip is mounted at an angle "
                            "about a horizontal axis; " +
                            kAngledChip);
    }
    say("Up is the chip's " + signedAxisName(std::get<NearestAxis>(up).axis) + ".\n");

    const Pose raised = askForPose(
        "Step 2 of 2: raise the robot's front (its nose) by 20 to 45 degrees and keep it still.",
        signals, enter, reader, options.average_s);
    const auto found = detectPlacement(level.gravity, raised.gravity);
    if (const auto* small = std::get_if<TiltTooSmall>(&found)) {
        throw ToolError(kExitFailure,
                        "the front rose by only " + fixed1(small->tilt_degrees) +
                            " degrees, too little to tell which way it points: raise it by 20 "
                            "to 45 degrees (at least " +
                            fixed1(kMinTiltDegrees) + ") and run again");
    }
    if (const auto* off = std::get_if<FrontOffAxis>(&found)) {
        throw ToolError(
            kExitFailure,
            "the front is " + fixed1(off->nearest.off_degrees) +
                " degrees from the chip's nearest axis (" + signedAxisName(off->nearest.axis) +
                "): the chip is mounted at an angle about the vertical; " + kAngledChip);
    }
    if (const auto* off = std::get_if<UpOffAxis>(&found)) {
        throw ToolError(kExitFailure, "up is " + fixed1(off->nearest.off_degrees) +
                                          " degrees from the chip's nearest axis");
    }
    const Detected detected = std::get<Detected>(found);
    say("The front rose by " + fixed1(detected.tilt_degrees) +
        " degrees; the front is the chip's " + signedAxisName(detected.front) + ".\n");
    mode.restore();

    bool applied = false;
    if (options.apply) {
        chip.imu->setAxisRemap(static_cast<tarvik::AxisMapConfig>(detected.placement.config));
        chip.imu->setAxisSign(static_cast<tarvik::AxisMapSign>(detected.placement.sign));
        std::array<uint8_t, 2> now{};
        if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::AXIS_MAP_CONFIG, now.data(),
                                     now.size()) ||
            now[0] != detected.placement.config || now[1] != detected.placement.sign) {
            throw ToolError(kExitFailure, chip.where + ": the placement " +
                                              placementArgument(detected.placement) +
                                              " did not take (run with -v for the cause)");
        }
        applied = true;
    }

    const std::string name = placementName(detected.placement.config, detected.placement.sign);
    if (options.json) {
        emit(Json{{"placement", name.empty() ? Json(nullptr) : Json(name)},
                  {"axes", axisMapText(detected.placement)},
                  {"axis_map_config", detected.placement.config},
                  {"axis_map_sign", detected.placement.sign},
                  {"right", signedAxisName(detected.right)},
                  {"front", signedAxisName(detected.front)},
                  {"up", signedAxisName(detected.up)},
                  {"tilt_degrees", std::round(detected.tilt_degrees * 10.0) / 10.0},
                  {"applied", applied}}
                 .dump(2) +
             "\n");
        return kExitOk;
    }
    std::string text = "detected placement: " + placementText(detected.placement) + "\n" +
                       "right is the chip's " + signedAxisName(detected.right) + ", front its " +
                       signedAxisName(detected.front) + ", up its " + signedAxisName(detected.up) +
                       "\n";
    if (applied) {
        text += "applied: the outputs follow the robot now (x right, y front, z up)\n";
    } else {
        text += "apply it with: bno055" + connectionArguments(connection) + " placement " +
                placementArgument(detected.placement) + "\n";
    }
    emit(text);
    return kExitOk;
}

}  // namespace bno055tool
