// SPDX-License-Identifier: MIT
// Whether the chip still holds the recorded configuration, and putting back what it lost.
//
// A reset (brown-out, a glitch on the reset line, RST_SYS sent by another program) always
// leaves the chip in CONFIGMODE. The power-on value of UNIT_SEL is not a reliable sign:
// the datasheet gives 0x80 in its register map and bit 7 = 0 in the register description,
// and parts differ. So a chip found in CONFIGMODE while the record holds an operating mode
// (checks never run inside one of the driver's own sequences) is taken for a reset. While
// the record itself is CONFIGMODE, the offset block tells: a reset clears it to zero, and
// a chip that held a calibration never reports an all-zero block of its own.
//
// A chip still in an operating mode with other units, placement or mode was changed by
// another program on the bus: that is put back too, but it is no reset.
//
// Putting back never resets the chip (some parts do not come back from a software reset,
// datasheet errata on the external crystal). It writes only the registers that differ, in
// CONFIGMODE (outside it the chip acknowledges UNIT_SEL, the axis map and the offsets and
// ignores them), reads them back, and enters the recorded mode last, so a restore cut short
// leaves the chip in CONFIGMODE, where the next check finds it again.
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"

namespace tarvik {

using namespace timing;

namespace {

using std::chrono::nanoseconds;

// Whole restores before giving up until the next check.
constexpr int RESTORE_ROUNDS = 3;

// How long further restores after outside changes wait: doubled each time from the first,
// up to the longest; a change seen after a quiet spell of the longest starts over.
constexpr nanoseconds OUTSIDE_FIRST_BACKOFF = std::chrono::seconds(1);
constexpr nanoseconds OUTSIDE_LONGEST_BACKOFF = std::chrono::minutes(1);

using ModeBlock = std::array<uint8_t, reg::MODE_BLOCK_LEN>;

// UNIT_SEL .. AXIS_MAP_SIGN as read in one transfer.
struct ChipRegisters {
    ModeBlock block{};

    uint8_t at(uint8_t reg) const { return block[reg - reg::UNIT_SEL]; }
    uint8_t units() const { return at(reg::UNIT_SEL) & reg::UNIT_SEL_DEFINED_BITS; }
    uint8_t mode() const { return at(reg::OPR_MODE) & reg::OPR_MODE_MASK; }
    uint8_t power() const { return at(reg::PWR_MODE) & reg::PWR_MODE_MASK; }
    bool crystal() const { return (at(reg::SYS_TRIGGER) & reg::SYS_TRIGGER_CLK_SEL) != 0; }
    uint8_t remap() const { return at(reg::AXIS_MAP_CONFIG); }
    uint8_t sign() const { return at(reg::AXIS_MAP_SIGN); }
};

// A recorded calibration that a reset would visibly clear.
bool holdsCalibration(const RecordedConfig& recorded) {
    return recorded.saved_offsets_valid && !isAllZero(recorded.saved_offsets);
}

bool writeRegister(BNO055::Impl& impl, uint8_t reg, uint8_t value) {
    return impl.writeLocked(reg, &value, 1);
}

bool readModeBlock(BNO055::Impl& impl, ChipRegisters& registers) {
    return impl.readLocked(reg::UNIT_SEL, registers.block.data(),
                           static_cast<uint8_t>(registers.block.size()));
}

bool readOffsets(BNO055::Impl& impl, OffsetBlock& block) {
    return impl.readLocked(reg::ACC_OFFSET_X_LSB, block.data(), static_cast<uint8_t>(block.size()));
}

uint8_t clockSource(const RecordedConfig& recorded) {
    return recorded.ext_crystal ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE;
}

// Units and placement as recorded. The crystal is not compared: whether SYS_TRIGGER reads
// back its CLK_SEL bit is not documented, so it is only written when a restore runs anyway.
bool holdsSettings(const ChipRegisters& chip, const RecordedConfig& recorded) {
    return chip.units() == (recorded.unit_selection & reg::UNIT_SEL_DEFINED_BITS) &&
           chip.remap() == recorded.axis_remap && chip.sign() == recorded.axis_sign;
}

ChipCheck classify(const RecordedConfig& recorded, const ChipRegisters& chip,
                   const OffsetBlock* offsets) {
    const uint8_t recorded_mode = recorded.current_mode & reg::OPR_MODE_MASK;
    const bool in_config = chip.mode() == reg::OPR_MODE_CONFIG;
    if (in_config && recorded_mode != reg::OPR_MODE_CONFIG) {
        return ChipCheck::Reset;
    }
    if (in_config && offsets != nullptr && holdsCalibration(recorded) && isAllZero(*offsets)) {
        return ChipCheck::Reset;
    }
    const bool power_differs =
        recorded_mode != reg::OPR_MODE_CONFIG && chip.power() != reg::PWR_MODE_NORMAL;
    if (chip.mode() != recorded_mode || power_differs || !holdsSettings(chip, recorded)) {
        return ChipCheck::ChangedOutside;
    }
    return ChipCheck::Configured;
}

// Whether a restore compares the offsets and writes them back: after a reset (the chip
// lost them), and while the record is CONFIGMODE (no fusion runs that could have refined
// them). A chip that only had its units or placement changed keeps its own calibration.
bool restoresOffsets(const RecordedConfig& recorded, ChipCheck found) {
    return recorded.saved_offsets_valid &&
           (found == ChipCheck::Reset ||
            (recorded.current_mode & reg::OPR_MODE_MASK) == reg::OPR_MODE_CONFIG);
}

// One pass of the restore. The chip ends in CONFIGMODE unless every step succeeded.
bool restoreOnce(BNO055::Impl& impl, const RecordedConfig& recorded, ChipCheck found) {
    const uint8_t recorded_mode = recorded.current_mode & reg::OPR_MODE_MASK;
    // Every register below is on page 0; another program may have left the chip on page 1.
    uint8_t page = reg::PAGE_0;
    if (!impl.readLocked(reg::PAGE_ID, &page, 1) ||
        (page != reg::PAGE_0 && !writeRegister(impl, reg::PAGE_ID, reg::PAGE_0))) {
        return false;
    }
    ChipRegisters chip;
    if (!readModeBlock(impl, chip)) {
        return false;
    }
    if (chip.mode() != reg::OPR_MODE_CONFIG) {
        if (!writeRegister(impl, reg::OPR_MODE, reg::OPR_MODE_CONFIG)) {
            return false;
        }
        impl.sleepFor(RESTORE_CONFIG_WAIT);
    }
    struct Setting {
        uint8_t reg;
        bool differs;
        uint8_t value;
    };
    const Setting settings[] = {
        {reg::PWR_MODE, chip.power() != reg::PWR_MODE_NORMAL && recorded_mode != CONFIG_MODE,
         reg::PWR_MODE_NORMAL},
        {reg::SYS_TRIGGER, chip.crystal() != recorded.ext_crystal, clockSource(recorded)},
        {reg::UNIT_SEL, chip.units() != (recorded.unit_selection & reg::UNIT_SEL_DEFINED_BITS),
         recorded.unit_selection},
        {reg::AXIS_MAP_CONFIG, chip.remap() != recorded.axis_remap, recorded.axis_remap},
        {reg::AXIS_MAP_SIGN, chip.sign() != recorded.axis_sign, recorded.axis_sign},
    };
    for (const Setting& setting : settings) {
        if (!setting.differs) {
            continue;
        }
        if (!writeRegister(impl, setting.reg, setting.value)) {
            return false;
        }
        impl.sleepFor(REGISTER_SETTLE);
    }
    if (restoresOffsets(recorded, found)) {
        OffsetBlock held{};
        if (!readOffsets(impl, held)) {
            return false;
        }
        if (held != recorded.saved_offsets) {
            if (!impl.writeLocked(reg::ACC_OFFSET_X_LSB, recorded.saved_offsets.data(),
                                  static_cast<uint8_t>(recorded.saved_offsets.size()))) {
                return false;
            }
            impl.sleepFor(REGISTER_SETTLE);
            if (!readOffsets(impl, held) || held != recorded.saved_offsets) {
                return false;
            }
        }
    }
    // The page-1 sensor settings are lost only by a reset and cannot be compared without
    // leaving page 0, so they are written after one.
    if (found == ChipCheck::Reset && recorded.amg_sensor_settings &&
        !impl.writeSensorSettingsLocked()) {
        return false;
    }
    // The interrupt settings live on page 1 as well; written (and read back) whenever a
    // restore runs, so a chip that lost or had them changed raises what was recorded.
    if (recorded.interrupts_configured && !impl.writeInterruptSettingsLocked(recorded.interrupts)) {
        return false;
    }
    // Read back before the mode: only a chip that took every setting leaves CONFIGMODE.
    if (!readModeBlock(impl, chip) || !holdsSettings(chip, recorded)) {
        return false;
    }
    if (recorded_mode != CONFIG_MODE) {
        if (!writeRegister(impl, reg::OPR_MODE, recorded_mode)) {
            return false;
        }
        impl.sleepFor(RESTORE_MODE_WAIT);
        if (!readModeBlock(impl, chip)) {
            return false;
        }
    }
    return classify(recorded, chip, nullptr) == ChipCheck::Configured;
}

}  // namespace

ChipCheck BNO055::Impl::checkChipStateLocked(const RecordedConfig& recorded,
                                             const OffsetBlock* offsets_read) {
    ChipRegisters chip;
    if (!readModeBlock(*this, chip)) {
        return ChipCheck::Unknown;
    }
    OffsetBlock held{};
    const OffsetBlock* offsets = offsets_read;
    // Recorded in CONFIGMODE, the mode cannot tell a reset: the offsets can.
    if (offsets == nullptr && chip.mode() == reg::OPR_MODE_CONFIG &&
        (recorded.current_mode & reg::OPR_MODE_MASK) == reg::OPR_MODE_CONFIG &&
        holdsCalibration(recorded)) {
        if (!readOffsets(*this, held)) {
            return ChipCheck::Unknown;
        }
        offsets = &held;
    }
    return classify(recorded, chip, offsets);
}

bool BNO055::Impl::restoreRecordLocked(const RecordedConfig& recorded, ChipCheck found) {
    for (int round = 0; round < RESTORE_ROUNDS; ++round) {
        if (restoreOnce(*this, recorded, found)) {
            return true;
        }
    }
    return false;
}

ChipCheck BNO055::Impl::answerCheckLocked(const RecordedConfig& recorded, ChipCheck found) {
    switch (found) {
        case ChipCheck::Unknown:
            return found;
        case ChipCheck::Configured:
            reset_watch.restore_pending.store(false);
            return found;
        case ChipCheck::Reset:
            // Counted and logged once, however many attempts the restore takes.
            if (!reset_watch.restore_pending.exchange(true)) {
                ++diagnostics.chip_resets_detected;
                log(LogLevel::Warning,
                    "BNO055 reset itself (found in CONFIGMODE); restoring the recorded "
                    "configuration");
            }
            break;
        case ChipCheck::ChangedOutside: {
            const int64_t now = clock->now().count();
            // Inside one of this thread's sequences (a reconnection in the middle of a
            // setter) the record is ahead of the chip by the driver's own pending write.
            if (reset_watch.restore_pending.load() ||
                sequence_owner.load() == std::this_thread::get_id()) {
                break;  // put back at once, quietly
            }
            if (now < reset_watch.outside_next_restore_ns) {
                return found;
            }
            const bool streak = reset_watch.outside_backoff_ns != 0 &&
                                now - reset_watch.outside_next_restore_ns <
                                    nanoseconds(OUTSIDE_LONGEST_BACKOFF).count();
            if (!streak) {
                reset_watch.outside_backoff_ns = nanoseconds(OUTSIDE_FIRST_BACKOFF).count();
                log(LogLevel::Warning,
                    "BNO055 configuration changed outside the driver; restoring the recorded "
                    "configuration");
            } else {
                reset_watch.outside_backoff_ns =
                    std::min(2 * reset_watch.outside_backoff_ns,
                             static_cast<int64_t>(nanoseconds(OUTSIDE_LONGEST_BACKOFF).count()));
            }
            reset_watch.outside_next_restore_ns = now + reset_watch.outside_backoff_ns;
            reset_watch.restore_pending.store(true);
            break;
        }
    }
    if (restoreRecordLocked(recorded, found)) {
        reset_watch.restore_pending.store(false);
    }
    return found;
}

}  // namespace tarvik
