// SPDX-License-Identifier: MIT
// The chip's registers and what reading and writing them does: two pages, the power-on
// values, operating-mode switching with its switching times, the configuration registers
// that only CONFIGMODE accepts, the computed outputs and the calibration status.
// Not thread-safe: VirtualChip serialises every call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "calibration_climb.hpp"
#include "chip_registers.hpp"
#include "motion_model.hpp"
#include "output_encoder.hpp"
#include "sensor_errors.hpp"
#include "sensor_offsets.hpp"

namespace bno055sim {

class RegisterModel {
  public:
    using Time = std::chrono::nanoseconds;

    // UNIT_SEL's power-on value is disputed by the datasheet itself (0x80 or 0x00), so it
    // is a choice of the model's user; so are the part's sensor errors.
    RegisterModel(const CalibrationLevels& start_levels, Time calibration_step,
                  uint8_t unit_sel_power_on, const SensorErrorOptions& sensor_errors);

    // Power-on at `now`: a reset with no boot time, and the moment the die starts warming.
    void powerOn(Time now, const CalibrationLevels& start_levels);

    // Registers back to their power-on values at `now`; the calibration climb starts at
    // `ready` (the end of the boot) from `start_levels`.
    void reset(Time now, Time ready, const CalibrationLevels& start_levels);

    uint8_t page() const { return page_; }

    // `n` consecutive registers of the current page from `reg` on.
    void readBlock(Time now, uint8_t reg, uint8_t* out, std::size_t n) const;
    // Writes byte after byte with auto-increment. Returns the index of the byte that
    // triggered a system reset (RST_SYS); the bytes after it are not applied.
    std::optional<std::size_t> writeBlock(Time now, uint8_t reg, const uint8_t* data,
                                          std::size_t n);

    uint8_t peek(Time now, uint8_t page, uint8_t reg) const;
    void poke(Time now, uint8_t page, uint8_t reg, uint8_t value);

    MotionModel& motion() { return motion_; }
    void freezeOutputs(uint8_t reg, const uint8_t* bytes, std::size_t n);
    // Every output register keeps the value it has at `now` until the next reset, as on
    // parts whose outputs stop updating while the chip still answers.
    void holdOutputs(Time now);
    // Ends both kinds of frozen outputs.
    void unfreezeOutputs();
    void setCalibration(const CalibrationLevels& levels, Time now, bool hold);

    uint8_t modeInEffect(Time now) const;
    // True once after a write of RST_INT (SYS_TRIGGER bit 6), which the chip's interrupt
    // engines act on.
    bool takeInterruptReset() { return std::exchange(interrupt_reset_, false); }

  private:
    // SYS_STATUS follows the mode in effect, unless a value was poked and is held.
    uint8_t systemStatus(Time now) const;
    bool acceptsConfiguration(Time now) const;
    uint8_t readRegister(Time now, uint8_t page, uint8_t reg,
                         std::optional<OutputBytes>& outputs) const;
    // Returns true when the byte triggered a system reset.
    bool writeRegister(Time now, uint8_t reg, uint8_t value);
    void switchMode(Time now, uint8_t mode);
    OutputBytes computeOutputs(Time now) const;
    // What the sensors and the fusion deliver for the sample taken at `instant`.
    PhysicalSample measuredAt(Time instant) const;
    // Which sensors' offsets the chip has learned by `now`: a sensor learns while a fusion
    // mode that runs it is in effect and its calibration level is 3 (sensor_offsets.hpp).
    LearnedSensors learnedAt(Time now) const;
    // Keeps what was learned up to `now`, before the mode or the levels change.
    void keepLearned(Time now) { learned_ = learnedAt(now); }

    uint8_t unit_sel_power_on_;
    std::array<std::array<uint8_t, chipmap::kAddressSpace>, chipmap::kPageCount> regs_{};
    uint8_t page_ = 0;
    // OPR_MODE holds the requested mode at once; the previous one stays in effect until
    // the switch is done.
    uint8_t mode_before_switch_ = 0;
    Time switch_done_{};
    MotionModel motion_;
    std::array<std::optional<uint8_t>, chipmap::page0::OUTPUT_SIZE> frozen_{};
    std::optional<OutputBytes> held_outputs_;
    CalibrationClimb calibration_;
    SensorErrors sensor_errors_;
    // The offset block 0x55..0x6A, which the chip also fills with what it learned.
    OffsetRegisters offsets_;
    LearnedSensors learned_;  // since the last reset, up to the last change of mode or levels
    Time power_on_{};
    std::optional<uint8_t> held_system_status_;
    bool interrupt_reset_ = false;
};

}  // namespace bno055sim
