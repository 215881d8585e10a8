// SPDX-License-Identifier: MIT
// Small helpers shared by the driver suites: the injected bus faults they use most, the
// chip's offset block as a whole, and the handle's failure counters.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bno055sim/virtual_chip.hpp"
#include "datasheet.hpp"
#include "sim_rig.hpp"

namespace tarvik_test {

inline const bno055sim::Fault kReadNak{bno055sim::BusResult::Nak, 0x07,
                                       bno055sim::Fault::Applies::Reads};
inline const bno055sim::Fault kWriteNak{bno055sim::BusResult::Nak, 0x07,
                                        bno055sim::Fault::Applies::Writes};

// The in-process chip's boot time after a reset unless a test sets its own.
constexpr std::chrono::milliseconds kDefaultBoot = bno055sim::ChipOptions{}.boot_time;

// What the driver does right after it sent RST_SYS to a chip that boots in `boot`: a 20 ms
// hold-off, then identity polls 10 ms apart, refused while the chip boots, until it answers.
inline std::vector<std::string> bootPolls(std::chrono::milliseconds boot = kDefaultBoot) {
    std::vector<std::string> lines = {sleepMs(20)};
    for (auto at = std::chrono::milliseconds(20); at < boot; at += std::chrono::milliseconds(10)) {
        lines.push_back(failed(rd(datasheet::CHIP_ID)));
        lines.push_back(sleepMs(10));
    }
    lines.push_back(rd(datasheet::CHIP_ID));
    return lines;
}

inline std::vector<std::string> concat(std::vector<std::string> first,
                                       const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// AMG mode's page-1 sensor settings, written in CONFIGMODE, the chip left on page 0.
inline std::vector<std::string> amgSensorSettingWrites() {
    using namespace datasheet;
    return {wr(PAGE_ID, PAGE_1),
            sleepMs(5),
            wr(ACC_CONFIG, ACC_4G_1000HZ_NORMAL),
            sleepMs(5),
            wr(GYR_CONFIG_0, GYR_2000DPS_523HZ),
            sleepMs(5),
            wr(GYR_CONFIG_1, GYR_NORMAL_POWER),
            sleepMs(5),
            wr(PAGE_ID, PAGE_0),
            sleepMs(10)};
}

// A recorded configuration as the driver writes it to the chip.
struct Record {
    uint8_t remap = datasheet::AXIS_MAP_P1;
    uint8_t sign = datasheet::AXIS_SIGN_P1;
    bool crystal = false;
    std::optional<tarvik::OffsetBlock> offsets;
    uint8_t mode = datasheet::MODE_NDOF;
};

// The writes with which start-up puts `record` on the chip it has just reset, with the chip's
// waits; the switch into the mode waits 7 ms (19 ms into CONFIGMODE) and another 20 ms, then
// units and mode are read back.
inline std::vector<std::string> recordWrites(const Record& record) {
    using namespace datasheet;
    std::vector<std::string> lines = {
        wr(PWR_MODE, POWER_NORMAL),
        sleepMs(10),
        wr(PAGE_ID, PAGE_0),
        wr(SYS_TRIGGER, record.crystal ? CLK_SEL : INTERNAL_OSCILLATOR),
        sleepMs(10),
        wr(UNIT_SEL, UNITS_SI_DPS_DEGREES_CELSIUS),
        sleepMs(10),
    };
    lines = concat(lines, {wr(AXIS_MAP_CONFIG, record.remap), sleepMs(10),
                           wr(AXIS_MAP_SIGN, record.sign), sleepMs(10)});
    if (record.offsets) {
        lines.push_back(blockWriteLine(ACC_OFFSET_X_LSB, record.offsets->data(), OFFSET_BLOCK_LEN));
        lines.push_back(sleepMs(10));
    }
    if (record.mode == MODE_AMG) {
        lines = concat(lines, amgSensorSettingWrites());
    }
    lines = concat(lines, {wr(OPR_MODE, record.mode), sleepMs(record.mode == CONFIGMODE ? 19 : 7),
                           sleepMs(20), rdBlock(UNIT_SEL, 3)});
    return lines;
}

// The chip's power-on UNIT_SEL as the in-process chip models it (the datasheet gives 0x80
// in its register map and 0x00 in the register description).
constexpr uint8_t kPowerOnUnits = 0x80;

// UNIT_SEL..AXIS_MAP_SIGN: the one read with which the driver compares the chip with its record.
inline std::string stateRead() { return rdBlock(datasheet::UNIT_SEL, 8); }

// What putting `record` back does on a chip found at its power-on values (after a reset):
// the page and the configuration registers read, only the registers that differ written in
// CONFIGMODE, the offsets compared (and written and read back if they differ), everything
// read back, and only then the mode, read back too. No reset of the driver's own.
inline std::vector<std::string> restoreAfterReset(const Record& record,
                                                  uint8_t power_on_units = kPowerOnUnits) {
    using namespace datasheet;
    std::vector<std::string> lines = {rd(PAGE_ID), stateRead()};
    if (record.crystal) {
        lines = concat(lines, {wr(SYS_TRIGGER, CLK_SEL), sleepMs(10)});
    }
    if (power_on_units != UNITS_SI_DPS_DEGREES_CELSIUS) {
        lines = concat(lines, {wr(UNIT_SEL, UNITS_SI_DPS_DEGREES_CELSIUS), sleepMs(10)});
    }
    if (record.remap != AXIS_MAP_P1) {
        lines = concat(lines, {wr(AXIS_MAP_CONFIG, record.remap), sleepMs(10)});
    }
    if (record.sign != AXIS_SIGN_P1) {
        lines = concat(lines, {wr(AXIS_MAP_SIGN, record.sign), sleepMs(10)});
    }
    if (record.offsets) {
        lines.push_back(rdBlock(ACC_OFFSET_X_LSB, OFFSET_BLOCK_LEN));
        if (*record.offsets != tarvik::OffsetBlock{}) {
            lines = concat(
                lines, {blockWriteLine(ACC_OFFSET_X_LSB, record.offsets->data(), OFFSET_BLOCK_LEN),
                        sleepMs(10), rdBlock(ACC_OFFSET_X_LSB, OFFSET_BLOCK_LEN)});
        }
    }
    if (record.mode == MODE_AMG) {
        lines = concat(lines, amgSensorSettingWrites());
    }
    lines.push_back(stateRead());
    if (record.mode != CONFIGMODE) {
        lines = concat(lines, {wr(OPR_MODE, record.mode), sleepMs(30), stateRead()});
    }
    return lines;
}

inline void pokeOffsets(bno055sim::VirtualChip& chip, const tarvik::OffsetBlock& block) {
    for (int i = 0; i < datasheet::OFFSET_BLOCK_LEN; ++i) {
        chip.poke(0, static_cast<uint8_t>(datasheet::ACC_OFFSET_X_LSB + i), block[i]);
    }
}

inline tarvik::OffsetBlock peekOffsets(const bno055sim::VirtualChip& chip) {
    tarvik::OffsetBlock block{};
    for (int i = 0; i < datasheet::OFFSET_BLOCK_LEN; ++i) {
        block[i] = chip.peek(0, static_cast<uint8_t>(datasheet::ACC_OFFSET_X_LSB + i));
    }
    return block;
}

inline void expectCounters(const SimRig& rig, uint32_t write_failures, uint32_t read_failures,
                           uint32_t reconnect_attempts) {
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.write_failures, write_failures);
    EXPECT_EQ(diagnostics.read_failures, read_failures);
    EXPECT_EQ(diagnostics.reconnect_attempts, reconnect_attempts);
}

}  // namespace tarvik_test
