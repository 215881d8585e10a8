// SPDX-License-Identifier: MIT
// Calibration status and the 22-byte offset block: the mode switch around every offset
// access, the waits, the conversion to and from Offsets, and the copy kept for restores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::CalibrationStatus;
using tarvik::OffsetBlock;
using tarvik::Offsets;
using tarvik::OpMode;
using tarvik_test::failed;
using tarvik_test::joinLines;
using tarvik_test::makeStartedRig;
using tarvik_test::peekOffsets;
using tarvik_test::pokeOffsets;
using tarvik_test::rdBlock;
using tarvik_test::SimRig;
using tarvik_test::sleepMs;
using tarvik_test::TransportCall;
using tarvik_test::wr;
using namespace tarvik_test::datasheet;

// Eleven little-endian fields: -24, 0x1234, -2, then 3..10 and the radii 1000 and -1000.
const OffsetBlock kBlock = {0xE8, 0xFF, 0x34, 0x12, 0xFE, 0xFF, 0x03, 0x00, 0x04, 0x00, 0x05,
                            0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0xE8, 0x03, 0x18, 0xFC};
// The same record as kBlock, decoded: bytes 2k and 2k+1 form field k, low byte first. The last
// pair 0x18, 0xFC gives 0xFC18, which is -1000 as a signed 16-bit value. Change both constants
// together, since tests compare one against the other in both directions.
const Offsets kOffsets = {-24, 0x1234, -2, 3, 4, 5, 6, 7, 8, 1000, -1000};

// Compares through member pointers so that a mismatch reports its field index k, which also
// locates the bytes at 2k and 2k+1 in the block. The checks are non-fatal, so one run shows every
// field that differs.
void expectOffsets(const Offsets& actual, const Offsets& expected) {
    const int16_t Offsets::*fields[] = {
        &Offsets::accel_offset_x, &Offsets::accel_offset_y, &Offsets::accel_offset_z,
        &Offsets::mag_offset_x,   &Offsets::mag_offset_y,   &Offsets::mag_offset_z,
        &Offsets::gyro_offset_x,  &Offsets::gyro_offset_y,  &Offsets::gyro_offset_z,
        &Offsets::accel_radius,   &Offsets::mag_radius,
    };
    // The bound is a literal and has to match the number of entries in the table above.
    for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(actual.*fields[k], expected.*fields[k]) << "field " << k;
    }
}

// Expected trace line for the whole block going out as one burst from the first offset register.
std::string blockWrite(const OffsetBlock& block) {
    return tarvik_test::blockWriteLine(ACC_OFFSET_X_LSB, block.data(), OFFSET_BLOCK_LEN);
}

struct StatusCase {
    uint8_t calib_stat;  // the register byte: sys 7-6, gyro 5-4, accel 3-2, mag 1-0
    CalibrationStatus levels;
    bool fully_calibrated;
};

TEST(CalibrationStatusReadTest, LevelsComeFromTheFourBitPairsOfCalibStat) {
    // 0xE4 is 11 10 01 00 in binary, so the levels read 3, 2, 1, 0, and 0x1B is the reverse; four
    // different levels expose swapped fields. 0xC0 and 0x3F show that neither sys alone nor the
    // other three without sys count as fully calibrated.
    const StatusCase cases[] = {
        {0xFF, {3, 3, 3, 3}, true},  {0xC0, {3, 0, 0, 0}, false}, {0x3F, {0, 3, 3, 3}, false},
        {0xE4, {3, 2, 1, 0}, false}, {0x1B, {0, 1, 2, 3}, false},
    };
    SimRig rig = makeStartedRig(OpMode::NDOF);
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "CALIB_STAT 0x" << std::hex << int(c.calib_stat));
        rig.chip->setCalibrationLevels(c.levels.sys, c.levels.gyro, c.levels.accel, c.levels.mag);
        // Checks the test double first, so a wrong encoding there stops the test instead of
        // looking like a decoding error in the driver.
        ASSERT_EQ(rig.chip->peek(0, CALIB_STAT), c.calib_stat) << "the virtual chip's encoding";

        const CalibrationStatus status = rig.device.getCalibrationStatus();

        EXPECT_EQ(status.sys, c.levels.sys);
        EXPECT_EQ(status.gyro, c.levels.gyro);
        EXPECT_EQ(status.accel, c.levels.accel);
        EXPECT_EQ(status.mag, c.levels.mag);
        EXPECT_EQ(status.isFullyCalibrated(), c.fully_calibrated);
    }
    // One plain register read per case, with no mode switch or wait around it. The 5 follows the
    // number of cases.
    EXPECT_EQ(rig.trace->lines(), std::vector<std::string>(5, tarvik_test::rd(CALIB_STAT)));
}

TEST(CalibrationStatusReadTest, FailedReadThrows) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // A chip that stops answering must surface as an exception, because the returned levels have
    // no value reserved for failure.
    rig.chip->setSilent(true);
    try {
        rig.device.getCalibrationStatus();
        ADD_FAILURE() << "no exception";
    } catch (const tarvik::IMUError& error) {
        EXPECT_STREQ(error.what(), "Failed to get calibration status");
    }
}

struct ModeWaitCase {
    OpMode mode;
    // Wait after the last mode write: 7 ms when returning to NDOF, 19 ms when the mode written is
    // Config.
    double final_wait_ms;
};

class OffsetReadModeTest : public ::testing::TestWithParam<ModeWaitCase> {};

// Runs for a fusion mode and for Config itself. In the Config case the driver still writes the
// mode and waits both before and after the block, so the switch is not skipped when the chip is
// already there.
TEST_P(OffsetReadModeTest, ReadsTheBlockInConfigModeAndReturnsToTheRecordedMode) {
    SimRig rig = makeStartedRig(GetParam().mode);
    const uint8_t mode = static_cast<uint8_t>(GetParam().mode);
    pokeOffsets(*rig.chip, kBlock);
    OffsetBlock block{};

    EXPECT_TRUE(rig.device.getSensorOffsets(block));

    EXPECT_EQ(block, kBlock);
    // Before the chip leaves its mode and after the block, the configuration registers show
    // that the chip still holds the record.
    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines({tarvik_test::stateRead(), wr(OPR_MODE, CONFIGMODE), sleepMs(19),
                         sleepMs(25), rdBlock(ACC_OFFSET_X_LSB, 22), tarvik_test::stateRead(),
                         wr(OPR_MODE, mode), sleepMs(GetParam().final_wait_ms)}));
    EXPECT_EQ(rig.impl().config.current_mode, mode);
    // A successful read also refreshes the driver's saved copy, not just the caller's buffer.
    EXPECT_TRUE(rig.impl().config.saved_offsets_valid);
    EXPECT_EQ(rig.impl().config.saved_offsets, kBlock);
}

INSTANTIATE_TEST_SUITE_P(FromFusionAndFromConfig, OffsetReadModeTest,
                         ::testing::Values(ModeWaitCase{OpMode::NDOF, 7},
                                           ModeWaitCase{OpMode::Config, 19}));

TEST(OffsetReadTest, StructuredFormReadsEachFieldLittleEndian) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    pokeOffsets(*rig.chip, kBlock);
    Offsets offsets;

    EXPECT_TRUE(rig.device.getSensorOffsets(offsets));

    expectOffsets(offsets, kOffsets);
}

TEST(OffsetReadTest, ChipWhoseStateCannotBeReadIsNotTakenOutOfItsMode) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Fails every multi-byte read, so the state check ahead of the mode switch can't succeed.
    rig.faults->set(
        [](const TransportCall& call) { return call.kind == TransportCall::Kind::ReadLen; });
    // Filled beforehand so that any write to the output on failure would show.
    Offsets offsets = kOffsets;

    EXPECT_FALSE(rig.device.getSensorOffsets(offsets));

    expectOffsets(offsets, kOffsets);
    EXPECT_FALSE(rig.impl().config.saved_offsets_valid);
    // Three failed attempts and nothing else: no mode write and no wait, which is why the chip is
    // still in NDOF below.
    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines({failed(tarvik_test::stateRead()), failed(tarvik_test::stateRead()),
                         failed(tarvik_test::stateRead())}));
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
}

TEST(OffsetReadTest, FailedBlockReadStillRestoresTheModeAndKeepsEverythingElse) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Fails only the read that starts at the offset block. The state check passes, so the driver
    // has already entered CONFIGMODE when the failure comes and must find its way back.
    rig.faults->set([](const TransportCall& call) {
        return call.kind == TransportCall::Kind::ReadLen && call.reg == ACC_OFFSET_X_LSB;
    });
    Offsets offsets = kOffsets;

    EXPECT_FALSE(rig.device.getSensorOffsets(offsets));

    expectOffsets(offsets, kOffsets);
    EXPECT_FALSE(rig.impl().config.saved_offsets_valid);
    const std::vector<std::string> lines = rig.trace->lines();
    // Guards the iterator arithmetic below, which needs at least two lines.
    ASSERT_GE(lines.size(), 2u);
    // Only the tail is compared, leaving the number of block read attempts open while still
    // requiring the mode restore to come last.
    EXPECT_EQ(joinLines({lines.end() - 2, lines.end()}),
              joinLines({wr(OPR_MODE, MODE_NDOF), sleepMs(7)}));
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
}

TEST(OffsetWriteTest, WritesTheBlockInConfigModeAndReturnsToTheRecordedMode) {
    SimRig rig = makeStartedRig(OpMode::NDOF);

    rig.device.setSensorOffsets(kBlock);

    // Unlike a read, a write has no state check before or after it; the mode switch and waits are
    // the same.
    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines({wr(OPR_MODE, CONFIGMODE), sleepMs(19), sleepMs(25), blockWrite(kBlock),
                         wr(OPR_MODE, MODE_NDOF), sleepMs(7)}));
    EXPECT_EQ(peekOffsets(*rig.chip), kBlock);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_TRUE(rig.impl().config.saved_offsets_valid);
    EXPECT_EQ(rig.impl().config.saved_offsets, kBlock);
}

TEST(OffsetWriteTest, StructuredFormWritesEachFieldLowByteFirst) {
    SimRig rig = makeStartedRig(OpMode::Config);

    rig.device.setSensorOffsets(kOffsets);

    EXPECT_EQ(peekOffsets(*rig.chip), kBlock);
    // Starting from Config, the closing wait is 19 ms rather than the 7 ms seen with NDOF.
    EXPECT_EQ(rig.trace->lines().back(), sleepMs(19));  // back to Config
}

TEST(OffsetWriteTest, BlockIsKeptForRestoreEvenWhenTheChipNeverTakesIt) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Fails single-byte and block writes alike, so neither the mode switch nor the offsets reach
    // the chip, while reads keep working.
    rig.faults->set([](const TransportCall& call) {
        return call.kind == TransportCall::Kind::Write8 ||
               call.kind == TransportCall::Kind::WriteLen;
    });

    rig.device.setSensorOffsets(kBlock);

    // The saved copy doesn't depend on the outcome of the write. The failure shows up in the
    // diagnostics counter instead.
    EXPECT_TRUE(rig.impl().config.saved_offsets_valid);
    EXPECT_EQ(rig.impl().config.saved_offsets, kBlock);
    EXPECT_GT(rig.device.getDiagnostics().write_failures, 0u);
}

TEST(OffsetRoundTripTest, StructuredFormsConvertBothWays) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    Offsets written;
    // Sets the first and last fields, which land at the two ends of the block: -2 is 0xFFFE,
    // stored as 0xFE, 0xFF in bytes 0 and 1, and 0x1234 becomes 0x34, 0x12 in bytes 20 and 21.
    written.accel_offset_x = -2;
    written.mag_radius = 0x1234;
    rig.device.setSensorOffsets(written);
    // Looks at the raw bytes between the two conversions, because a byte order reversed in both
    // directions would cancel out and pass the round trip.
    const OffsetBlock on_chip = peekOffsets(*rig.chip);
    EXPECT_EQ(on_chip[0], 0xFE);
    EXPECT_EQ(on_chip[1], 0xFF);
    EXPECT_EQ(on_chip[20], 0x34);
    EXPECT_EQ(on_chip[21], 0x12);

    Offsets read_back;
    ASSERT_TRUE(rig.device.getSensorOffsets(read_back));
    expectOffsets(read_back, written);
}

}  // namespace
