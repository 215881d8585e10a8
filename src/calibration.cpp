// SPDX-License-Identifier: MIT
// Calibration: the status levels, the 22-byte offset block (read and written in CONFIGMODE),
// the calibration file holding exactly that block, and automatic calibration (loaded by
// begin, saved once by the AllData polling worker when the chip reports full calibration).
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "bno055_impl.hpp"
#include "calibration_file.hpp"
#include "chip_timing.hpp"
#include "sequence_lock.hpp"

namespace tarvik {

using namespace timing;

namespace {

using std::chrono::milliseconds;

constexpr uint8_t LEVEL_MASK = 0x03;
constexpr int SYS_SHIFT = 6;
constexpr int GYRO_SHIFT = 4;
constexpr int ACCEL_SHIFT = 2;
constexpr int MAG_SHIFT = 0;

constexpr auto OFFSET_BLOCK_COUNT = static_cast<uint8_t>(reg::OFFSET_BLOCK_LEN);
static_assert(sizeof(OffsetBlock) == reg::OFFSET_BLOCK_LEN, "the block is the chip's registers");

// Offsets field k <-> block bytes 2k (low) and 2k+1 (high), fields in block order.
constexpr std::size_t OFFSET_FIELDS = reg::OFFSET_BLOCK_LEN / 2;
constexpr std::array<int16_t Offsets::*, OFFSET_FIELDS> FIELDS_IN_BLOCK_ORDER{
    &Offsets::accel_offset_x, &Offsets::accel_offset_y, &Offsets::accel_offset_z,
    &Offsets::mag_offset_x,   &Offsets::mag_offset_y,   &Offsets::mag_offset_z,
    &Offsets::gyro_offset_x,  &Offsets::gyro_offset_y,  &Offsets::gyro_offset_z,
    &Offsets::accel_radius,   &Offsets::mag_radius,
};
static_assert(sizeof(Offsets) == OFFSET_FIELDS * sizeof(int16_t), "the table names every field");

Offsets toOffsets(const OffsetBlock& block) {
    Offsets offsets;
    for (std::size_t k = 0; k < OFFSET_FIELDS; ++k) {
        const auto low = static_cast<uint16_t>(block[2 * k]);
        const auto high = static_cast<uint16_t>(block[2 * k + 1]);
        offsets.*FIELDS_IN_BLOCK_ORDER[k] =
            static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    }
    return offsets;
}

OffsetBlock toBlock(const Offsets& offsets) {
    OffsetBlock block{};
    for (std::size_t k = 0; k < OFFSET_FIELDS; ++k) {
        const auto value = static_cast<uint16_t>(offsets.*FIELDS_IN_BLOCK_ORDER[k]);
        block[2 * k] = static_cast<uint8_t>(value & 0xFF);
        block[2 * k + 1] = static_cast<uint8_t>(value >> 8);
    }
    return block;
}

// Switches to CONFIGMODE for an offset transfer and returns the mode to go back to.
uint8_t enterConfigForOffsets(BNO055::Impl& impl) {
    const uint8_t previous_mode = modes::enterConfigNoting(impl);
    impl.sleepFor(OFFSET_ACCESS_SETTLE);
    return previous_mode;
}

// Offsets are taken from the chip only while it holds the recorded configuration: a chip
// that reset itself reports its power-on block (all zero), and such a read must never
// replace the good copy nor reach a calibration file. Before the first successful begin()
// or attach() nothing has been put on the chip to compare with, and the block is taken as
// the chip reports it. A reset or outside change noticed here is answered as the read path
// answers it.
bool chipHoldsRecord(BNO055::Impl& impl, const RecordedConfig& recorded,
                     const OffsetBlock* offsets_read = nullptr) {
    if (!impl.reset_watch.armed.load()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    const ChipCheck found = impl.checkChipStateLocked(recorded, offsets_read);
    return impl.answerCheckLocked(recorded, found) == ChipCheck::Configured;
}

void rememberOffsets(BNO055::Impl& impl, const OffsetBlock& block) {
    std::lock_guard<std::mutex> lock(impl.state_mutex);
    impl.config.saved_offsets = block;
    impl.config.saved_offsets_valid = true;
}

}  // namespace

CalibrationStatus BNO055::getCalibrationStatus() {
    uint8_t value = 0;
    if (!impl->read8(reg::CALIB_STAT, value, REGISTER_READ_RETRIES)) {
        throw IMUError("Failed to get calibration status");
    }
    const auto level = [value](int shift) {
        return static_cast<uint8_t>((value >> shift) & LEVEL_MASK);
    };
    return CalibrationStatus{level(SYS_SHIFT), level(GYRO_SHIFT), level(ACCEL_SHIFT),
                             level(MAG_SHIFT)};
}

bool BNO055::getSensorOffsets(OffsetBlock& block) {
    SequenceLock sequence(*impl);
    // Checked before the chip leaves its mode, where a reset still shows as CONFIGMODE...
    if (!chipHoldsRecord(*impl, impl->snapshotConfig())) {
        return false;
    }
    const uint8_t previous_mode = enterConfigForOffsets(*impl);
    // Read into a local block so that a failed read leaves the caller's block untouched.
    OffsetBlock received{};
    // ...and after the read, in CONFIGMODE on purpose, where a block cleared by a reset
    // shows against the recorded one.
    const bool ok = impl->readLen(reg::ACC_OFFSET_X_LSB, received.data(), OFFSET_BLOCK_COUNT,
                                  BLOCK_READ_RETRIES) &&
                    chipHoldsRecord(*impl, impl->snapshotConfig(), &received);
    // The chip goes back to its mode whatever the outcome of the read.
    modes::switchTo(*impl, previous_mode);
    if (ok) {
        block = received;
        rememberOffsets(*impl, received);
    }
    return ok;
}

bool BNO055::getSensorOffsets(Offsets& offsets) {
    SequenceLock sequence(*impl);
    OffsetBlock block{};
    if (!getSensorOffsets(block)) {
        return false;
    }
    offsets = toOffsets(block);
    return true;
}

void BNO055::setSensorOffsets(const OffsetBlock& block) {
    SequenceLock sequence(*impl);
    // Kept first, so that a reconnection restores the block even if this write fails.
    rememberOffsets(*impl, block);
    const uint8_t previous_mode = enterConfigForOffsets(*impl);
    impl->writeLen(reg::ACC_OFFSET_X_LSB, block.data(), OFFSET_BLOCK_COUNT);
    modes::switchTo(*impl, previous_mode);
}

void BNO055::setSensorOffsets(const Offsets& offsets) { setSensorOffsets(toBlock(offsets)); }

bool BNO055::saveCalibrationFile(std::string_view filepath) {
    const std::string path(filepath);
    // The file is made ready before the chip leaves its mode: a missing or read-only
    // directory or a full disk then costs the chip nothing.
    detail::CalibrationFileReplacement replacement;
    if (const detail::FileProblem problem = replacement.prepare(path); !problem.empty()) {
        impl->log(LogLevel::Error, problem, path);
        return false;
    }
    OffsetBlock block{};
    if (!getSensorOffsets(block)) {
        impl->log(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured.");
        return false;
    }
    if (const detail::FileProblem problem = replacement.commit(block); !problem.empty()) {
        impl->log(LogLevel::Error, problem, path);
        return false;
    }
    if (const detail::FileProblem warning = replacement.warning(); !warning.empty()) {
        impl->log(LogLevel::Warning, warning, path);
    }
    impl->log(LogLevel::Info, "Successfully saved calibration to: ", path);
    return true;
}

bool BNO055::loadCalibrationFile(std::string_view filepath) {
    SequenceLock sequence(*impl);
    const std::string path(filepath);
    OffsetBlock block{};
    if (const detail::FileProblem problem = detail::readCalibrationFile(path, block);
        !problem.empty()) {
        impl->log(LogLevel::Error, problem, path);
        return false;
    }
    setSensorOffsets(block);
    impl->log(LogLevel::Info, "Successfully loaded calibration from: ", path);
    return true;
}

void BNO055::enableAutoCalibration(std::string_view filepath) {
    std::string path(filepath);
    std::lock_guard<std::mutex> lock(impl->state_mutex);
    impl->auto_calibration.path = std::move(path);
    impl->auto_calibration.enabled = true;
    // A new path may be the fix for the failures that led to the back-off.
    impl->auto_calibration.retry = {};
}

void BNO055::disableAutoCalibration() {
    std::lock_guard<std::mutex> lock(impl->state_mutex);
    impl->auto_calibration.enabled = false;
}

void BNO055::Impl::runAutoLoadStep(BNO055& device) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!auto_calibration.enabled) {
            return;
        }
        auto_calibration.saved = false;
        auto_calibration.retry = {};
        path = auto_calibration.path;
    }
    device.loadCalibrationFile(path);
}

void BNO055::Impl::runAutoSaveStep(BNO055& device) {
    // Runs on the polling worker, which must outlive any failure here.
    try {
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (!auto_calibration.enabled || auto_calibration.saved ||
                clock->now() < auto_calibration.retry.next_attempt) {
                return;
            }
        }
        bool fully_calibrated = false;
        try {
            fully_calibrated = device.getCalibrationStatus().isFullyCalibrated();
        } catch (const IMUError&) {
            // An unreadable status counts as not calibrated for this cycle.
        }
        if (!fully_calibrated) {
            return;
        }
        // Its offset read (mode left and restored) is one sequence, atomic with the user's.
        log(LogLevel::Info, "Sensor fully calibrated. Auto-saving calibration offsets...");
        std::string path;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            path = auto_calibration.path;
        }
        const bool saved = device.saveCalibrationFile(path);
        std::chrono::nanoseconds delay{};
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (saved) {
                auto_calibration.saved = true;
                auto_calibration.retry = {};
                return;
            }
            delay = auto_calibration.retry.backOff(clock->now());
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
        log(LogLevel::Warning,
            "Automatic calibration save failed; next attempt in " + std::to_string(seconds) +
                " s: ",
            path);
    } catch (...) {
    }
}

}  // namespace tarvik
