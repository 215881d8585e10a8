// SPDX-License-Identifier: MIT
// bno055 scan [DEVICE...]: finds the chip. Without arguments every /dev/i2c-* at 0x28 and
// 0x29 and the usual serial ports are tried; with arguments just those (a name starting
// with "i2c" is an I2C bus, anything else a serial port). One identity read each; a serial
// port gets back the settings it was found with.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "system_paths.hpp"

namespace bno055tool {

namespace {

// A scan waits little for each port: the chip answers a read within a few milliseconds.
constexpr double SCAN_UART_TIMEOUT_S = 0.05;

// Patterns are expanded in this order, which is also the order of probing and of the report.
const char* const kSerialPatterns[] = {"/dev/serial0", "/dev/ttyAMA*", "/dev/ttyS*", "/dev/ttyUSB*",
                                       "/dev/ttyACM*"};

struct ScanOptions {
    // Empty means a scan of /dev, which also makes the text report leave out ports that cannot be
    // opened.
    std::vector<std::string> devices;
    bool json = false;
};

struct Target {
    std::string device;  // as the user writes it
    std::string path;    // what is opened (under BNO055_TOOL_ROOT for a scan of /dev)
    bool i2c = true;
    // Used for I2C targets; a serial target carries 0.
    uint8_t address = 0;
};

// The answers "bno055" and "other" are set just when revision holds a value, and describe relies
// on that to dereference it. The command stays empty unless a BNO055 was found. The answer can
// also be "not a serial port".
struct Result {
    Target target;
    std::string answer;  // "bno055", "other", "none", "permission denied", "cannot open"
    std::optional<tarvik::ChipRevision> revision;
    std::string command;
};

// Looks at the part after the last slash, so both "i2c-1" and "/dev/i2c-1" count as a bus. The
// check is on the name alone and does not touch the device.
bool looksLikeI2c(const std::string& device) {
    const std::size_t slash = device.rfind('/');
    return device.compare(slash == std::string::npos ? 0 : slash + 1, 3, "i2c") == 0;
}

// A bus becomes two targets, one per possible chip address, and a serial port one: two buses and
// one port give five, the number quoted when nothing is found. Devices named by the user are taken
// as they are, without pattern expansion or systemPath.
std::vector<Target> targets(const std::vector<std::string>& devices) {
    std::vector<Target> list;
    const auto add = [&list](const std::string& device, const std::string& path) {
        if (looksLikeI2c(device)) {
            list.push_back({device, path, true, reg::I2C_ADDRESS_COM3_LOW});
            list.push_back({device, path, true, reg::I2C_ADDRESS_COM3_HIGH});
        } else {
            list.push_back({device, path, false, 0});
        }
    };
    if (!devices.empty()) {
        for (const std::string& device : devices) {
            add(device, device);
        }
        return list;
    }
    for (const std::string& device : systemGlob("/dev/i2c-*")) {
        add(device, systemPath(device));
    }
    for (const char* pattern : kSerialPatterns) {
        for (const std::string& device : systemGlob(pattern)) {
            add(device, systemPath(device));
        }
    }
    return list;
}

// Opening the file ourselves tells a missing or forbidden device from a silent one.
std::string openProblem(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a modem's carrier signal, and O_NOCTTY keeps the
    // port from becoming the controlling terminal of this process.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return "";
    }
    // A missing file, for instance, sets ENOENT and gives "cannot open". Nothing may run between
    // the failed open and this line that could change errno.
    return errno == EACCES || errno == EPERM ? "permission denied" : "cannot open";
}

// The terminal settings of a serial port, put back after the probe.
class SavedTerminal {
  public:
    // The settings belong to the port and not to the descriptor, so one short-lived descriptor can
    // read them and another can put them back. For a file that is not a terminal tcgetattr fails
    // and saved_ stays false.
    explicit SavedTerminal(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            saved_ = ::tcgetattr(fd, &settings_) == 0;
            ::close(fd);
        }
    }
    // Does nothing if no settings were saved. If the port can no longer be opened, the restore is
    // skipped silently, as a destructor has no way to return an error.
    ~SavedTerminal() {
        if (!saved_) {
            return;
        }
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::tcsetattr(fd, TCSANOW, &settings_);
            ::close(fd);
        }
    }
    // A copy would write the settings back a second time, at the end of its own lifetime.
    SavedTerminal(const SavedTerminal&) = delete;
    SavedTerminal& operator=(const SavedTerminal&) = delete;
    bool isTerminal() const { return saved_; }

  private:
    std::string path_;
    termios settings_{};
    bool saved_ = false;
};

// The driver object lives just for this one read and is destroyed before the caller continues. An
// empty result means that no identity could be read.
std::optional<tarvik::ChipRevision> identity(const Target& target) {
    std::unique_ptr<tarvik::BNO055> imu;
    if (target.i2c) {
        imu = std::make_unique<tarvik::BNO055>(target.address, target.path);
    } else {
        tarvik::BNO055::UARTConfig config;
        config.device = target.path;
        config.timeout_s = SCAN_UART_TIMEOUT_S;
        imu = std::make_unique<tarvik::BNO055>(config);
    }
    // Silence is an ordinary outcome in a scan, so the driver's messages are dropped and the
    // result alone tells what happened.
    imu->setLogger([](tarvik::LogLevel, std::string_view) {});
    return imu->getChipRevisionNoexcept();
}

// Tests the plain open first, so that a permission problem is not reported as "none". "none" is
// the starting value and remains if the identity read gives nothing.
Result probe(const Target& target) {
    Result result{target, "none", std::nullopt, ""};
    if (const std::string problem = openProblem(target.path); !problem.empty()) {
        result.answer = problem;
        return result;
    }
    if (target.i2c) {
        result.revision = identity(target);
    } else {
        // Must be created before identity() and outlive it: the driver is gone when identity()
        // returns, and the destructor at the end of this block then restores the settings.
        const SavedTerminal terminal(target.path);
        // Stops before the driver is started on something that has no terminal settings, such as a
        // regular file.
        if (!terminal.isTerminal()) {
            result.answer = "not a serial port";
            return result;
        }
        result.revision = identity(target);
    }
    if (result.revision) {
        result.answer = result.revision->chip_id == reg::CHIP_ID_BNO055 ? "bno055" : "other";
    }
    if (result.answer == "bno055") {
        // Built from the device name and not from the opened path, so the user can type it as
        // shown, e.g. "bno055 --uart /dev/ttyUSB0 info".
        result.command = target.i2c ? "bno055 --i2c " + target.device + " --address " +
                                          hex(target.address) + " info"
                                    : "bno055 --uart " + target.device + " info";
    }
    return result;
}

std::string where(const Target& target) {
    return target.i2c ? target.device + " at " + hex(target.address) : target.device;
}

std::string describe(const Result& result) {
    if (result.answer == "bno055") {
        return "found a BNO055 on " + where(result.target) + " (software " +
               hex(result.revision->software, 4) + ", bootloader " +
               hex(result.revision->bootloader) + "); next: " + result.command;
    }
    if (result.answer == "other") {
        return where(result.target) + ": another device answers (CHIP_ID " +
               hex(result.revision->chip_id) + ")";
    }
    return where(result.target) + ": " + (result.answer == "none" ? "no answer" : result.answer);
}

// The address is null for a serial port, and the command is null unless a BNO055 was found. The
// keys chip_id and software appear just when an identity was read.
Json toJson(const Result& result) {
    Json out = {{"device", result.target.device},
                {"interface", result.target.i2c ? "i2c" : "uart"},
                {"address", result.target.i2c ? Json(hex(result.target.address)) : Json(nullptr)},
                {"answer", result.answer}};
    if (result.revision) {
        out["chip_id"] = result.revision->chip_id;
        out["software"] = hex(result.revision->software, 4);
    }
    out["command"] = result.command.empty() ? Json(nullptr) : Json(result.command);
    return out;
}

int run(const ScanOptions& options) {
    const std::vector<Target> list = targets(options.devices);
    std::vector<Result> results;
    bool found = false;
    for (const Target& target : list) {
        // Probing goes on after a hit, so several chips are found in one run.
        results.push_back(probe(target));
        found = found || results.back().answer == "bno055";
    }
    if (options.json) {
        Json all = Json::array();
        for (const Result& result : results) {
            all.push_back(toJson(result));
        }
        emitJson(all);
    } else {
        std::string text;
        for (const Result& result : results) {
            // A scan of /dev meets many port names without hardware behind them.
            if (options.devices.empty() && result.answer == "cannot open") {
                // A port refused for lack of permission is still listed, since the user can act on
                // that. The JSON form keeps the entries skipped here.
                continue;
            }
            text += describe(result) + "\n";
        }
        emit(text);
    }
    // The report is already printed at this point, so the user sees what each place answered even
    // when the command fails.
    if (!found) {
        throw ToolError(kExitNoChip,
                        list.empty()
                            ? "no I2C bus and no serial port to scan (enable I2C or the UART, "
                              "e.g. with raspi-config, or name the device: bno055 scan DEVICE)"
                            : "no BNO055 answers on the " + std::to_string(list.size()) +
                                  " places tried (check the wiring, the power and the "
                                  "PS1/PS0 pins that choose I2C or UART)");
    }
    return kExitOk;
}

}  // namespace

// The connection options are left unnamed because the scan opens its targets itself. The returned
// action shares ownership of the options that the parser fills, so it has to be kept until parsing
// is done.
Command addScanCommand(CLI::App& app, const ConnectionOptions&) {
    auto options = std::make_shared<ScanOptions>();
    CLI::App* command = app.add_subcommand(
        "scan",
        "Find the chip: one identity read on every /dev/i2c-* at 0x28 and 0x29 and on "
        "/dev/serial0, ttyAMA*, ttyS*, ttyUSB*, ttyACM* (or on the DEVICEs given: a name "
        "starting with i2c is a bus, anything else a serial port); prints what answered and "
        "the command to use next. Exit status 5 when no BNO055 answers");
    command->add_option("device", options->devices, "the devices to try instead")
        ->type_name("DEVICE");
    command->add_flag("--json", options->json, "print a JSON array, one object per place tried");
    command->footer(examples({"bno055 scan", "bno055 scan /dev/i2c-1 /dev/ttyUSB0 --json"}));
    return {command, [options] { return run(*options); }};
}

}  // namespace bno055tool
