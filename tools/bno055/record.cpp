// SPDX-License-Identifier: MIT
// bno055 record FILE: the chip's identity, configuration and offsets, then at each step its
// output and status registers with the monotonic time, in the recording format that
// `bno055-sim serve --replay FILE` plays back (bno055sim/recording.hpp,
// docs/record-replay.md).
//
// The file is written one whole line at a time. When a write fails (a full disk), the
// file is cut back to the last whole record, so it stays readable, and the run ends with
// an error.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>

#include "bno055sim/recording.hpp"
#include "chip_registers.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "signal_wait.hpp"

namespace bno055tool {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double DEFAULT_RECORD_RATE_HZ = 100.0;  // the chip's fusion output rate
constexpr double MAX_RECORD_RATE_HZ = 200.0;

struct RecordOptions {
    std::string path;
    double duration_s = 0.0;
    double rate_hz = DEFAULT_RECORD_RATE_HZ;
    std::string mode;
};

// The recording file: whole lines only, cut back to the last whole line when a write fails.
class RecordingFile {
  public:
    explicit RecordingFile(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) fail("cannot create it");
    }
    ~RecordingFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    void writeLine(const std::string& line, long records_so_far) {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t wrote = ::write(fd_, line.data() + done, line.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                const int error = wrote < 0 ? errno : ENOSPC;
                // What was written of this line goes again, so the file ends with a whole one.
                const bool cut = ::ftruncate(fd_, static_cast<off_t>(whole_)) == 0;
                ::fsync(fd_);
                errno = error;
                fail(std::string(cut ? "" : "(and could not be cut back) ") +
                     "the recording "
                     "ends after " +
                     std::to_string(records_so_far) + " records, each of them whole");
            }
            done += static_cast<std::size_t>(wrote);
        }
        whole_ += line.size();
    }

    void finish() {
        if (::fsync(fd_) != 0 && errno != EINVAL) fail("cannot be flushed to disk");
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("cannot be closed");
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ToolError(kExitFile, path_ + ": " + std::strerror(errno) + ": " + what);
    }

    std::string path_;
    int fd_ = -1;
    std::size_t whole_ = 0;
};

uint8_t readByte(Chip& chip, uint8_t address, const char* name) {
    uint8_t value = 0;
    if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, address, &value, 1)) {
        throw ToolError(kExitFailure, chip.where + ": " + name + " could not be read");
    }
    return value;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bno055sim::RecordingHeader readHeader(Chip& chip, double rate_hz) {
    bno055sim::RecordingHeader header;
    header.rate_hz = rate_hz;
    const auto revision = chip.imu->getChipRevisionNoexcept();
    if (!revision)
        throw ToolError(kExitFailure, chip.where + ": the chip's identity could not be read");
    header.chip = {revision->chip_id, revision->accel_id, revision->mag_id, revision->gyro_id};
    header.software = revision->software;
    header.bootloader = revision->bootloader;
    // The offset block first: reading it takes the chip through CONFIGMODE and back.
    tarvik::OffsetBlock offsets{};
    if (!chip.imu->getSensorOffsets(offsets)) {
        throw ToolError(kExitFailure, chip.where + ": the offset block could not be read");
    }
    std::copy(offsets.begin(), offsets.end(), header.offsets.begin());
    // The configuration registers of page 0 (datasheet 4.3).
    header.opr_mode = readByte(chip, reg::OPR_MODE, "OPR_MODE");
    header.pwr_mode = readByte(chip, reg::PWR_MODE, "PWR_MODE");
    header.unit_sel = readByte(chip, reg::UNIT_SEL, "UNIT_SEL");
    header.sys_trigger = readByte(chip, reg::SYS_TRIGGER, "SYS_TRIGGER");
    header.axis_map_config = readByte(chip, reg::AXIS_MAP_CONFIG, "AXIS_MAP_CONFIG");
    header.axis_map_sign = readByte(chip, reg::AXIS_MAP_SIGN, "AXIS_MAP_SIGN");
    header.started = utcNow();
    return header;
}

// The two blocks of one step; false when either read failed.
bool readStep(Chip& chip, bno055sim::RecordedStep& step) {
    return chip.imu->readRegisters(tarvik::RegisterPage::Page0, bno055sim::kRecordedOutputFirst,
                                   step.outputs.data(), step.outputs.size()) &&
           chip.imu->readRegisters(tarvik::RegisterPage::Page0, bno055sim::kRecordedStatusFirst,
                                   step.status.data(), step.status.size());
}

int run(const RecordOptions& options, const ConnectionOptions& connection) {
    // A file size limit shows as a failed write (EFBIG), like a full disk, not as a crash.
    std::signal(SIGXFSZ, SIG_IGN);
    SignalWait signals;
    Chip chip = connect(connection);
    ensureRunning(chip, options.mode);
    const bno055sim::RecordingHeader header = readHeader(chip, options.rate_hz);

    RecordingFile file(options.path);
    file.writeLine(bno055sim::headerLine(header), 0);
    const auto period = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / options.rate_hz));
    const Clock::time_point start = Clock::now();
    const bool bounded = options.duration_s > 0.0;
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(Seconds(options.duration_s));
    long records = 0;
    long failed = 0;
    for (long tick = 0;;) {
        const Clock::time_point due = start + period * tick;
        if ((bounded && due >= end) || signals.until(due)) break;
        bno055sim::RecordedStep step;
        step.t = Seconds(Clock::now() - start).count();
        if (readStep(chip, step)) {
            file.writeLine(bno055sim::stepLine(step), records);
            ++records;
        } else {
            ++failed;
        }
        // A step that overran its period skips the periods it overlapped.
        const long behind = static_cast<long>((Clock::now() - start) / period);
        tick = std::max(tick + 1, behind + 1);
    }
    file.finish();
    const double elapsed = Seconds(Clock::now() - start).count();
    std::fprintf(stderr, "bno055 record: %ld records in %.2f s to %s (%ld failed readings)\n",
                 records, elapsed, options.path.c_str(), failed);
    return kExitOk;
}

}  // namespace

Command addRecordCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* command = app.add_subcommand(
        "record",
        "Record the chip to FILE until --duration or Ctrl-C: its identity, configuration and "
        "offsets, then at each step the output and status registers with the time. "
        "`bno055-sim serve --replay FILE` plays it back (docs/record-replay.md)");
    command->add_option("file", options->path, "the recording to write (replaced if it exists)")
        ->required()
        ->type_name("FILE");
    command
        ->add_option("--duration", options->duration_s,
                     "stop after S seconds (default: until Ctrl-C)")
        ->type_name("S")
        ->check(CLI::NonNegativeNumber);
    command->add_option("--rate", options->rate_hz, "steps per second (default 100)")
        ->type_name("HZ")
        ->check(CLI::Range(0.1, MAX_RECORD_RATE_HZ));
    addModeOption(*command, options->mode, "mode to start a chip in CONFIGMODE in");
    command->footer(examples({"bno055 record run.bno055rec --duration 60",
                              "bno055-sim serve --i2c /tmp/bno055-i2c --replay run.bno055rec"}));
    return {command, [options, &connection] { return run(*options, connection); }};
}

}  // namespace bno055tool
