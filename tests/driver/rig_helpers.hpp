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

// A recorded configuration as the driver writes it to the chip.
struct Record {
    uint8_t remap = datasheet::AXIS_MAP_P1;
    uint8_t sign = datasheet::AXIS_SIGN_P1;
    bool crystal = false;
    std::optional<tarvik::OffsetBlock> offsets;
    uint8_t mode = datasheet::MODE_NDOF;
};

// The writes that put `record` on a chip that has just booted, with the chip's waits, in the
// one order start-up and every restore share. A restore (reconnection, or a reset the read
// path noticed) enters CONFIGMODE on its own and gives the mode 30 ms; start-up's switch
// waits 7 ms (19 ms into CONFIGMODE) and another 20 ms, then reads units and mode back.
inline std::vector<std::string> recordWrites(const Record& record, bool restore) {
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
    if (restore) {
        lines = concat(lines, {wr(OPR_MODE, CONFIGMODE), sleepMs(25)});
    }
    lines = concat(lines, {wr(AXIS_MAP_CONFIG, record.remap), sleepMs(10),
                           wr(AXIS_MAP_SIGN, record.sign), sleepMs(10)});
    if (record.offsets) {
        lines.push_back(blockWriteLine(ACC_OFFSET_X_LSB, record.offsets->data(), OFFSET_BLOCK_LEN));
        lines.push_back(sleepMs(10));
    }
    if (record.mode == MODE_AMG) {
        lines =
            concat(lines, {wr(PAGE_ID, PAGE_1), sleepMs(5), wr(ACC_CONFIG, ACC_4G_1000HZ_NORMAL),
                           sleepMs(5), wr(GYR_CONFIG_0, GYR_2000DPS_523HZ), sleepMs(5),
                           wr(GYR_CONFIG_1, GYR_NORMAL_POWER), sleepMs(5), wr(PAGE_ID, PAGE_0),
                           sleepMs(10)});
    }
    lines.push_back(wr(OPR_MODE, record.mode));
    if (restore) {
        lines.push_back(sleepMs(30));
    } else {
        lines = concat(lines, {sleepMs(record.mode == CONFIGMODE ? 19 : 7), sleepMs(20),
                               rdBlock(UNIT_SEL, 3)});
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
