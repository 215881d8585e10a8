// SPDX-License-Identifier: MIT
// The recorded configuration on the chip: the one order in which start-up, reconnection and
// the recovery from a spontaneous reset write it, the identity polls that wait for a
// booting chip, and the check that the chip still holds what the handle recorded.
//
// begin() and every restore write the same registers, so a reconnection or a reset an hour
// later changes no value a reader sees: placement, clock source, units, offsets, the AMG
// sensor settings and the mode are all part of the record.
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"

namespace tarvik {

using namespace timing;

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct RegisterWrite {
    uint8_t reg;
    uint8_t value;
    milliseconds wait;
};

// Writes the record to a chip that has just booted (so it is in CONFIGMODE, on page 0),
// ending in the recorded mode. `writer` decides how each write is made and whether a
// failure ends the sequence; the order and the waits are the same for every caller.
template <typename Writer>
bool writeRecord(BNO055::Impl& impl, const RecordedConfig& recorded, Writer& writer) {
    const uint8_t clock_source =
        recorded.ext_crystal ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE;
    const RegisterWrite before_config[] = {
        {reg::PWR_MODE, reg::PWR_MODE_NORMAL, REGISTER_SETTLE},
        {reg::PAGE_ID, reg::PAGE_0, milliseconds{0}},
        {reg::SYS_TRIGGER, clock_source, REGISTER_SETTLE},
        {reg::UNIT_SEL, recorded.unit_selection, REGISTER_SETTLE},
    };
    const RegisterWrite in_config[] = {
        {reg::AXIS_MAP_CONFIG, recorded.axis_remap, REGISTER_SETTLE},
        {reg::AXIS_MAP_SIGN, recorded.axis_sign, REGISTER_SETTLE},
    };
    const auto run = [&](const auto& steps) {
        for (const RegisterWrite& step : steps) {
            if (!writer.write8(step.reg, step.value)) {
                return false;
            }
            if (step.wait.count() > 0) {
                impl.sleepFor(step.wait);
            }
        }
        return true;
    };
    if (!run(before_config)) {
        return false;
    }
    if (!run(in_config)) {
        return false;
    }
    if (recorded.saved_offsets_valid) {
        if (!writer.writeOffsets(recorded.saved_offsets)) {
            return false;
        }
        impl.sleepFor(REGISTER_SETTLE);
    }
    if (recorded.amg_sensor_settings && !writer.sensorSettings()) {
        return false;
    }
    if (recorded.interrupts_configured && !writer.interruptSettings(recorded.interrupts)) {
        return false;
    }
    return writer.enterMode();
}

// Start-up: robust writes with their retries and recovery; begin() reads the result back.
struct RobustWriter {
    BNO055::Impl& impl;
    uint8_t mode;

    bool write8(uint8_t reg, uint8_t value) {
        impl.write8(reg, value, REGISTER_WRITE_RETRIES);
        return true;
    }
    bool writeOffsets(const OffsetBlock& block) {
        impl.writeLen(reg::ACC_OFFSET_X_LSB, block.data(), static_cast<uint8_t>(block.size()));
        return true;
    }
    bool sensorSettings() {
        std::lock_guard<std::mutex> lock(impl.bus_mutex);
        impl.writeSensorSettingsLocked();
        return true;
    }
    bool interruptSettings(const InterruptConfig& settings) {
        std::lock_guard<std::mutex> lock(impl.bus_mutex);
        impl.writeInterruptSettingsLocked(settings);
        return true;
    }
    bool enterMode() {
        modes::switchTo(impl, mode);
        return true;
    }
};

// One read of CHIP_ID. A chip left on page 1 (its last user stopped in the middle of a
// page-1 access) answers CHIP_ID's address with a page-1 register, and would never be
// found; PAGE_ID reads the same on both pages, so a chip that reports page 1 there is sent
// back to page 0 and asked again. Another device at the address keeps its registers.
bool readChipIdentity(BNO055::Impl& impl, uint8_t& id) {
    if (!impl.attemptRead8(reg::CHIP_ID, id)) {
        return false;
    }
    uint8_t page = reg::PAGE_0;
    if (id != reg::CHIP_ID_BNO055 && impl.attemptRead8(reg::PAGE_ID, page) && page == reg::PAGE_1 &&
        impl.attemptWrite8(reg::PAGE_ID, reg::PAGE_0)) {
        return impl.attemptRead8(reg::CHIP_ID, id);
    }
    return true;
}

}  // namespace

IdentityPoll BNO055::Impl::pollChipIdentity(milliseconds budget, bool lock_each) {
    IdentityPoll poll;
    const nanoseconds start = clock->now();
    while (true) {
        uint8_t id = 0;
        bool read = false;
        if (lock_each) {
            std::lock_guard<std::mutex> lock(bus_mutex);
            read = open_i2c() && readChipIdentity(*this, id);
        } else {
            read = readChipIdentity(*this, id);
        }
        if (read) {
            poll.answered = true;
            poll.last_id = id;
            if (id == reg::CHIP_ID_BNO055) {
                poll.found = true;
                return poll;
            }
        }
        sleepFor(IDENTITY_POLL_PAUSE);
        if (clock->now() - start >= budget) {
            return poll;
        }
    }
}

bool BNO055::Impl::writeSensorSettingsLocked() {
    const RegisterWrite page1_writes[] = {
        {reg::PAGE_ID, reg::PAGE_1, PAGE1_SETTLE},
        {reg::ACC_CONFIG, reg::ACC_CONFIG_4G_1000HZ_NORMAL, PAGE1_SETTLE},
        {reg::GYR_CONFIG_0, reg::GYR_CONFIG_0_2000DPS_523HZ, PAGE1_SETTLE},
        {reg::GYR_CONFIG_1, reg::GYR_CONFIG_1_NORMAL, PAGE1_SETTLE},
    };
    bool written = true;
    for (const RegisterWrite& step : page1_writes) {
        if (!writeLocked(step.reg, &step.value, 1)) {
            written = false;
            break;
        }
        sleepFor(step.wait);
    }
    // Page 0 again whatever happened: every other register access assumes it.
    const uint8_t page0 = reg::PAGE_0;
    const bool back_on_page0 = writeLocked(reg::PAGE_ID, &page0, 1);
    sleepFor(REGISTER_SETTLE);
    return written && back_on_page0;
}

bool BNO055::Impl::runsInModeWithUnits(uint8_t mode, uint8_t units, std::string_view sequence) {
    std::array<uint8_t, reg::CHIP_STATE_LEN> state{};
    const bool read = readLen(reg::CHIP_STATE_FIRST, state.data(),
                              static_cast<uint8_t>(state.size()), BLOCK_READ_RETRIES);
    const uint8_t held_units = state[reg::UNIT_SEL - reg::CHIP_STATE_FIRST];
    const uint8_t running = state[reg::OPR_MODE - reg::CHIP_STATE_FIRST] & reg::OPR_MODE_MASK;
    if (read && running == mode && held_units == units) {
        return true;
    }
    std::string text = "BNO055 ";
    text += sequence;
    if (!read) {
        text += " failed: OPR_MODE could not be read back";
    } else {
        char detail[96];
        std::snprintf(detail, sizeof detail,
                      " failed: requested mode 0x%02X, OPR_MODE reads 0x%02X, UNIT_SEL 0x%02X",
                      static_cast<unsigned>(mode), static_cast<unsigned>(running),
                      static_cast<unsigned>(held_units));
        text += detail;
    }
    log(LogLevel::Error, text);
    return false;
}

void BNO055::Impl::applyConfiguration(const RecordedConfig& recorded, uint8_t mode) {
    RobustWriter writer{*this, mode};
    writeRecord(*this, recorded, writer);
}

}  // namespace tarvik
