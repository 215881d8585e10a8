// SPDX-License-Identifier: MIT
#include "connection.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "bno055sim/virtual_chip.hpp"
#include "chip_registers.hpp"
#include "chip_transport.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "group_membership.hpp"

namespace bno055tool {

namespace {

// The units the driver selects and its readings assume.
constexpr uint8_t DRIVER_UNIT_SEL = reg::UNIT_SEL_SI_DPS_DEG_CELSIUS;

// The private virtual chip of --sim turns slowly about its vertical axis, so that readings
// change from one sample to the next.
constexpr double SIM_HEADING_RATE_DPS = 10.0;

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The number only: which addresses a device may have is the driver's to check.
uint8_t parseAddress(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    constexpr long LARGEST_BYTE = 0xFF;
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0 || value > LARGEST_BYTE) {
        throw ToolError(kExitUsage, "--address " + text + ": not an I2C address (0x28, 0x29)");
    }
    return static_cast<uint8_t>(value);
}

// The driver checks its arguments as a handle is made (address range, UART speed, a NUL
// byte in the path): its refusal is a usage error, before the device is looked at.
template <typename... Arguments>
std::unique_ptr<tarvik::BNO055> makeHandle(Arguments&&... arguments) {
    try {
        return std::make_unique<tarvik::BNO055>(std::forward<Arguments>(arguments)...);
    } catch (const std::invalid_argument& refused) {
        throw ToolError(kExitUsage, refused.what());
    }
}

// What to do about a device file this user may not open: join its group, or, when the
// user joined it after logging in, log in again.
std::string permissionAdvice(const std::string& path, const char* usual_group) {
    struct stat info {};
    std::string group = usual_group;
    if (::stat(path.c_str(), &info) == 0 && info.st_gid != 0) {
        if (const struct group* owner = ::getgrgid(info.st_gid)) {
            group = owner->gr_name;
        }
        if (loginPredatesGroup(info.st_gid)) {
            return "you are in the group '" + group +
                   "', but this login predates it: log out and in again, or: newgrp " + group;
        }
    }
    return "join the group '" + group + "': sudo usermod -aG " + group +
           " $USER, then log in again";
}

// Opening the device once ourselves gives the precise cause, which the driver only logs.
void checkDevice(const std::string& path, const char* usual_group) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    const int error = errno;
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
        throw ToolError(kExitNoDevice, path + ": no such device");
    }
    if (error == EACCES || error == EPERM) {
        throw ToolError(kExitPermission,
                        path + ": permission denied (" + permissionAdvice(path, usual_group) + ")");
    }
    throw ToolError(kExitFailure, path + ": cannot open: " + std::strerror(error));
}

void installLogger(tarvik::BNO055& imu, bool verbose) {
    // The tool reports failures itself, in one line; the driver's own messages (retries,
    // reconnections) are shown with --verbose.
    if (verbose) {
        imu.setLogger([](tarvik::LogLevel level, std::string_view text) {
            const char* tag = level == tarvik::LogLevel::Error     ? "error"
                              : level == tarvik::LogLevel::Warning ? "warning"
                                                                   : "info";
            std::fprintf(stderr, "bno055: driver %s: %.*s\n", tag, static_cast<int>(text.size()),
                         text.data());
        });
    } else {
        imu.setLogger([](tarvik::LogLevel, std::string_view) {});
    }
}

Chip openSim() {
    Chip chip;
    chip.sim = std::make_shared<bno055sim::VirtualChip>();
    bno055sim::Motion motion;
    motion.heading_rate_dps = SIM_HEADING_RATE_DPS;
    chip.sim->setMotion(motion);
    chip.imu =
        std::make_unique<tarvik::BNO055>(std::make_unique<bno055sim::ChipTransport>(chip.sim));
    chip.where = "virtual chip";
    return chip;
}

// What to try when nothing answers: the chip's other address, and a scan of the system.
std::string nextSteps(const ConnectionOptions& options) {
    if (!options.uart_path.empty()) {
        return " (find it with: bno055 scan)";
    }
    const uint8_t other = parseAddress(options.address_text) == reg::I2C_ADDRESS_COM3_LOW
                              ? reg::I2C_ADDRESS_COM3_HIGH
                              : reg::I2C_ADDRESS_COM3_LOW;
    return " (try --address " + hexByte(other) + ", or find it with: bno055 scan)";
}

}  // namespace

void addConnectionOptions(CLI::App& app, ConnectionOptions& options) {
    auto* i2c = app.add_option("--i2c", options.i2c_path,
                               "the i2c-dev device the chip is on (default /dev/i2c-1)")
                    ->type_name("PATH");
    app.add_option("--address", options.address_text,
                   "the chip's I2C address: 0x28 (COM3 low, default) or 0x29")
        ->type_name("ADDR");
    auto* uart = app.add_option("--uart", options.uart_path,
                                "reach the chip over its UART protocol on this serial port")
                     ->type_name("PATH");
    app.add_option("--baud", options.baud,
                   "UART speed: 115200 (default), the only rate the chip's UART runs at")
        ->type_name("BAUD");
    auto* sim = app.add_flag("--sim", options.sim,
                             "use a private virtual chip for this run (no hardware needed); "
                             "it is started in NDOF and turns slowly");
    i2c->excludes(uart);
    sim->excludes(i2c);
    sim->excludes(uart);
    app.add_flag("-v,--verbose", options.verbose, "show the driver's own messages on stderr");
}

Chip connect(const ConnectionOptions& options) {
    Chip chip;
    if (options.sim) {
        chip = openSim();
    } else if (!options.uart_path.empty()) {
        tarvik::BNO055::UARTConfig config;
        config.device = options.uart_path;
        config.baud_rate = options.baud;
        chip.imu = makeHandle(config);
        checkDevice(options.uart_path, "dialout");
        chip.where = options.uart_path;
    } else {
        const uint8_t address = parseAddress(options.address_text);
        chip.imu = makeHandle(address, options.i2c_path);
        checkDevice(options.i2c_path, "i2c");
        chip.where = options.i2c_path + " at address " + hexByte(address);
    }
    installLogger(*chip.imu, options.verbose);

    const std::string no_chip = chip.where + ": no chip answers" + nextSteps(options);
    uint8_t id = 0;
    if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::CHIP_ID, &id, 1)) {
        throw ToolError(kExitNoChip, no_chip);
    }
    if (!chip.imu->attach()) {
        if (chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::CHIP_ID, &id, 1) &&
            id != reg::CHIP_ID_BNO055) {
            throw ToolError(kExitWrongChip, chip.where + ": wrong chip id " + hexByte(id) +
                                                " (a BNO055 answers " +
                                                hexByte(reg::CHIP_ID_BNO055) + ")");
        }
        throw ToolError(kExitNoChip, no_chip);
    }
    if (chip.sim) {
        takeOver(chip, tarvik::OpMode::NDOF);
    }
    return chip;
}

void startChip(Chip& chip, tarvik::OpMode mode) {
    if (!chip.imu->begin(mode)) {
        throw ToolError(kExitNoChip,
                        chip.where + ": the chip did not start (no answer after reset)");
    }
}

void takeOver(Chip& chip, tarvik::OpMode mode) {
    if (!chip.imu->takeOver(mode)) {
        throw ToolError(kExitFailure, chip.where + ": the chip did not start in " +
                                          modeName(static_cast<uint8_t>(mode)) +
                                          " (run with -v for the cause)");
    }
}

void ensureRunning(Chip& chip, const std::string& mode_text) {
    uint8_t units = 0;
    const tarvik::OpMode current = chip.imu->getMode();
    if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::UNIT_SEL, &units, 1)) {
        throw ToolError(kExitFailure, chip.where + ": UNIT_SEL could not be read");
    }
    const bool running = current != tarvik::OpMode::Config;
    if (running && !mode_text.empty() && modeFromOption(mode_text) != current) {
        std::fprintf(stderr,
                     "bno055: warning: the chip runs in %s, not in %s; --mode applies to a chip "
                     "in CONFIGMODE only (switch with: bno055 mode %s)\n",
                     modeName(static_cast<uint8_t>(current)).c_str(),
                     modeName(static_cast<uint8_t>(modeFromOption(mode_text))).c_str(),
                     modeName(static_cast<uint8_t>(modeFromOption(mode_text))).c_str());
    }
    if (running && units == DRIVER_UNIT_SEL) {
        return;
    }
    // A chip in CONFIGMODE keeps what it holds (a calibration profile restored after
    // power-up, its placement, its clock source): it is started without a reset.
    const tarvik::OpMode mode = running ? current : modeFromOption(mode_text);
    std::fprintf(stderr,
                 "bno055: the chip was %s; starting it in %s (no reset: its offsets, placement "
                 "and clock source are kept)\n",
                 running ? "in other units than the driver's" : "in CONFIGMODE",
                 modeName(static_cast<uint8_t>(mode)).c_str());
    takeOver(chip, mode);
}

}  // namespace bno055tool
