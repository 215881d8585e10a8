// SPDX-License-Identifier: MIT
// The motion interrupts as the driver configures them: the page-1 bytes the chip gets, the
// fields it refuses, the record that a reset, a reconnection and a spontaneous chip reset
// write back, and the acknowledgement after an edge (INT_STA read, RST_INT written with the
// clock source kept).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::InterruptConfig;
using tarvik::InterruptSource;
using tarvik::OpMode;
using tarvik_test::makeStartedRig;
using tarvik_test::SimRig;
using namespace tarvik_test::datasheet;
using namespace std::chrono_literals;

// Datasheet 4.4, page 1; INT_STA and RST_INT on page 0. Written out on purpose.
constexpr uint8_t INT_MSK = 0x0F;
constexpr uint8_t INT_STA = 0x37;
constexpr uint8_t RST_INT = 0x40;

uint8_t bits(InterruptSource source) { return static_cast<uint8_t>(source); }

InterruptConfig sampleConfig() {
    InterruptConfig config;
    config.enabled = bits(InterruptSource::AccelAnyMotion) | bits(InterruptSource::GyroHighRate);
    config.routed = bits(InterruptSource::AccelAnyMotion);
    config.accel_motion_axes = 0x05;  // x and z
    config.accel_high_g_axes = 0x02;  // y
    config.accel_any_motion_threshold = 0x21;
    config.accel_any_motion_duration = 0x01;
    config.accel_high_g_threshold = 0x99;
    config.accel_high_g_duration = 0x22;
    config.accel_no_motion_threshold = 0x07;
    config.accel_no_motion_duration = 0x2A;
    config.accel_slow_motion = true;
    config.gyro_any_motion_axes = 0x03;
    config.gyro_high_rate_axes = 0x04;
    config.gyro_any_motion_threshold = 0x11;
    config.gyro_any_motion_samples = 0x01;
    config.gyro_any_motion_awake = 0x03;
    config.gyro_high_rate_threshold = {0x03, 0x1F, 0x00};
    config.gyro_high_rate_hysteresis = {0x01, 0x00, 0x03};
    config.gyro_high_rate_duration = {0x10, 0x20, 0xFF};
    return config;
}

// sampleConfig() as the chip's registers INT_MSK (0x0F) .. GYR_AM_SET (0x1F) hold it,
// encoded by hand from the datasheet's bit fields.
const std::vector<uint8_t> kSampleRegisters = {
    0x40,  // INT_MSK: ACC_AM
    0x48,  // INT_EN: ACC_AM, GYR_HIGH_RATE
    0x21,  // ACC_AM_THRES
    0x55,  // ACC_INT_Settings: HG y (bit 6), AM/NM x z (bits 2, 4), AM duration 1
    0x22,  // ACC_HG_DURATION
    0x99,  // ACC_HG_THRES
    0x07,  // ACC_NM_THRES
    0x54,  // ACC_NM_SET: duration 42 in bits 6-1, bit 0 clear: slow motion
    0x23,  // GYR_INT_SETTING: HR z (bit 5), AM x y
    0x23,  // GYR_HR_X_SET: hysteresis 1 (bits 6-5), threshold 3
    0x10,  // GYR_DUR_X
    0x1F,  // GYR_HR_Y_SET
    0x20,  // GYR_DUR_Y
    0x60,  // GYR_HR_Z_SET: hysteresis 3, threshold 0
    0xFF,  // GYR_DUR_Z
    0x11,  // GYR_AM_THRES
    0x0D,  // GYR_AM_SET: awake 3 (bits 3-2), samples 1
};

std::vector<uint8_t> interruptRegisters(const SimRig& rig) {
    std::vector<uint8_t> registers;
    for (std::size_t i = 0; i < kSampleRegisters.size(); ++i) {
        registers.push_back(rig.chip->peek(1, static_cast<uint8_t>(INT_MSK + i)));
    }
    return registers;
}

TEST(InterruptConfigTest, WritesThePageOneRegistersAndReturnsToTheMode) {
    SimRig rig = makeStartedRig(OpMode::NDOF);

    EXPECT_TRUE(rig.device.configureInterrupts(sampleConfig()));

    EXPECT_EQ(interruptRegisters(rig), kSampleRegisters);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
    EXPECT_EQ(rig.device.getInterruptConfig().accel_high_g_threshold, 0x99);
    tarvik_test::expectCounters(rig, 0, 0, 0);
}

TEST(InterruptConfigTest, RefusesValuesOutsideTheirFieldsAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(InterruptConfig&)> spoil;
    };
    const Case cases[] = {
        {"a bit of INT_EN that is no source", [](InterruptConfig& c) { c.enabled = 0x01; }},
        {"a bit of INT_MSK that is no source", [](InterruptConfig& c) { c.routed = 0x10; }},
        {"axes above z", [](InterruptConfig& c) { c.accel_motion_axes = 0x08; }},
        {"high-g axes above z", [](InterruptConfig& c) { c.accel_high_g_axes = 0x0F; }},
        {"any-motion duration", [](InterruptConfig& c) { c.accel_any_motion_duration = 4; }},
        {"no-motion duration", [](InterruptConfig& c) { c.accel_no_motion_duration = 64; }},
        {"gyro axes", [](InterruptConfig& c) { c.gyro_high_rate_axes = 0x10; }},
        {"gyro samples", [](InterruptConfig& c) { c.gyro_any_motion_samples = 4; }},
        {"gyro awake", [](InterruptConfig& c) { c.gyro_any_motion_awake = 4; }},
        {"high-rate threshold", [](InterruptConfig& c) { c.gyro_high_rate_threshold[2] = 32; }},
        {"hysteresis", [](InterruptConfig& c) { c.gyro_high_rate_hysteresis[1] = 4; }},
    };
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const std::vector<uint8_t> before = interruptRegisters(rig);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InterruptConfig config = sampleConfig();
        c.spoil(config);
        EXPECT_THROW(rig.device.configureInterrupts(config), std::invalid_argument);
        EXPECT_FALSE(rig.impl().config.interrupts_configured);
    }
    EXPECT_EQ(interruptRegisters(rig), before);
    EXPECT_TRUE(rig.trace->lines().empty()) << "nothing reached the chip";
}

// Each way the chip can lose its registers must end with the interrupts back on it; a
// reconnection after failed reads does not reset the chip, so they simply stay.
TEST(InterruptConfigTest, AResetAReconnectionAndASpontaneousResetRestoreThem) {
    struct Case {
        const char* name;
        bool chip_resets;
        std::function<void(SimRig&)> lose;
    };
    const Case cases[] = {
        {"reset()", true, [](SimRig& rig) { EXPECT_TRUE(rig.device.reset()); }},
        {"begin() in another mode", true,
         [](SimRig& rig) { EXPECT_TRUE(rig.device.begin(OpMode::IMUPlus)); }},
        {"reconnection after failed reads", false,
         [](SimRig& rig) {
             rig.chip->failNext(3, tarvik_test::kReadNak);
             EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value());
         }},
        {"brown-out noticed by a reading", true,
         [](SimRig& rig) {
             rig.chip->resetNow();
             rig.clock->advance(tarvik_test::kDefaultBoot);
             EXPECT_FALSE(rig.device.getRawSensorDataNoexcept()) << "the reset state";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig = makeStartedRig(OpMode::NDOF);
        ASSERT_TRUE(rig.device.configureInterrupts(sampleConfig()));
        const uint64_t resets = rig.chip->faultCounts().resets;
        c.lose(rig);
        if (c.chip_resets) {
            EXPECT_GT(rig.chip->faultCounts().resets, resets) << "the chip did reset";
        } else {
            EXPECT_EQ(rig.chip->faultCounts().resets, resets) << "no reset for a transient failure";
        }
        EXPECT_EQ(interruptRegisters(rig), kSampleRegisters);
        EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
        EXPECT_NE(rig.chip->peek(0, OPR_MODE), CONFIGMODE);
    }
}

TEST(InterruptConfigTest, ConfiguredBeforeBeginReachesTheChipAtBegin) {
    SimRig rig = tarvik_test::makeSimRig();
    rig.device.configureInterrupts(sampleConfig());
    ASSERT_TRUE(rig.device.begin(OpMode::NDOF));
    EXPECT_EQ(interruptRegisters(rig), kSampleRegisters);
}

TEST(InterruptConfigTest, AcknowledgingReadsTheSourcesAndClearsTheLatchKeepingTheCrystal) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setExtCrystalUse(true);
    InterruptConfig config;
    config.enabled = config.routed = bits(InterruptSource::AccelAnyMotion);
    config.accel_any_motion_threshold = 5;
    config.accel_any_motion_duration = 0;
    ASSERT_TRUE(rig.device.configureInterrupts(config));
    bno055sim::Motion turning;
    turning.roll_rate_dps = 360;
    rig.chip->setMotion(turning);
    rig.clock->advance(50ms);
    ASSERT_TRUE(rig.chip->interruptLineHigh());
    rig.clearRecords();

    EXPECT_EQ(rig.impl().acknowledgeInterrupt(), bits(InterruptSource::AccelAnyMotion));

    EXPECT_EQ(tarvik_test::joinLines(rig.trace->lines()),
              tarvik_test::joinLines(
                  {tarvik_test::rd(INT_STA), tarvik_test::wr(SYS_TRIGGER, CLK_SEL | RST_INT)}));
    EXPECT_FALSE(rig.chip->interruptLineHigh());
    EXPECT_EQ(rig.chip->peek(0, SYS_TRIGGER), CLK_SEL) << "the clock source stays external";
}

TEST(InterruptConfigTest, ALineThatNamesNoChipStartsNoWorker) {
    SimRig rig = tarvik_test::makeSimRig();
    const auto ignore = [](const tarvik::BNO055::RawSensorData&, uint8_t) {};

    EXPECT_FALSE(rig.device.startInterruptReading("no-such-gpio-chip:17", ignore));
    EXPECT_FALSE(rig.device.startInterruptReading("17x", ignore));

    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Error,
                             "Interrupt-driven reading not started: no GPIO line "
                             "\"no-such-gpio-chip:17\" (give a sysfs GPIO number or "
                             "LABEL:OFFSET of a chip under /sys/class/gpio)"),
              1);
    EXPECT_FALSE(rig.impl().workerRunning(tarvik::WorkerKind::Interrupt));
}

}  // namespace
