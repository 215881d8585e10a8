// SPDX-License-Identifier: MIT
// bno055 doctor: looks for what keeps a board from reading the chip reliably. It reads the
// constant identity block many times (a controller that mishandles clock stretching
// corrupts bytes without any read failing), measures the full-burst rate the link
// sustains, reads the chip's own status, and looks at the board: its model, the device
// file's group and udev rule, a login console on the serial port, the sysfs GPIO base.
// One line per finding; exit status 10 when a fault was found.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "group_membership.hpp"
#include "system_paths.hpp"

namespace bno055tool {

namespace {

using Clock = std::chrono::steady_clock;

// CHIP_ID .. BL_REV_ID (datasheet 4.3): the chip never changes them.
constexpr uint8_t IDENTITY_FIRST = reg::CHIP_ID;
// Both ends belong to the block, hence the + 1: registers 0 to 6 would make 7 bytes.
constexpr std::size_t IDENTITY_LEN = reg::BL_REV_ID + 1 - IDENTITY_FIRST;
// In register order from IDENTITY_FIRST: checkIdentity compares entry b with byte b of each block,
// so a reordered entry would report sound chips as faulty.
constexpr std::array<uint8_t, 4> kKnownIds = {reg::CHIP_ID_BNO055, reg::ACC_ID_BNO055,
                                              reg::MAG_ID_BNO055, reg::GYR_ID_BNO055};
// Parallel to kKnownIds: an ID added there needs its name at the same index here.
constexpr const char* kIdNames[] = {"CHIP_ID", "ACC_ID", "MAG_ID", "GYR_ID"};

// The defaults hold when an option is absent; the ranges are enforced where the options are
// registered, not here.
struct DoctorOptions {
    int reads = 200;
    double burst_seconds = 1.0;
    bool json = false;
};

// Fault alone changes the exit status; a Warning is printed but leaves it at kExitOk.
enum class Level { Ok, Info, Warning, Fault };

// `check` is the short label of the second output column, and several findings may share one;
// `text` is the rest of the line.
struct Finding {
    Level level;
    std::string check;
    std::string text;
};

// Without a default case, compilers can warn when a new level has no name here. The return after
// the switch is reached only by a value outside the enumerators.
const char* levelName(Level level) {
    switch (level) {
        case Level::Ok:
            return "ok";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Fault:
            return "fault";
    }
    return "";
}

// Collects the findings in the order the checks run and prints nothing itself, so that run() can
// choose text or JSON once all are in.
class Report {
  public:
    void add(Level level, const std::string& check, const std::string& text) {
        findings_.push_back({level, check, text});
    }
    bool faulty() const {
        for (const Finding& finding : findings_) {
            if (finding.level == Level::Fault) return true;
        }
        return false;
    }
    const std::vector<Finding>& findings() const { return findings_; }

  private:
    std::vector<Finding> findings_;
};

// A system file's value without the line end or the NUL that device-tree strings end in.
std::string systemFileValue(std::string text) {
    // The empty test must come first, since back() on an empty string is undefined. The loop
    // strips mixed endings too: "512\n" becomes "512", and a value of only such characters becomes
    // empty.
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Case-sensitive, and an empty `part` is found in any text.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "/dev/ttyAMA0" gives "ttyAMA0"; a path without a slash comes back whole.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- the chip ---

void checkIdentity(Chip& chip, int reads, Report& report) {
    // The blocks are kept rather than judged as they arrive: the expected revision bytes are known
    // only after all reads are in.
    std::vector<std::array<uint8_t, IDENTITY_LEN>> blocks;
    int failed = 0;
    // The driver's counter also holds failures from before this check, such as those while
    // connecting, so only its growth over the loop is reported.
    const uint32_t retries_before = chip.imu->getDiagnostics().read_failures;
    for (int i = 0; i < reads; ++i) {
        std::array<uint8_t, IDENTITY_LEN> block{};
        if (chip.imu->readRegisters(tarvik::RegisterPage::Page0, IDENTITY_FIRST, block.data(),
                                    block.size())) {
            blocks.push_back(block);
        } else {
            ++failed;
        }
    }
    const uint32_t failed_attempts = chip.imu->getDiagnostics().read_failures - retries_before;
    // The steps below need at least one block: the majority vote has nothing to count otherwise,
    // and blocks.front() would be undefined.
    if (blocks.empty()) {
        report.add(Level::Fault, "identity",
                   "none of " + std::to_string(reads) + " identity reads succeeded");
        return;
    }
    // The bytes the chip holds: the known IDs, and the revisions as most reads saw them.
    std::array<uint8_t, IDENTITY_LEN> expected{};
    // The first four bytes have fixed values. The revisions differ between chips, so the most
    // frequent value stands for the true one: if 198 of 200 blocks hold 0x11 and two hold 0x13,
    // 0x11 is expected and the two count as wrong.
    for (std::size_t b = 0; b < IDENTITY_LEN; ++b) {
        if (b < kKnownIds.size()) {
            expected[b] = kKnownIds[b];
            continue;
        }
        std::map<uint8_t, int> seen;
        for (const auto& block : blocks) ++seen[block[b]];
        int best = 0;
        // The map runs in ascending order and only a larger count replaces the best, so a tie goes
        // to the smaller value.
        for (const auto& [value, count] : seen) {
            if (count > best) {
                best = count;
                expected[b] = value;
            }
        }
    }
    long wrong_bytes = 0;
    int wrong_reads = 0;
    for (const auto& block : blocks) {
        int wrong_here = 0;
        // Each comparison adds 0 or 1. A block with two differing bytes thus adds 2 to wrong_bytes
        // but 1 to wrong_reads.
        for (std::size_t b = 0; b < IDENTITY_LEN; ++b) wrong_here += block[b] != expected[b];
        wrong_bytes += wrong_here;
        wrong_reads += wrong_here > 0;
    }
    const std::string counts =
        std::to_string(reads) + " identity reads: " + std::to_string(failed) + " failed, " +
        std::to_string(wrong_bytes) + " wrong bytes in " + std::to_string(wrong_reads) +
        " reads, " + std::to_string(failed_attempts) + " attempts retried";
    // The worst result decides the level. Wrong bytes come first because those reads reported
    // success; a read that failed outright is a fault as well. Failed attempts without a failed
    // read mean that the driver's retries recovered, which is only a warning.
    if (wrong_bytes > 0) {
        report.add(Level::Fault, "identity",
                   counts +
                       ": bytes arrive corrupted without an error (on a Raspberry Pi "
                       "before the Pi 5: the clock-stretching fault)");
    } else if (failed > 0) {
        report.add(Level::Fault, "identity", counts);
    } else if (failed_attempts > 0) {
        report.add(Level::Warning, "identity", counts);
    } else {
        report.add(Level::Ok, "identity", counts);
    }
    // A further finding for an ID that is off in most blocks, which points to a different part or
    // a steady error rather than to occasional corruption.
    for (std::size_t b = 0; b < kKnownIds.size(); ++b) {
        int matching = 0;
        for (const auto& block : blocks) matching += block[b] == kKnownIds[b];
        // Doubling avoids the rounding of an integer half: with 200 blocks, 99 matches give 198 <
        // 200 and a fault, while 100 matches do not.
        if (matching * 2 < static_cast<int>(blocks.size())) {
            report.add(Level::Fault, "identity",
                       std::string(kIdNames[b]) + " reads " + hex(blocks.front()[b]) +
                           " most of the time, not " + hex(kKnownIds[b]));
        }
    }
}

// Reads full bursts back to back until the time is up. The deadline is tested only between bursts,
// so the last one may run past it; the rate therefore uses the measured time: 100 bursts in 1.02 s
// print as 98 per second. Failed bursts use up time but are not counted in the rate, and a single
// one makes the finding a fault.
void checkBurstRate(Chip& chip, double seconds, Report& report) {
    const Clock::time_point start = Clock::now();
    // The clock counts in whole ticks, so the fractional seconds have to be cast to its own
    // duration type.
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long bursts = 0;
    long failed = 0;
    while (Clock::now() < end) {
        if (chip.imu->getAllDataNoexcept()) {
            ++bursts;
        } else {
            ++failed;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    char text[160];
    // The guard on `elapsed` avoids a division by zero when no time has passed, which a length of
    // 0 makes possible.
    std::snprintf(text, sizeof text,
                  "%.0f full 45-byte bursts per second sustained (%ld in %.2f s, %ld failed)",
                  elapsed > 0 ? bursts / elapsed : 0.0, bursts, elapsed, failed);
    report.add(failed > 0 ? Level::Fault : Level::Ok, "burst-rate", text);
}

// One driver call supplies the status, the error code and the self-test result, so when it fails
// neither finding can be made and a single fault replaces both.
void checkChipStatus(Chip& chip, Report& report) {
    const std::optional<tarvik::SystemStatus> status = chip.imu->getSystemStatusNoexcept();
    if (!status) {
        report.add(Level::Fault, "chip-status", "SYS_STATUS could not be read");
        return;
    }
    // The error code is reported only in this state; otherwise the status code and its meaning are
    // enough.
    if (status->status == reg::SYS_STATUS_SYSTEM_ERROR) {
        report.add(Level::Fault, "chip-status",
                   "SYS_STATUS: system error; SYS_ERR " + hex(status->error) + ": " +
                       systemErrorText(status->error));
    } else {
        report.add(Level::Ok, "chip-status",
                   "SYS_STATUS " + hex(status->status) + ": " + systemStatusText(status->status));
    }
    // The whole byte must match; otherwise the parts that did not pass are listed by sensor, with
    // a comma before each one but the first.
    if (status->self_test != reg::ST_RESULT_ALL_PASSED) {
        std::string failed;
        for (const SelfTestPart& part : selfTestParts(status->self_test)) {
            if (!part.passed) failed += std::string(failed.empty() ? "" : ", ") + part.sensor;
        }
        report.add(Level::Fault, "self-test",
                   "ST_RESULT " + hex(status->self_test) + ": failed at power-on: " + failed);
    } else {
        report.add(Level::Ok, "self-test", "ST_RESULT 0x0F: every power-on self-test passed");
    }
}

// --- the board ---

bool isOldRaspberryPi(const std::string& model) {
    // "Raspberry Pi 4 Model B" passes all three tests and counts as old. The Compute Module 5
    // needs its own test, because its name has other words between "Raspberry Pi" and the 5.
    return contains(model, "Raspberry Pi") && !contains(model, "Raspberry Pi 5") &&
           !contains(model, "Compute Module 5");
}

// Looks at the host only and needs no connected chip, so it also gives its advice when connect()
// has failed.
void checkBoard(const ConnectionOptions& connection, Report& report) {
    const std::string model = systemFileValue(readSystemFile("/proc/device-tree/model"));
    if (model.empty()) {
        report.add(Level::Info, "board", "model unknown (no /proc/device-tree/model)");
        return;
    }
    if (!isOldRaspberryPi(model)) {
        report.add(Level::Info, "board",
                   model + (contains(model, "Raspberry Pi")
                                ? ": its I2C controller handles clock stretching"
                                : ""));
        return;
    }
    report.add(Level::Info, "board", model);
    // The advice concerns the I2C controller, which is not in the path of a UART link or the
    // virtual chip.
    if (connection.uart_path.empty() && !connection.sim) {
        report.add(Level::Warning, "board",
                   "this Pi's I2C controller mishandles the chip's clock stretching (corrupt "
                   "bytes, failed reads): use the software I2C, a line in "
                   "/boot/firmware/config.txt: dtoverlay=i2c-gpio,bus=3,i2c_gpio_sda=23,"
                   "i2c_gpio_scl=24,i2c_gpio_delay_us=2 (then --i2c /dev/i2c-3), or the UART "
                   "(see docs/raspberry-pi.md)");
    }
}

// A plain text search that does not parse the rules: the word counts wherever it stands in a file,
// and the first file with it ends the search.
bool udevRuleMentions(const std::string& word) {
    for (const char* directory :
         {"/etc/udev/rules.d", "/lib/udev/rules.d", "/usr/lib/udev/rules.d"}) {
        for (const std::string& file : systemGlob(std::string(directory) + "/*.rules")) {
            if (contains(readSystemFile(file), word)) return true;
        }
    }
    return false;
}

// Judges the device by its metadata without opening it. A missing device ends the check early, as
// there is then no group or mode to explain.
void checkDeviceFile(const std::string& device, bool i2c, Report& report) {
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) {
        report.add(Level::Fault, "device",
                   device + ": no such device" +
                       (i2c ? " (enable I2C: raspi-config, or "
                              "dtparam=i2c_arm=on)"
                            : ""));
        return;
    }
    const group* owner = ::getgrgid(info.st_gid);
    // getgrgid returns null for a number without a group entry, and the number is shown instead.
    // The name is copied because a later group lookup may overwrite the returned record.
    const std::string group_name = owner != nullptr ? owner->gr_name : std::to_string(info.st_gid);
    char mode[8];
    // The mask drops the file type and keeps the permission and special bits: 020660, a character
    // device, prints as 0660.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    const std::string facts = device + ": group " + group_name + ", mode " + mode;
    // Actual access is tested first, because a device of group 0 can still be open to this user
    // through its other mode bits. The branches after it only choose the remedy: a udev rule for
    // group 0, a new login for a member whose session is too old, joining the group for the rest.
    if (::access(device.c_str(), R_OK | W_OK) == 0) {
        report.add(Level::Ok, "device", facts + ", usable by this user");
    } else if (info.st_gid == 0) {
        report.add(Level::Fault, "device",
                   facts +
                       ": no group may use it; add a udev rule (docs/raspberry-pi.md), "
                       "then: sudo udevadm control --reload && sudo udevadm trigger");
    } else if (loginPredatesGroup(info.st_gid)) {
        report.add(Level::Fault, "device",
                   facts + ": you are in the group '" + group_name +
                       "', but this login predates it: log out and in again (or: newgrp " +
                       group_name + ")");
    } else {
        report.add(Level::Fault, "device",
                   facts + ": join the group: sudo usermod -aG " + group_name +
                       " $USER, then log in again");
    }
    // rfind with position 0 tests the prefix only. Paths outside /dev get no udev finding.
    if (device.rfind("/dev/", 0) == 0) {
        const std::string word = i2c ? "i2c-dev" : "tty";
        // A missing rule is only information, since the system's defaults may already give
        // suitable rights.
        if (udevRuleMentions(word)) {
            report.add(Level::Ok, "udev", "a udev rule names " + word);
        } else {
            report.add(Level::Info, "udev",
                       "no udev rule names " + word +
                           " (the group and mode come from the system's "
                           "defaults)");
        }
    }
}

void checkSerialConsole(const std::string& device, Report& report) {
    const std::string name = baseName(device);
    const std::string command_line = readSystemFile("/proc/cmdline");
    std::vector<std::string> names = {name};
    // On a Raspberry Pi serial0 is an alias of the primary UART, so a console may be set up under
    // that name: for /dev/ttyAMA0 both console=ttyAMA0 and console=serial0 are looked for.
    if (name == "serial0" || name == "ttyAMA0" || name == "ttyS0") names.emplace_back("serial0");
    for (const std::string& candidate : names) {
        // A substring match, so a speed after the name does not matter: "console=serial0,115200"
        // is found for serial0.
        const bool kernel_console = contains(command_line, "console=" + candidate);
        // An entry in getty.target.wants is how systemd records that a login prompt is enabled for
        // the port; the test asks only whether it exists.
        const bool getty = ::access(systemPath("/etc/systemd/system/getty.target.wants/"
                                               "serial-getty@" +
                                               candidate + ".service")
                                        .c_str(),
                                    F_OK) == 0;
        // Either source is enough for a fault, and the text names those that apply. The first name
        // with a console ends the check, so the port gets one finding.
        if (kernel_console || getty) {
            report.add(Level::Fault, "console",
                       device + " carries a login console (" +
                           (kernel_console ? "console=" + candidate + " in /proc/cmdline" : "") +
                           (kernel_console && getty ? ", " : "") +
                           (getty ? "serial-getty@" + candidate : "") +
                           "): turn it off with raspi-config (Interface options, Serial port: "
                           "no login shell, hardware enabled)");
            return;
        }
    }
    report.add(Level::Ok, "console", "no login console on " + device);
}

// Adds only information and so cannot change the exit status.
void checkGpio(Report& report) {
    const std::vector<std::string> chips = systemGlob("/sys/class/gpio/gpiochip*");
    if (chips.empty()) {
        report.add(Level::Info, "gpio",
                   "no /sys/class/gpio chips: the sysfs GPIO interface (used by the interrupt "
                   "worker) is missing");
        return;
    }
    for (const std::string& chip : chips) {
        const std::string base = systemFileValue(readSystemFile(chip + "/base"));
        const std::string label = systemFileValue(readSystemFile(chip + "/label"));
        const std::string count = systemFileValue(readSystemFile(chip + "/ngpio"));
        report.add(Level::Info, "gpio",
                   baseName(chip) + " '" + label + "': " + count + " lines from sysfs number " +
                       base + " (line N is /sys/class/gpio/gpio<" + base + "+N>)");
    }
}

// Runs the checks from the device file through the chip to the board, and prints only at the end.
// The device file comes before connect(), so its advice is there even when the connection fails.
int run(const DoctorOptions& options, const ConnectionOptions& connection) {
    Report report;
    const bool uart = !connection.uart_path.empty();
    // The virtual chip has no device file to examine.
    if (!connection.sim) {
        checkDeviceFile(uart ? connection.uart_path : connection.i2c_path, !uart, report);
    }
    // A ToolError ends only the chip checks: it becomes a finding, and the board checks below
    // still run. Its own exit code is dropped, so a missing device ends in kExitFindings like any
    // other fault. Exceptions of other types pass through.
    try {
        Chip chip = connect(connection);
        report.add(Level::Ok, "chip", "a BNO055 answers on " + chip.where);
        checkIdentity(chip, options.reads, report);
        checkBurstRate(chip, options.burst_seconds, report);
        checkChipStatus(chip, report);
    } catch (const ToolError& error) {
        report.add(Level::Fault, "chip", error.what());
    }
    checkBoard(connection, report);
    if (uart) {
        checkSerialConsole(connection.uart_path, report);
    }
    checkGpio(report);

    if (options.json) {
        Json findings = Json::array();
        for (const Finding& finding : report.findings()) {
            findings.push_back({{"level", levelName(finding.level)},
                                {"check", finding.check},
                                {"text", finding.text}});
        }
        emitJson({{"faults", report.faulty()}, {"findings", findings}});
    } else {
        std::string text;
        for (const Finding& finding : report.findings()) {
            char head[32];
            // The padding lines up the texts at column 20. The longest level, "warning", has 7
            // letters, so a space remains; a check name of 12 or more would run into its text.
            std::snprintf(head, sizeof head, "%-8s%-12s", levelName(finding.level),
                          finding.check.c_str());
            text += head + finding.text + "\n";
        }
        emit(text);
    }
    return report.faulty() ? kExitFindings : kExitOk;
}

}  // namespace

Command addDoctorCommand(CLI::App& app, const ConnectionOptions& connection) {
    // Shared with the callback, because CLI11 writes the parsed values after this function has
    // returned.
    auto options = std::make_shared<DoctorOptions>();
    CLI::App* command = app.add_subcommand(
        "doctor",
        "Diagnose the link and the board: repeated identity reads (failed reads and silently "
        "wrong bytes counted apart), the sustained full-burst rate, the chip's status and "
        "self-test, the board model with its advice, the device file's group and udev rule, a "
        "login console on the serial port, the sysfs GPIO base. One line per finding; exit "
        "status 10 when a fault was found");
    // At least one read is required: with none, checkIdentity would have no block and would report
    // a fault.
    command->add_option("--reads", options->reads, "identity reads (default 200)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    command
        ->add_option("--burst-seconds", options->burst_seconds,
                     "how long to measure the burst rate (default 1)")
        ->type_name("S")
        ->check(CLI::Range(0.0, 600.0));
    command->add_flag("--json", options->json, "print {\"faults\": bool, \"findings\": [...]}");
    command->footer(examples({"bno055 doctor", "bno055 --uart /dev/ttyAMA0 doctor --json",
                              "bno055 --sim doctor --reads 50"}));
    return {command, [options, &connection] { return run(*options, connection); }};
}

}  // namespace bno055tool
