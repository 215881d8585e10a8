// SPDX-License-Identifier: MIT
// CALIB_STAT: levels climbing with time, held levels, and the start over after a reset.
#include "chip_fixture.hpp"

namespace simtest {
namespace {

using CalibrationTest = ChipTest;

TEST_F(CalibrationTest, LevelsClimbOneStepPerSecondToFull) {
    // sys bits 7-6, gyro 5-4, accel 3-2, mag 1-0: all at 1 is 0x55, all at 3 is 0xFF.
    const uint8_t expected[] = {0x00, 0x55, 0xAA, 0xFF, 0xFF};
    // Each pass reads before it advances, so the first value is the chip at its start and the
    // fifth shows that the levels stop at 3.
    for (uint8_t value : expected) {
        EXPECT_EQ(read8(kCalibStat), value);
        clock.advance(1s);
    }
}

TEST_F(CalibrationTest, CalibratedChipStartsFullAndStaysFullAfterAReset) {
    bno055sim::ChipOptions options;
    options.calibrated = true;
    makeChip(options);
    EXPECT_EQ(read8(kCalibStat), 0xFF);
    chip->resetNow();
    // A booting chip answers nothing and read8 expects Ok, so the boot has to pass before the next
    // read.
    clock.advance(400ms);
    EXPECT_EQ(read8(kCalibStat), 0xFF);
}

TEST_F(CalibrationTest, HeldLevelsStayAndReleasedLevelsClimbFromThere) {
    chip->setCalibrationLevels(3, 0, 2, 1);
    // 3, 0, 2, 1 pack to 0xC0 + 0x00 + 0x08 + 0x01 = 0xC9.
    EXPECT_EQ(read8(kCalibStat), 0xC9);
    clock.advance(10s);
    EXPECT_EQ(read8(kCalibStat), 0xC9) << "held";
    // The last argument false releases the levels, which then climb from the values given here;
    // mag is already at 3 and stays there.
    chip->setCalibrationLevels(0, 1, 2, 3, false);
    EXPECT_EQ(read8(kCalibStat), 0x1B);
    clock.advance(1s);
    EXPECT_EQ(read8(kCalibStat), 0x6F) << "(1, 2, 3, 3)";
    EXPECT_THROW(chip->setCalibrationLevels(4, 0, 0, 0), std::invalid_argument);
}

TEST_F(CalibrationTest, ResetStartsOverFromZeroAfterTheBoot) {
    chip->setCalibrationLevels(3, 3, 3, 3);
    uint8_t rst = 0x20;
    ASSERT_EQ(chip->write(kSysTrigger, &rst, 1).result, BusResult::Ok);
    // The reset also ends the hold: one second after this read, all four levels have climbed to 1.
    clock.advance(400ms);
    EXPECT_EQ(read8(kCalibStat), 0x00);
    clock.advance(1s);
    EXPECT_EQ(read8(kCalibStat), 0x55);
}

TEST_F(CalibrationTest, StepLengthIsAnOption) {
    bno055sim::ChipOptions options;
    options.calibration_step = 100ms;
    makeChip(options);
    // 250 ms holds two whole steps of 100 ms, and the half step does not count: level 2 everywhere
    // is 0xAA.
    clock.advance(250ms);
    EXPECT_EQ(read8(kCalibStat), 0xAA);
}

}  // namespace
}  // namespace simtest
