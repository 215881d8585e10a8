// Small helpers shared by the driver suites: the injected bus faults they use most, the
// chip's offset block as a whole, and the handle's failure counters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "bno055sim/virtual_chip.hpp"
#include "datasheet.hpp"
#include "sim_rig.hpp"

namespace tarvik_test {

inline const bno055sim::Fault kReadNak{bno055sim::BusResult::Nak, 0x07,
                                       bno055sim::Fault::Applies::Reads};
inline const bno055sim::Fault kWriteNak{bno055sim::BusResult::Nak, 0x07,
                                        bno055sim::Fault::Applies::Writes};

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
