// SPDX-License-Identifier: MIT
// Start-up, reset and the configuration operations: which registers are written, in
// which order, and how long the driver waits for the chip in between.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::BNO055;
using tarvik::OpMode;
using tarvik_test::concat;
using tarvik_test::failed;
using tarvik_test::filterLines;
using tarvik_test::joinLines;
using tarvik_test::kDefaultBoot;
using tarvik_test::makeSimRig;
using tarvik_test::makeStartedRig;
using tarvik_test::rd;
using tarvik_test::SimRig;
using tarvik_test::sleepMs;
using tarvik_test::wr;
using namespace tarvik_test::datasheet;
using namespace std::chrono_literals;

// The enumerators carry the OPR_MODE register byte itself, so a cast is the whole conversion: NDOF
// gives 0x0C. Expected bus lines and recorded modes are both built from it.
uint8_t byteOf(OpMode mode) { return static_cast<uint8_t>(mode); }

// Everything begin() sends after the link is open, for a chip that answers at once and
// boots in `boot` after the reset.
std::vector<std::string> startSequence(OpMode mode, tarvik_test::Record record = {},
                                       std::chrono::milliseconds boot = kDefaultBoot) {
    // The mode argument overrides whatever the record holds, so callers fill in only placement,
    // crystal and offsets. The record is a by-value copy, and the caller's own stays as it was.
    record.mode = byteOf(mode);
    // Order matters: identity first, then CONFIGMODE and its 19 ms, then the reset. The
    // configuration follows only after the boot polls and 50 ms of settling, because the reset
    // puts the registers back to their power-on values. The "open" line is left out, since a
    // handle that is already started does not open its link again.
    return concat(
        concat({rd(CHIP_ID), wr(OPR_MODE, CONFIGMODE), sleepMs(19), wr(SYS_TRIGGER, RST_SYS)},
               tarvik_test::bootPolls(boot)),
        concat({sleepMs(50)}, tarvik_test::recordWrites(record)));
}

// begin()'s waits: 19 ms into CONFIGMODE, the boot (polled), 50 ms settling, 10 ms after each
// of power, clock, units and the two axis registers, 30 ms of page-1 writes for AMG, the
// switch (7 ms, 19 ms into CONFIGMODE) and 20 ms more.
std::chrono::milliseconds startWaits(OpMode mode, std::chrono::milliseconds boot = kDefaultBoot) {
    // The 30 ms are the waits in amgSensorSettingWrites(): four of 5 ms and a last one of 10 ms.
    const auto amg = mode == OpMode::AMG ? 30ms : 0ms;
    // For NDOF and a 650 ms boot this is 19 + 650 + 50 + 50 + 0 + 7 + 20 = 796 ms; AMG makes it
    // 826 ms and Config 808 ms. It holds for a record without offsets, as writing the offset block
    // adds another 10 ms. The boot counts exactly only when it falls on the poll grid: a multiple
    // of 10 ms, 20 ms or more.
    return 19ms + boot + 50ms + 50ms + amg + (mode == OpMode::Config ? 19ms : 7ms) + 20ms;
}

// For the first begin() on a rig from makeSimRig(), whose trace starts with the opening of the
// link. Tests on a started rig compare with startSequence() directly.
std::vector<std::string> withOpen(std::vector<std::string> lines) {
    lines.insert(lines.begin(), "open");
    return lines;
}

// The reference case for a start without trouble. The trace fixes each bus access and wait in
// order, the virtual clock confirms the total, and the remaining checks tie the handle's record to
// what the chip holds. An empty log is part of the contract: an ordinary NDOF start has nothing to
// report, and the polls refused during the boot must not show up in the counters.
TEST(BeginTest, AnsweringChipIsResetOnceConfiguredAndReadBack) {
    SimRig rig = makeSimRig();

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(withOpen(startSequence(OpMode::NDOF))));
    EXPECT_EQ(rig.clock->totalSleep(), startWaits(OpMode::NDOF));
    EXPECT_TRUE(rig.log->entries().empty());
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
    EXPECT_EQ(rig.impl().config.unit_selection, UNITS_SI_DPS_DEGREES_CELSIUS);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(rig.chip->faultCounts().resets, 1u);
    tarvik_test::expectCounters(rig, 0, 0, 0);
}

// Only the end state is compared here, not the trace, so the way back to page 0 is left open. What
// must hold is that one reset is enough and that no failure or reconnection is counted on the way.
TEST(BeginTest, ChipLeftOnPageOneIsBroughtBackAndStarted) {
    SimRig rig = makeSimRig();
    rig.chip->poke(0, PAGE_ID, PAGE_1);  // its last user stopped in a page-1 access

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(rig.chip->faultCounts().resets, 1u);
    tarvik_test::expectCounters(rig, 0, 0, 0);
}

// The page-1 writes have to come after the reset, which would undo them, and before the switch
// into AMG, while the chip is still in CONFIGMODE. The trace comparison checks that order, and the
// peeks check where the bytes landed. Unlike an NDOF start, this one logs an info line.
TEST(BeginTest, AmgModeOverclocksTheSensorsOnPageOneInConfigMode) {
    SimRig rig = makeSimRig();

    EXPECT_TRUE(rig.device.begin(OpMode::AMG));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(withOpen(startSequence(OpMode::AMG))));
    EXPECT_EQ(rig.clock->totalSleep(), startWaits(OpMode::AMG));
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

// The expected trace contains the page-1 block for AMG alone, so an exact match for the other
// modes proves that they never select page 1. They still write PAGE_ID once, with PAGE_0, as part
// of the ordinary start.
TEST_P(BeginModeTest, EntersTheModeAndOnlyAmgTouchesPageOne) {
    const OpMode mode = GetParam();
    SimRig rig = makeSimRig();

    EXPECT_TRUE(rig.device.begin(mode));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(withOpen(startSequence(mode))));
    EXPECT_EQ(rig.clock->totalSleep(), startWaits(mode));
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), byteOf(mode));
    EXPECT_EQ(rig.impl().config.current_mode, byteOf(mode));
}

// These are the thirteen values OPR_MODE takes, 0 to 12. Config is the one that expects 19 ms
// after the final mode write instead of 7 ms, and AMG the one with extra writes.
INSTANTIATE_TEST_SUITE_P(EveryMode, BeginModeTest,
                         ::testing::Values(OpMode::Config, OpMode::AccOnly, OpMode::MagOnly,
                                           OpMode::GyroOnly, OpMode::AccMag, OpMode::AccGyro,
                                           OpMode::MagGyro, OpMode::AMG, OpMode::IMUPlus,
                                           OpMode::Compass, OpMode::M4G, OpMode::NDOF_FMC_Off,
                                           OpMode::NDOF));

// A healthy chip boots within the datasheet's limits (650 ms typical): begin() polls it and
// returns as soon as it answers, with nothing counted, no reconnection and one reset.
class BootTimeTest : public ::testing::TestWithParam<int> {};

// The number of refused polls follows from the boot time: at 30 ms one poll, at 20 ms, is refused
// and the next succeeds; at 1000 ms the polls from 20 to 990 ms are refused, 98 in all. None of
// them may count as a read failure or lead to a reconnection, which would reset a chip that is
// merely still booting.
TEST_P(BootTimeTest, HealthyChipStartsWithoutFailuresOrASecondReset) {
    const std::chrono::milliseconds boot(GetParam());
    bno055sim::ChipOptions options;
    options.boot_time = boot;
    SimRig rig = makeSimRig(options);

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines(withOpen(startSequence(OpMode::NDOF, {}, boot))));
    EXPECT_EQ(rig.clock->totalSleep(), startWaits(OpMode::NDOF, boot));
    tarvik_test::expectCounters(rig, 0, 0, 0);
    EXPECT_EQ(rig.chip->faultCounts().resets, 1u);
    EXPECT_TRUE(rig.log->entries().empty());
}

// Keep new values on the 10 ms poll grid and at 20 ms or above. With 25 ms the driver would sleep
// until 30 ms, while startWaits() would add only 25, and the clock check would fail.
INSTANTIATE_TEST_SUITE_P(DatasheetBootTimes, BootTimeTest, ::testing::Values(30, 400, 650, 1000));

// The trace has no "open" line and the open count stays at 1, but the rest of the start runs in
// full, reset included. A second begin() is therefore a complete restart in the new mode and not
// just a mode switch.
TEST(BeginTest, SecondBeginUsesTheLinkThatIsAlreadyOpen) {
    SimRig rig = makeStartedRig(OpMode::NDOF);

    EXPECT_TRUE(rig.device.begin(OpMode::IMUPlus));

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(startSequence(OpMode::IMUPlus)));
    EXPECT_EQ(rig.calls->opens.load(), 1);
}

// Nothing (or something else) answers: begin() gives up after a second of polls, with one
// error that says where it looked and what it saw, and without a reconnection.
struct AbsentChipCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and contain only
    // letters and digits, as GoogleTest requires.
    const char* name;
    // Runs on the simulated chip before begin(), so the very first identity read already meets the
    // fault.
    std::function<void(bno055sim::VirtualChip&)> make_absent;
    // The complete log line, level included; it must be the only one logged.
    const char* error;
};

class AbsentChipTest : public ::testing::TestWithParam<AbsentChipCase> {};

// Besides giving up in time, begin() must leave the bus alone: no write and no reset may go out
// before the identity is confirmed, because another device may be sitting at that address. The
// requested NDOF must not be recorded either, so the handle does not claim a mode the chip never
// entered.
TEST_P(AbsentChipTest, BeginFailsWithinASecondWithOneError) {
    SimRig rig = makeSimRig();
    GetParam().make_absent(*rig.chip);

    EXPECT_FALSE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(joinLines(rig.log->lines()), joinLines({GetParam().error}));
    // Time on the virtual clock. The two bounds together allow for one 10 ms poll interval more or
    // less at the end of the second.
    EXPECT_LE(rig.clock->totalSleep(), 1000ms);
    EXPECT_GE(rig.clock->totalSleep(), 990ms);
    EXPECT_TRUE(filterLines(rig.trace->lines(), tarvik_test::isWrite).empty());
    EXPECT_EQ(rig.chip->faultCounts().resets, 0u);
    EXPECT_EQ(rig.device.getDiagnostics().reconnect_attempts, 0u);
    EXPECT_EQ(rig.impl().config.current_mode, CONFIGMODE);
}

// The two cases differ in what the polls see: in the first no read is answered, in the second the
// reads succeed but return the wrong id. Both have to use up the full second, and the error text
// tells them apart.
INSTANTIATE_TEST_SUITE_P(
    NoBno055, AbsentChipTest,
    ::testing::Values(
        AbsentChipCase{"Silent", [](bno055sim::VirtualChip& chip) { chip.setSilent(true); },
                       "ERROR BNO055 not detected on the caller's transport: no answer"},
        AbsentChipCase{"ForeignChip",
                       [](bno055sim::VirtualChip& chip) { chip.poke(0, CHIP_ID, 0x55); },
                       "ERROR BNO055 not detected on the caller's transport: answered with "
                       "chip id 0x55"}),
    [](const ::testing::TestParamInfo<AbsentChipCase>& info) { return info.param.name; });

// The chip answers the first identity read normally and goes mute only once RST_SYS starts its
// endless boot. That is why the error differs from the one for an absent chip and why two writes
// appear in the trace. Here too the refused polls stay out of the counters.
TEST(BeginTest, ChipThatStaysMuteAfterTheResetIsGivenUpAfterOneAndAHalfSeconds) {
    bno055sim::ChipOptions options;
    options.boot_time = std::chrono::hours(1);  // the reset never completes during the test
    SimRig rig = makeSimRig(options);

    EXPECT_FALSE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"ERROR BNO055 did not respond after software reset"}));
    tarvik_test::expectCounters(rig, 0, 0, 0);
    EXPECT_EQ(rig.impl().config.current_mode, CONFIGMODE);
    // 19 ms into CONFIGMODE, the 20 ms hold-off after the reset, then 1500 ms of polling: 1539 ms
    // in all.
    EXPECT_EQ(rig.clock->totalSleep(), 19ms + 20ms + 1500ms);
    // The start sequence stopped after the reset: no write to PWR_MODE or UNIT_SEL, and
    // only one reset.
    EXPECT_EQ(joinLines(filterLines(rig.trace->lines(), tarvik_test::isWrite)),
              joinLines({wr(OPR_MODE, CONFIGMODE), wr(SYS_TRIGGER, RST_SYS)}));
}

TEST(BeginTest, ModeThatDoesNotTakeMakesBeginFail) {
    SimRig rig = makeSimRig();
    // The chip refuses every write of the requested mode, one-shot or retried.
    rig.faults->set([](const tarvik_test::TransportCall& call) {
        // Matching the data as well as the register lets the CONFIGMODE writes to OPR_MODE
        // through, so the start gets as far as its last step and fails there.
        return call.kind == tarvik_test::TransportCall::Kind::Write8 && call.reg == OPR_MODE &&
               call.data == std::vector<uint8_t>{MODE_NDOF};
    });

    EXPECT_FALSE(rig.device.begin(OpMode::NDOF));

    // An assertion and not an expectation, because back() on an empty list would be undefined
    // behaviour.
    ASSERT_FALSE(rig.log->lines().empty());
    // Only the last entry is compared, since the retries may log lines of their own before it. The
    // message shows which half failed: UNIT_SEL has left its simulated power-on value of 0x80, so
    // the units were written, while the mode still reads as CONFIGMODE.
    EXPECT_EQ(rig.log->lines().back(),
              "ERROR BNO055 start-up failed: requested mode 0x0C, OPR_MODE reads 0x00, "
              "UNIT_SEL 0x00");
}

// 13 is the first value past the valid range and 255 the largest a register byte can hold. The
// check has to come before any side effect: begin() would otherwise send an identity read and a
// reset, and setMode() would record a mode that a later reset() replays.
TEST(ModeValueTest, ValueThatIsNoOperatingModeThrowsBeforeTheChipIsTouched) {
    SimRig rig = makeStartedRig(OpMode::IMUPlus);

    for (const int value : {13, 15, 200, 255}) {
        const auto mode = static_cast<OpMode>(value);
        EXPECT_THROW(rig.device.setMode(mode), std::invalid_argument) << value;
        EXPECT_THROW(rig.device.begin(mode), std::invalid_argument) << value;
    }

    EXPECT_TRUE(rig.trace->lines().empty());
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_IMU);
    EXPECT_EQ(rig.impl().config.current_mode, MODE_IMU);
    // Once from setMode() and once from begin(); the value appears in decimal.
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Error,
                             "Not an operating mode: 200 (OPR_MODE takes 0 to 12)"),
              2);
}

// begin() resets the chip and with it the placement, clock source and offsets, so they can only
// come back from the handle's record. The records are cleared first, so that the trace holds this
// begin() and not the setters' own writes.
TEST(BeginTest, AppliesTheRecordedPlacementCrystalAndOffsets) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setAxisSign(AxisMapSign::P5);
    rig.device.setExtCrystalUse(true);
    tarvik::OffsetBlock offsets{};
    offsets.fill(0x11);
    rig.device.setSensorOffsets(offsets);
    rig.clearRecords();

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    // Raw register bytes, to check the encoding too: P0 is 0x21 for the remap and P5 is 0x01 for
    // the sign. The mode is left at its default because startSequence() sets it.
    tarvik_test::Record record;
    record.remap = 0x21;
    record.sign = 0x01;
    record.crystal = true;
    record.offsets = offsets;
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(startSequence(OpMode::NDOF, record)));
    // After the reset the chip holds exactly what the handle records.
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_SIGN), 0x01);
    // Masked, so that only the clock-source bit is compared and not the rest of the register.
    EXPECT_EQ(rig.chip->peek(0, SYS_TRIGGER) & CLK_SEL, CLK_SEL);
    EXPECT_EQ(tarvik_test::peekOffsets(*rig.chip), offsets);
}

// The reset inside begin() would wipe anything written to the chip beforehand, so the setters have
// to keep their values in the handle even before a start. P0 arrives as 0x21 and P6 as 0x07.
TEST(BeginTest, PlacementSetBeforeTheFirstBeginReachesTheChip) {
    SimRig rig = makeSimRig();
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setAxisSign(AxisMapSign::P6);

    EXPECT_TRUE(rig.device.begin(OpMode::IMUPlus));

    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_SIGN), 0x07);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_IMU);
}

// The mode is changed after the start so that the two candidates differ: reset() has to use the
// recorded IMUPlus, not the NDOF that the first begin() was given.
TEST(ResetTest, LogsAndRunsBeginWithTheRecordedMode) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setMode(OpMode::IMUPlus);
    rig.clearRecords();

    EXPECT_TRUE(rig.device.reset());

    EXPECT_EQ(joinLines(rig.log->lines()), joinLines({"INFO Performing hardware reset..."}));
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(startSequence(OpMode::IMUPlus)));
}

// The wait depends on the mode being entered, not the one being left: 19 ms into CONFIGMODE, 7 ms
// into Compass. setMode() itself adds no further settling time, unlike the start sequence with its
// extra 20 ms.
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

// 0x8C would turn into NDOF's 0x0C if the upper bits were masked off, and 0x0D is a value that
// setMode() rejects; both must come back as read. They are compared as integers because no
// enumerator has these values. The record stays at NDOF, so a stray register value cannot become
// the mode that is restored later.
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

// A failed read must not pass for a mode, since a zero byte would look just like CONFIGMODE. The
// try block is there to compare the message as well as the type.
TEST(GetModeTest, UnreadableRegisterThrows) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setSilent(true);
    try {
        rig.device.getMode();
        // Without this the test would pass if getMode() returned normally.
        ADD_FAILURE() << "getMode() returned on a silent chip";
    } catch (const tarvik::IMUError& error) {
        EXPECT_STREQ(error.what(), "Failed to get OPR_MODE");
    }
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
}

// Suspending goes through CONFIGMODE and records it, so waking restores CONFIGMODE and not the
// earlier NDOF. A caller who wants measurements again has to set the mode after waking.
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

// The counterpart to the case above: no suspend has overwritten the record, so the same call
// writes NDOF again. It does so without passing through CONFIGMODE first, hence 7 ms and then 20
// ms.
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
    // An int, because -1 does not fit into a register's uint8_t; the test casts it back before
    // peeking.
    int reg;  // the register that holds the setting; -1 where it cannot be read back
    // Ignored when reg is -1.
    uint8_t value;
};

class SetterTest : public ::testing::TestWithParam<SetterCase> {};

// The recorded mode must be the same afterwards, although the chip passes through CONFIGMODE on
// the way. From a start in Config the switch is still written on both sides, with 19 ms each time;
// from NDOF or IMUPlus the return takes 7 ms.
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
    // The crystal cases skip this and rest on the trace comparison alone.
    if (setter.reg >= 0) {
        EXPECT_EQ(rig.chip->peek(0, static_cast<uint8_t>(setter.reg)), setter.value);
    }
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), start);
    EXPECT_EQ(rig.impl().config.current_mode, start);
}

// RemapFromConfig covers the start in CONFIGMODE, where both mode writes are the same. The crystal
// cases select page 0 before SYS_TRIGGER, so they list two register writes where the others have
// one.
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

// The record holds register bytes and not enumerators: P3 is stored as 0x21, the same byte as P0,
// and P4 as 0x03. The crystal is switched both ways, so that a flag which is set but never cleared
// would be noticed.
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
