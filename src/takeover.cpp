// SPDX-License-Identifier: MIT
// Starting a chip without a reset: a chip that was just powered on, or that someone left in
// CONFIGMODE after restoring a calibration profile, holds offsets, a placement and a clock
// source that a software reset would erase. takeOver keeps all of them and writes only
// what the driver's readings depend on: the unit selection and the operating mode.
#include <array>
#include <chrono>
#include <mutex>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"
#include "sequence_lock.hpp"

namespace tarvik {

using namespace timing;

namespace {

// The fusion algorithm needs a moment after entering its mode before its outputs settle.
constexpr std::chrono::milliseconds FUSION_SETTLE{20};

// The offset block as the chip holds it (CONFIGMODE, bus lock not held), recorded so that
// a reconnection after a spontaneous reset writes the same profile back.
void recordOffsetsInConfigMode(BNO055::Impl& impl) {
    OffsetBlock block{};
    if (!impl.readLen(reg::ACC_OFFSET_X_LSB, block.data(), static_cast<uint8_t>(block.size()),
                      BLOCK_READ_RETRIES)) {
        impl.log(LogLevel::Warning,
                 "BNO055 take-over: the offset block could not be read; a reconnection will "
                 "not restore it");
        return;
    }
    std::lock_guard<std::mutex> lock(impl.state_mutex);
    impl.config.saved_offsets = block;
    impl.config.saved_offsets_valid = true;
}

}  // namespace

bool BNO055::takeOver(OpMode mode) {
    SequenceLock sequence(*impl);
    if (!attach()) {
        return false;
    }
    const auto requested = static_cast<uint8_t>(mode);
    std::array<uint8_t, 1> units{};
    if (!impl->readLen(reg::UNIT_SEL, units.data(), 1, REGISTER_READ_RETRIES)) {
        impl->log(LogLevel::Error, "BNO055 take-over failed: UNIT_SEL could not be read");
        return false;
    }
    const bool driver_units = units[0] == reg::UNIT_SEL_SI_DPS_DEG_CELSIUS;
    const uint8_t running = impl->currentMode();
    if (driver_units && running == requested) {
        impl->armResetWatch();
        return true;
    }

    // UNIT_SEL and the AMG sensor settings take writes only in CONFIGMODE.
    if (running != CONFIG_MODE) {
        modes::switchTo(*impl, CONFIG_MODE);
    }
    {
        std::lock_guard<std::mutex> lock(impl->state_mutex);
        impl->config.unit_selection = reg::UNIT_SEL_SI_DPS_DEG_CELSIUS;
        impl->config.amg_sensor_settings = mode == OpMode::AMG;
    }
    // Written even when it reads right: the datasheet gives two power-on values for it.
    impl->write8(reg::UNIT_SEL, reg::UNIT_SEL_SI_DPS_DEG_CELSIUS, REGISTER_WRITE_RETRIES);
    impl->sleepFor(REGISTER_SETTLE);
    recordOffsetsInConfigMode(*impl);
    if (mode == OpMode::AMG) {
        std::lock_guard<std::mutex> lock(impl->bus_mutex);
        impl->writeSensorSettingsLocked();
    }
    modes::switchTo(*impl, requested);
    if (requested != CONFIG_MODE) {
        impl->sleepFor(FUSION_SETTLE);
    }
    if (!impl->runsInModeWithUnits(requested, reg::UNIT_SEL_SI_DPS_DEG_CELSIUS, "take-over")) {
        return false;
    }
    impl->armResetWatch();
    return true;
}

}  // namespace tarvik
