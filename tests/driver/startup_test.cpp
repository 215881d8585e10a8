// Start-up, reset and the configuration operations: which registers are written, in
// which order, and how long the driver waits for the chip in between.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::BNO055;
using tarvik::OpMode;
using tarvik_test::failed;
using tarvik_test::filterLines;
using tarvik_test::joinLines;
using tarvik_test::makeSimRig;
using tarvik_test::makeStartedRig;
using tarvik_test::rd;
using tarvik_test::SimRig;
using tarvik_test::sleepMs;
using tarvik_test::wr;
using namespace tarvik_test::datasheet;
using namespace std::chrono_literals;

uint8_t byteOf(OpMode mode) { return static_cast<uint8_t>(mode); }

// Everything begin() sends after the link is open, for a chip that answers at once.
std::vector<std::string> startSequence(OpMode mode) {
    std::vector<std::string> lines = {
        rd(CHIP_ID),
        wr(OPR_MODE, CONFIGMODE),
        sleepMs(19),
        wr(SYS_TRIGGER, RST_SYS),
        sleepMs(600),
        rd(CHIP_ID),
        sleepMs(50),
        wr(PWR_MODE, POWER_NORMAL),
        sleepMs(10),
        wr(PAGE_ID, PAGE_0),
        wr(UNIT_SEL, UNITS_SI_DPS_DEGREES_CELSIUS),
        sleepMs(10),
        wr(SYS_TRIGGER, INTERNAL_OSCILLATOR),
        sleepMs(10),
    };
    if (mode == OpMode::AMG) {
        for (const std::string& line : {
                 wr(PAGE_ID, PAGE_1),
                 sleepMs(5),
                 wr(ACC_CONFIG, ACC_4G_1000HZ_NORMAL),
                 sleepMs(5),
                 wr(GYR_CONFIG_0, GYR_2000DPS_523HZ),
                 sleepMs(5),
                 wr(GYR_CONFIG_1, GYR_NORMAL_POWER),
                 sleepMs(5),
                 wr(PAGE_ID, PAGE_0),
                 sleepMs(10),
             }) {
            lines.push_back(line);
        }
    }
    lines.push_back(wr(OPR_MODE, byteOf(mode)));
    lines.push_back(sleepMs(mode == OpMode::Config ? 19 : 7));
    lines.push_back(sleepMs(20));
    return lines;
}

std::vector<std::string> withOpen(std::vector<std::string> lines) {
    lines.insert(lines.begin(), "open");
    return lines;
}

TEST(BeginTest, AnsweringChipIsResetAndConfiguredWithTheChipsWaits) {
    SimRig rig = makeSimRig();

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(withOpen(startSequence(OpMode::NDOF))));
    EXPECT_EQ(rig.clock->totalSleep(), 726ms);
    EXPECT_TRUE(rig.log->entries().empty());
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
    EXPECT_EQ(rig.impl().config.unit_selection, UNITS_SI_DPS_DEGREES_CELSIUS);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(rig.chip->faultCounts().resets, 1u);
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.read_failures + diagnostics.write_failures, 0u);
}

TEST(BeginTest, AmgModeOverclocksTheSensorsOnPageOneInConfigMode) {
    SimRig rig = makeSimRig();

    EXPECT_TRUE(rig.device.begin(OpMode::AMG));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(withOpen(startSequence(OpMode::AMG))));
    EXPECT_EQ(rig.clock->totalSleep(), 756ms);
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO AMG mode: overclocking sub-sensors to maximum physical ODR."}));
    // The settings landed on page 1, and the chip is back on page 0.
    EXPECT_EQ(rig.chip->peek(1, ACC_CONFIG), ACC_4G_1000HZ_NORMAL);
    EXPECT_EQ(rig.chip->peek(1, GYR_CONFIG_0), GYR_2000DPS_523HZ);
    EXPECT_EQ(rig.chip->peek(1, GYR_CONFIG_1), GYR_NORMAL_POWER);
    EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_AMG);
}

class BeginModeTest : public ::testing::TestWithParam<OpMode> {};

TEST_P(BeginModeTest, EntersTheModeAndOnlyAmgTouchesPageOne) {
    const OpMode mode = GetParam();
    SimRig rig = makeSimRig();

    EXPECT_TRUE(rig.device.begin(mode));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(withOpen(startSequence(mode))));
    const auto expected_wait = mode == OpMode::AMG ? 756ms : mode == OpMode::Config ? 738ms : 726ms;
    EXPECT_EQ(rig.clock->totalSleep(), expected_wait);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), byteOf(mode));
    EXPECT_EQ(rig.impl().config.current_mode, byteOf(mode));
}

INSTANTIATE_TEST_SUITE_P(EveryMode, BeginModeTest,
                         ::testing::Values(OpMode::Config, OpMode::AccOnly, OpMode::MagOnly,
                                           OpMode::GyroOnly, OpMode::AccMag, OpMode::AccGyro,
                                           OpMode::MagGyro, OpMode::AMG, OpMode::IMUPlus,
                                           OpMode::Compass, OpMode::M4G, OpMode::NDOF_FMC_Off,
                                           OpMode::NDOF));

TEST(BeginTest, SecondBeginUsesTheLinkThatIsAlreadyOpen) {
    SimRig rig = makeStartedRig(OpMode::NDOF);

    EXPECT_TRUE(rig.device.begin(OpMode::IMUPlus));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(startSequence(OpMode::IMUPlus)));
    EXPECT_EQ(rig.calls->opens.load(), 1);
}

TEST(BeginTest, ForeignChipIdIsPolledAHundredTimesAndReported) {
    SimRig rig = makeSimRig();
    rig.device.setMode(OpMode::IMUPlus);
    rig.clearRecords();
    rig.chip->poke(0, CHIP_ID, 0x55);

    EXPECT_FALSE(rig.device.begin(OpMode::NDOF));

    std::vector<std::string> expected;  // the link is open since setMode()
    for (int poll = 0; poll < 100; ++poll) {
        expected.push_back(rd(CHIP_ID));
        expected.push_back(sleepMs(10));
    }
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(expected));
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"ERROR BNO055 not detected. Found ID: 0x55"}));
    EXPECT_EQ(rig.impl().config.current_mode, MODE_IMU);
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.read_failures, 0u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 0u);
}

TEST(BeginTest, SilentChipCostsAReconnectionPerPollAndReportsIdZero) {
    SimRig rig = makeSimRig();
    rig.chip->setSilent(true);

    EXPECT_FALSE(rig.device.begin(OpMode::NDOF));

    // Each poll is one attempt: its failure, the reconnection and the failed final attempt.
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.reconnect_attempts, 100u);
    EXPECT_EQ(diagnostics.read_failures, 200u);
    EXPECT_EQ(diagnostics.write_failures, 0u);
    const std::vector<std::string> log = rig.log->lines();
    ASSERT_FALSE(log.empty());
    // Letter case and padding of the identifier are free; it is zero either way.
    const std::string prefix = "ERROR BNO055 not detected. Found ID: 0x";
    ASSERT_EQ(log.back().rfind(prefix, 0), 0u) << log.back();
    const std::string digits = log.back().substr(prefix.size());
    EXPECT_TRUE(!digits.empty() && digits.find_first_not_of('0') == std::string::npos)
        << log.back();
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning, "I2C/UART read failed, retrying..."), 100);
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Error, "I2C/UART read failed permanently"), 100);
    EXPECT_TRUE(filterLines(rig.trace->lines(), tarvik_test::isWrite).empty());
}

TEST(BeginTest, ChipThatStaysMuteAfterTheResetIsReportedAfterFiftyPolls) {
    bno055sim::ChipOptions options;
    options.boot_time = std::chrono::hours(1);  // the reset never completes during the test
    SimRig rig = makeSimRig(options);

    EXPECT_FALSE(rig.device.begin(OpMode::NDOF));

    const std::vector<std::string> log = rig.log->lines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERROR BNO055 did not respond after software reset");
    EXPECT_EQ(rig.device.getDiagnostics().reconnect_attempts, 50u);
    EXPECT_EQ(rig.impl().config.current_mode, CONFIGMODE);
    // The start sequence stopped after the reset: no write to PWR_MODE or UNIT_SEL.
    EXPECT_EQ(joinLines(filterLines(rig.trace->lines(), tarvik_test::isWrite)),
              joinLines({wr(OPR_MODE, CONFIGMODE), wr(SYS_TRIGGER, RST_SYS)}));
}

TEST(BeginTest, ChipWithTheDatasheetsTypicalBootTimeStartsThroughOneReconnection) {
    // A real chip needs about 650 ms after a reset, longer than the driver's 600 ms wait, so
    // the first identity poll after the reset fails and the recovery brings the chip up.
    bno055sim::ChipOptions options;
    options.boot_time = std::chrono::milliseconds(650);
    SimRig rig = makeSimRig(options);

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.reconnect_attempts, 1u);
    EXPECT_EQ(diagnostics.read_failures, 1u);
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Info,
                             "BNO055 reconnected successfully and state restored"),
              1);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
}

TEST(BeginTest, DoesNotApplyPlacementCrystalOrOffsetsButKeepsThemRecorded) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setAxisSign(AxisMapSign::P5);
    rig.device.setExtCrystalUse(true);
    rig.clearRecords();

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(startSequence(OpMode::NDOF)));
    // The reset brought back the power-on placement; the record keeps the caller's choice.
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), AXIS_MAP_P1);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_SIGN), AXIS_SIGN_P1);
    EXPECT_EQ(rig.impl().config.axis_remap, 0x21);
    EXPECT_EQ(rig.impl().config.axis_sign, 0x01);
    EXPECT_TRUE(rig.impl().config.ext_crystal);
}

TEST(ResetTest, LogsAndRunsBeginWithTheRecordedMode) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setMode(OpMode::IMUPlus);
    rig.clearRecords();

    EXPECT_TRUE(rig.device.reset());

    EXPECT_EQ(joinLines(rig.log->lines()), joinLines({"INFO Performing hardware reset..."}));
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(startSequence(OpMode::IMUPlus)));
}

TEST(SetModeTest, RecordsWritesAndWaitsSevenOrNineteenMilliseconds) {
    SimRig rig = makeStartedRig(OpMode::NDOF);

    rig.device.setMode(OpMode::Config);
    EXPECT_EQ(rig.impl().config.current_mode, CONFIGMODE);
    rig.device.setMode(OpMode::Compass);
    EXPECT_EQ(rig.impl().config.current_mode, byteOf(OpMode::Compass));

    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines({wr(OPR_MODE, CONFIGMODE), sleepMs(19),
                         wr(OPR_MODE, byteOf(OpMode::Compass)), sleepMs(7)}));
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), byteOf(OpMode::Compass));
}

TEST(GetModeTest, ReturnsTheRegisterByteUnchangedWithoutRecordingIt) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    EXPECT_EQ(rig.device.getMode(), OpMode::NDOF);

    rig.chip->poke(0, OPR_MODE, 0x8C);
    EXPECT_EQ(static_cast<int>(rig.device.getMode()), 0x8C);
    rig.chip->poke(0, OPR_MODE, 0x0D);
    EXPECT_EQ(static_cast<int>(rig.device.getMode()), 0x0D);

    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({rd(OPR_MODE), rd(OPR_MODE), rd(OPR_MODE)}));
}

TEST(GetModeTest, UnreadableRegisterThrows) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setSilent(true);
    try {
        rig.device.getMode();
        ADD_FAILURE() << "getMode() returned on a silent chip";
    } catch (const tarvik::IMUError& error) {
        EXPECT_STREQ(error.what(), "Failed to get OPR_MODE");
    }
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
}

TEST(PowerModeTest, SuspendThenWakeLeavesTheChipInConfigMode) {
    SimRig rig = makeStartedRig(OpMode::NDOF);

    rig.device.enterSuspendMode();
    EXPECT_EQ(rig.chip->peek(0, PWR_MODE), POWER_SUSPEND);
    EXPECT_EQ(rig.impl().config.current_mode, CONFIGMODE);
    rig.device.enterNormalMode();

    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines({wr(OPR_MODE, CONFIGMODE), sleepMs(19), sleepMs(25),
                         wr(PWR_MODE, POWER_SUSPEND), sleepMs(10), wr(PWR_MODE, POWER_NORMAL),
                         sleepMs(10), wr(OPR_MODE, CONFIGMODE), sleepMs(19), sleepMs(20)}));
    EXPECT_EQ(rig.chip->peek(0, PWR_MODE), POWER_NORMAL);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), CONFIGMODE);
    EXPECT_EQ(rig.impl().config.current_mode, CONFIGMODE);
}

TEST(PowerModeTest, WakingWithoutSuspendReappliesTheRecordedMode) {
    SimRig rig = makeStartedRig(OpMode::NDOF);

    rig.device.enterNormalMode();

    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines({wr(PWR_MODE, POWER_NORMAL), sleepMs(10), wr(OPR_MODE, MODE_NDOF),
                         sleepMs(7), sleepMs(20)}));
}

struct SetterCase {
    const char* name;
    OpMode start_mode;
    std::function<void(BNO055&)> apply;
    std::vector<std::string> register_writes;  // between the switch to Config and back
    int reg;  // the register that holds the setting; -1 where it cannot be read back
    uint8_t value;
};

class SetterTest : public ::testing::TestWithParam<SetterCase> {};

TEST_P(SetterTest, SwitchesToConfigWritesTheSettingAndReturnsToTheRecordedMode) {
    const SetterCase& setter = GetParam();
    SimRig rig = makeStartedRig(setter.start_mode);
    const uint8_t start = byteOf(setter.start_mode);

    setter.apply(rig.device);

    std::vector<std::string> expected = {wr(OPR_MODE, CONFIGMODE), sleepMs(19)};
    expected.insert(expected.end(), setter.register_writes.begin(), setter.register_writes.end());
    expected.push_back(wr(OPR_MODE, start));
    expected.push_back(sleepMs(start == CONFIGMODE ? 19 : 7));
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(expected));
    if (setter.reg >= 0) {
        EXPECT_EQ(rig.chip->peek(0, static_cast<uint8_t>(setter.reg)), setter.value);
    }
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), start);
    EXPECT_EQ(rig.impl().config.current_mode, start);
}

INSTANTIATE_TEST_SUITE_P(
    AxisPlacementAndCrystal, SetterTest,
    ::testing::Values(SetterCase{"RemapFromNdof",
                                 OpMode::NDOF,
                                 [](BNO055& d) { d.setAxisRemap(AxisMapConfig::P0); },
                                 {wr(AXIS_MAP_CONFIG, 0x21)},
                                 AXIS_MAP_CONFIG,
                                 0x21},
                      SetterCase{"RemapFromConfig",
                                 OpMode::Config,
                                 [](BNO055& d) { d.setAxisRemap(AxisMapConfig::P0); },
                                 {wr(AXIS_MAP_CONFIG, 0x21)},
                                 AXIS_MAP_CONFIG,
                                 0x21},
                      SetterCase{"SignFromImu",
                                 OpMode::IMUPlus,
                                 [](BNO055& d) { d.setAxisSign(AxisMapSign::P6); },
                                 {wr(AXIS_MAP_SIGN, 0x07)},
                                 AXIS_MAP_SIGN,
                                 0x07},
                      SetterCase{"CrystalOn",
                                 OpMode::NDOF,
                                 [](BNO055& d) { d.setExtCrystalUse(true); },
                                 {wr(PAGE_ID, PAGE_0), wr(SYS_TRIGGER, CLK_SEL)},
                                 -1,
                                 0},
                      SetterCase{"CrystalOff",
                                 OpMode::NDOF,
                                 [](BNO055& d) { d.setExtCrystalUse(false); },
                                 {wr(PAGE_ID, PAGE_0), wr(SYS_TRIGGER, INTERNAL_OSCILLATOR)},
                                 -1,
                                 0}),
    [](const ::testing::TestParamInfo<SetterCase>& info) { return info.param.name; });

TEST(SetterRecordTest, SettersRecordWhatTheyApply) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setAxisRemap(AxisMapConfig::P3);
    rig.device.setAxisSign(AxisMapSign::P4);
    rig.device.setExtCrystalUse(true);
    EXPECT_EQ(rig.impl().config.axis_remap, 0x21);
    EXPECT_EQ(rig.impl().config.axis_sign, 0x03);
    EXPECT_TRUE(rig.impl().config.ext_crystal);
    rig.device.setExtCrystalUse(false);
    EXPECT_FALSE(rig.impl().config.ext_crystal);
}

}  // namespace
