// SPDX-License-Identifier: MIT
// Live orientation from a BNO055 in nine-axis fusion mode. The chip here is the in-process
// virtual chip, slowly rotating, whose calibration climbs while it runs; on real hardware
// the handle would be made with BNO055(0x28, "/dev/i2c-1") and everything else stays.
//
// Usage: orientation_demo [seconds]   (default 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "bno055.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "chip_transport.hpp"

namespace {

constexpr double kRadiansToDegrees = 180.0 / 3.14159265358979323846;
constexpr auto kReadingPeriod = std::chrono::milliseconds(100);

// Takes the whole argument or refuses it: 2.5 passes, 2s fails because strtod stops at the s, and
// zero, negative or extra arguments fail too. After a refusal, seconds may already hold a partial
// value.
bool parseSeconds(int argc, char** argv, double& seconds) {
    seconds = 3.0;
    if (argc < 2) {
        return true;
    }
    char* end = nullptr;
    seconds = std::strtod(argv[1], &end);
    return argc == 2 && end != argv[1] && *end == '\0' && seconds > 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0.0;
    if (!parseSeconds(argc, argv, seconds)) {
        std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }

    bno055sim::ChipOptions options;
    options.calibration_step = std::chrono::milliseconds(500);
    auto chip = std::make_shared<bno055sim::VirtualChip>(options);
    bno055sim::Motion motion;
    // At 45 degrees per second the heading moves about 4.5 degrees between two readings 100 ms
    // apart.
    motion.heading_rate_dps = 45.0;
    motion.roll_rate_dps = 10.0;
    motion.pitch_rate_dps = 5.0;
    chip->setMotion(motion);

    tarvik::BNO055 imu(std::make_unique<bno055sim::ChipTransport>(chip));
    if (!imu.begin(tarvik::OpMode::NDOF)) {
        std::fprintf(stderr, "BNO055 did not start\n");
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + std::chrono::duration<double>(seconds);
    auto next = start;
    // Compares the schedule, not the clock, with the end, so three seconds give about 30 lines
    // even when single readings run late.
    while (next < stop) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::optional<tarvik::Vector3> euler = imu.getEulerAnglesNoexcept();
        // An empty reading costs only this line's angles; the loop goes on.
        if (euler) {
            std::printf("t=%5.2fs  roll %7.2f  pitch %7.2f  heading %7.2f", elapsed,
                        euler->x * kRadiansToDegrees, euler->y * kRadiansToDegrees,
                        euler->z * kRadiansToDegrees);
        } else {
            std::printf("t=%5.2fs  no orientation", elapsed);
        }
        // This call reports failure by throwing. Both branches print the newline that ends the
        // line begun above.
        try {
            const tarvik::CalibrationStatus calibration = imu.getCalibrationStatus();
            std::printf("  calib sys %d gyro %d accel %d mag %d\n", calibration.sys,
                        calibration.gyro, calibration.accel, calibration.mag);
        } catch (const tarvik::IMUError& error) {
            std::printf("  calib unavailable (%s)\n", error.what());
        }
        // Shows each line at once even when stdout is a pipe, where it would otherwise sit in the
        // buffer.
        std::fflush(stdout);
        // Counted from the last due time, not from now, so the time spent reading and printing
        // does not add up as drift.
        next += kReadingPeriod;
        std::this_thread::sleep_until(next);
    }
    return 0;
}
