// SPDX-License-Identifier: MIT
// Recovery by reconnection: the link is reopened, the chip found, and only what it lost of
// the recorded configuration is written back. A failed transfer never resets the chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::OpMode;
using tarvik_test::failed;
using tarvik_test::joinLines;
using tarvik_test::kReadNak;
using tarvik_test::makeStartedRig;
using tarvik_test::rd;
using tarvik_test::SimRig;
using tarvik_test::sleepMs;
using tarvik_test::TransportCall;
using tarvik_test::wr;
using namespace tarvik_test::datasheet;

// The level name is part of this text because log->lines() puts it in front of each message.
// log->count() takes the level separately, so the checks that use it spell the message without the
// prefix.
const std::string kReconnecting = "WARNING Attempting to reconnect I2C and reinitialize BNO055...";

// The bytes rise from 0x40 (0x40, 0x41, 0x42 and so on), so a block that was zeroed, shifted or
// written only in part cannot compare equal to this one.
tarvik::OffsetBlock sampleBlock() {
    tarvik::OffsetBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(0x40 + i);
    }
    return block;
}

using Restore = tarvik_test::Record;
using tarvik_test::concat;
using tarvik_test::restoreAfterReset;
using tarvik_test::stateRead;

// The trace of a read that used up its three attempts and moved on to a reconnection. A 5 ms pause
// follows the third failure too, so 15 ms pass before the close and 115 ms before the link is open
// again. What follows the open differs by test and is appended by the caller.
std::vector<std::string> threeFailedReadsThenReopen(uint8_t reg) {
    return {failed(rd(reg)), sleepMs(5), failed(rd(reg)), sleepMs(5), failed(rd(reg)),
            sleepMs(5),      "close",    sleepMs(100),    "open"};
}

// Software resets on the wire: writes to SYS_TRIGGER with RST_SYS set.
int resetWrites(const bno055sim::VirtualChip& chip) {
    // A block write may start below SYS_TRIGGER and still cover it, so the byte is looked up at
    // SYS_TRIGGER - reg: in a write that starts one register lower it is data[1]. The range test
    // has to come before that index. A write that sets only CLK_SEL is not counted. The count
    // covers the log since the last clearTransactions(), so call that after start-up.
    const std::vector<bno055sim::Transaction> log = chip.transactions();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const auto& t) {
        return t.kind == bno055sim::TransferKind::Write && t.page == 0 && !t.data.empty() &&
               t.reg <= SYS_TRIGGER && SYS_TRIGGER < t.reg + t.data.size() &&
               (t.data[SYS_TRIGGER - t.reg] & RST_SYS) != 0;
    }));
}

// A started handle with a configuration of its own in every part a reset clears.
SimRig configuredRig(OpMode mode) {
    // P0 for the remap and P6 for the sign are mixed on purpose: they give 0x21 and 0x07, while a
    // reset chip goes back to AXIS_MAP_P1. Lost settings therefore show up in the registers.
    SimRig rig = makeStartedRig(mode);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setAxisSign(AxisMapSign::P6);
    rig.device.setExtCrystalUse(true);
    rig.device.setSensorOffsets(sampleBlock());
    // Drops the transfers and records of the start-up and of the four setters, so that traces,
    // logs and reset counts begin with the test's own first call.
    rig.chip->clearTransactions();
    rig.clearRecords();
    return rig;
}

// The register bytes that configuredRig() leaves behind, in the form restoreAfterReset() turns
// into expected transfers. The two must change together: 0x21 is AxisMapConfig::P0 and 0x07 is
// AxisMapSign::P6.
Restore configuredRecord(uint8_t mode = MODE_NDOF) {
    Restore restore;
    restore.remap = 0x21;
    restore.sign = 0x07;
    restore.crystal = true;
    restore.offsets = sampleBlock();
    restore.mode = mode;
    return restore;
}

// Looks at the simulated chip's registers and not at the driver's record, so a driver that only
// believes it restored something fails here. SYS_TRIGGER is masked because only its CLK_SEL bit
// belongs to the configuration.
void expectHoldsRecord(const SimRig& rig, uint8_t mode = MODE_NDOF) {
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), mode);
    EXPECT_EQ(rig.chip->peek(0, UNIT_SEL), UNITS_SI_DPS_DEGREES_CELSIUS);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_SIGN), 0x07);
    EXPECT_EQ(rig.chip->peek(0, SYS_TRIGGER) & CLK_SEL, CLK_SEL);
    EXPECT_EQ(tarvik_test::peekOffsets(*rig.chip), sampleBlock());
}

TEST(ReconnectionTest, TransientFailureReopensTheLinkFindsTheChipAndWritesNothing) {
    SimRig rig = configuredRig(OpMode::NDOF);
    rig.chip->setTemperature(-7);
    // Three refusals use up exactly the attempts of one read, so the next transfer, the CHIP_ID
    // read after the reopening, is the first to succeed.
    rig.chip->failNext(3, kReadNak);

    EXPECT_EQ(rig.device.getTemperature(), -7);

    // After the reopening there are only reads: the identity, then the state, which still matches
    // the record, then the temperature that was asked for. A write anywhere in this list would
    // mean that an intact chip was configured again.
    EXPECT_EQ(
        joinLines(rig.trace->lines()),
        joinLines(concat(threeFailedReadsThenReopen(TEMP), {rd(CHIP_ID), stateRead(), rd(TEMP)})));
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"WARNING I2C/UART read failed, retrying...",
                         "WARNING I2C/UART read failed, retrying...",
                         "WARNING I2C/UART read failed, retrying...", kReconnecting,
                         "INFO BNO055 reconnected successfully and state restored"}));
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    // One per failed attempt; the reads after the reopening succeed and add nothing.
    EXPECT_EQ(diagnostics.read_failures, 3u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 1u);
    EXPECT_EQ(diagnostics.chip_resets_detected, 0u);
    EXPECT_EQ(resetWrites(*rig.chip), 0);
    expectHoldsRecord(rig);
    EXPECT_EQ(rig.calls->closes.load(), 1);
    EXPECT_EQ(rig.calls->close_without_open.load(), 0);
}

// A transient failure of every kind the bus shows, met by every kind of call that reads
// on its own schedule: none may cost the chip a reset, its configuration or its offsets.
struct TransientFault {
    const char* name;
    // Runs once the rig is configured. It may arm the chip to refuse a number of transfers or
    // install a predicate on the transport.
    std::function<void(SimRig&)> inject;
};

struct FaultedCall {
    const char* name;
    // Uses the noexcept forms or the automatic save step, since the faulted call itself may come
    // back empty. The test judges what is left afterwards.
    std::function<void(SimRig&)> call;
};

// The NAK counts are chosen around the three attempts of a read. For the single read, two are
// absorbed by the retries; four use up the read and fail the first CHIP_ID poll of the
// reconnection; six and nine fail three and six polls.
const TransientFault kTransientFaults[] = {
    {"Nak2", [](SimRig& rig) { rig.chip->failNext(2, kReadNak); }},
    {"Nak4", [](SimRig& rig) { rig.chip->failNext(4, kReadNak); }},
    {"Nak6", [](SimRig& rig) { rig.chip->failNext(6, kReadNak); }},
    {"Nak9", [](SimRig& rig) { rig.chip->failNext(9, kReadNak); }},
    // Over UART the chip answers EE 07 while its fusion is busy; in-process it fails the
    // transfer like any refused one.
    {"BusOverRun3",
     [](SimRig& rig) {
         rig.chip->failNext(3, bno055sim::Fault{bno055sim::BusResult::ErrorStatus, 0x07,
                                                bno055sim::Fault::Applies::Any});
     }},
    {"Silent100ms",
     [](SimRig& rig) {
         // The end is fixed once, in virtual time, which moves on as the driver sleeps. For the
         // single read the silence covers the attempts at 0, 5 and 10 ms; the settling then ends
         // at 115 ms, past the limit, so the chip answers the first poll.
         const auto until = rig.clock->now() + std::chrono::milliseconds(100);
         auto clock = rig.clock;
         // Open and Close are let through, so the link can be reopened during the silence and only
         // the transfers fail.
         rig.faults->set([clock, until](const TransportCall& call) {
             return call.kind != TransportCall::Kind::Open &&
                    call.kind != TransportCall::Kind::Close && clock->now() < until;
         });
     }},
};

const FaultedCall kFaultedCalls[] = {
    {"SingleRead", [](SimRig& rig) { rig.device.getTemperatureNoexcept(); }},
    {"Burst", [](SimRig& rig) { rig.device.getAllDataNoexcept(); }},
    {"AutoSavePoll", [](SimRig& rig) { rig.impl().runAutoSaveStep(rig.device); }},
};

// Combine pairs each of the six faults with each of the three calls, which gives 18 cases.
class TransientFailureTest
    : public ::testing::TestWithParam<std::tuple<TransientFault, FaultedCall>> {};

TEST_P(TransientFailureTest, NeverResetsTheChipNorLosesItsConfiguration) {
    const auto& [fault, faulted_call] = GetParam();
    SimRig rig = configuredRig(OpMode::NDOF);
    // The chip's own count, taken as a difference because start-up may already have added to it.
    // It backs up resetWrites(), which sees only resets requested over the wire.
    const uint64_t resets_before = rig.chip->faultCounts().resets;
    // Armed automatic calibration polls the status every cycle; not calibrated, so no save.
    rig.chip->setCalibrationLevels(0, 0, 0, 0);
    rig.device.enableAutoCalibration("/nonexistent-directory/calibration.bin");

    // Injected last, so that neither the configuration nor the arming of the calibration uses up
    // part of the fault.
    fault.inject(rig);
    faulted_call.call(rig);
    rig.faults->clear();
    rig.clock->advance(std::chrono::milliseconds(10));

    // Both kinds of read have to work again without any help from the caller, the single register
    // as well as the burst.
    EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value());
    EXPECT_TRUE(rig.device.getAllDataNoexcept().has_value());
    EXPECT_EQ(resetWrites(*rig.chip), 0);
    EXPECT_EQ(rig.chip->faultCounts().resets, resets_before);
    EXPECT_EQ(rig.device.getDiagnostics().chip_resets_detected, 0u);
    expectHoldsRecord(rig);
    // The recorded offsets matter as much as the chip's: a later restore would write whatever
    // stands here.
    EXPECT_EQ(rig.impl().config.saved_offsets, sampleBlock());
}

INSTANTIATE_TEST_SUITE_P(FaultsByCalls, TransientFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kTransientFaults),
                                            ::testing::ValuesIn(kFaultedCalls)),
                         [](const ::testing::TestParamInfo<TransientFailureTest::ParamType>& info) {
                             // Gives names such as Nak2_SingleRead. GoogleTest accepts only
                             // letters, digits and underscores here, and the names have to be
                             // unique.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST(ReconnectionTest, ChipThatResetItselfGetsBackOnlyWhatItLost) {
    SimRig rig = configuredRig(OpMode::NDOF);
    rig.chip->setTemperature(30);
    rig.chip->resetNow();  // a brown-out: power-on registers, then a boot period
    // Proves that the reset really took the configured 0x21 away; without this, the checks of the
    // restored registers could pass with nothing restored.
    ASSERT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), AXIS_MAP_P1);

    EXPECT_EQ(rig.device.getTemperature(), 30);

    const std::vector<std::string> lines = rig.trace->lines();
    const std::vector<std::string> restore = concat(
        concat({rd(CHIP_ID), stateRead()}, restoreAfterReset(configuredRecord())), {rd(TEMP)});
    // Only the end of the trace is compared, since the number of failed reads and polls before it
    // depends on the boot time. The size has to be checked first, because stepping back past the
    // beginning of the vector is undefined.
    ASSERT_GE(lines.size(), restore.size());
    EXPECT_EQ(joinLines({lines.end() - static_cast<std::ptrdiff_t>(restore.size()), lines.end()}),
              joinLines(restore));
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    // The whole boot period is waited out by the CHIP_ID polls of a single reconnection.
    EXPECT_EQ(diagnostics.reconnect_attempts, 1u);
    EXPECT_EQ(diagnostics.chip_resets_detected, 1u);
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning,
                             "BNO055 reset itself (found in CONFIGMODE); restoring the recorded "
                             "configuration"),
              1);
    EXPECT_EQ(resetWrites(*rig.chip), 0) << "the chip's own reset needs no second one";
    expectHoldsRecord(rig);
}

TEST(ReconnectionTest, SetterInterruptedByAReconnectionFinishesQuietly) {
    // A setter records Config and its value before writing; the reconnection in between
    // finds the chip in CONFIGMODE, writes the value the chip does not hold yet, and says
    // nothing about an outside change: the change is the driver's own.
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->clearTransactions();
    int refusals = 3;
    // The counter lives in the lambda and is tested last, so only writes to AXIS_MAP_CONFIG use it
    // up. It refuses three, all the attempts of the setter, and the fourth write, made by the
    // restore, goes through.
    rig.faults->set([refusals](const TransportCall& call) mutable {
        return call.kind == TransportCall::Kind::Write8 && call.reg == AXIS_MAP_CONFIG &&
               refusals-- > 0;
    });

    rig.device.setAxisRemap(AxisMapConfig::P0);

    // The first list ends with the restore inside the reconnection: it writes 0x21, waits 10 ms
    // and reads the state back. The chip stays in CONFIGMODE there. The second list is the setter
    // going on: it repeats its own write, harmlessly, and only then returns to NDOF.
    const std::vector<std::string> expected = concat(
        {wr(OPR_MODE, CONFIGMODE), sleepMs(19), failed(wr(AXIS_MAP_CONFIG, 0x21)), sleepMs(5),
         failed(wr(AXIS_MAP_CONFIG, 0x21)), sleepMs(5), failed(wr(AXIS_MAP_CONFIG, 0x21)),
         sleepMs(5), "close", sleepMs(100), "open", rd(CHIP_ID), stateRead(), rd(PAGE_ID),
         stateRead(), wr(AXIS_MAP_CONFIG, 0x21), sleepMs(10), stateRead()},
        {wr(AXIS_MAP_CONFIG, 0x21), wr(OPR_MODE, MODE_NDOF), sleepMs(7)});
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(expected));
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning,
                             "BNO055 configuration changed outside the driver; restoring the "
                             "recorded configuration"),
              0);
    EXPECT_EQ(resetWrites(*rig.chip), 0);
}

TEST(ReconnectionTest, LinkThatCannotBeReopenedEndsTheRecoveryWithoutAMessageOfItsOwn) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Leaves Open out, so the failure of the reopening comes from the missing link below and not
    // from this predicate.
    rig.faults->set(
        [](const TransportCall& call) { return call.kind != TransportCall::Kind::Open; });
    rig.chip->setLinkPresent(false);

    EXPECT_FALSE(rig.device.getTemperatureNoexcept().has_value());

    // Nothing follows the failed open: without a link there is no CHIP_ID poll, so the caller is
    // not held up for another second.
    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines({failed(rd(TEMP)), sleepMs(5), failed(rd(TEMP)), sleepMs(5),
                         failed(rd(TEMP)), sleepMs(5), "close", sleepMs(100), "open failed"}));
    EXPECT_EQ(rig.log->lines().back(), "ERROR I2C/UART read failed permanently");
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning,
                             "Attempting to reconnect I2C and reinitialize BNO055..."),
              1);
    // Three warnings for the attempts, one for the reconnection and the final error.
    EXPECT_EQ(rig.log->entries().size(), 5u);
    // The old descriptor was closed before the open failed, so keeping its number would let a
    // later transfer reach an unrelated file.
    EXPECT_EQ(rig.impl().fd, -1);
}

TEST(ReconnectionTest, SilentChipIsPolledForASecondAndNeverReset) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->clearTransactions();
    rig.chip->setSilent(true);

    EXPECT_FALSE(rig.device.getTemperatureNoexcept().has_value());

    std::vector<std::string> expected = threeFailedReadsThenReopen(TEMP);
    // 100 polls, each followed by 10 ms, make the full second. The pause comes after the last poll
    // too.
    for (int poll = 0; poll < 100; ++poll) {
        expected.push_back(failed(rd(CHIP_ID)));
        expected.push_back(sleepMs(10));
    }
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(expected));
    const std::vector<std::string> log = rig.log->lines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(joinLines({log.end() - 2, log.end()}),
              joinLines({"ERROR Reconnection failed: BNO055 not detected or failed to boot",
                         "ERROR I2C/UART read failed permanently"}));
    EXPECT_EQ(resetWrites(*rig.chip), 0);
}

// A restore whose write does not take is not done: the chip stays in CONFIGMODE (where the
// next check finds it again) rather than running with a part of the record missing, and
// the next check puts the rest back. Counted and logged as one reset.
struct RefusedRestoreWrite {
    const char* name;
    // Compared together with the register, because the offsets go out as one block while the other
    // settings are single-byte writes.
    TransportCall::Kind kind;
    uint8_t reg;
};

class RefusedRestoreWriteTest : public ::testing::TestWithParam<RefusedRestoreWrite> {};

TEST_P(RefusedRestoreWriteTest, LeavesTheChipInConfigModeUntilTheNextCheckFinishesIt) {
    const RefusedRestoreWrite& refused = GetParam();
    SimRig rig = configuredRig(OpMode::NDOF);
    rig.chip->resetNow();
    // With the boot over, the chip answers again, so the reset has to be noticed from its state
    // and not from failed transfers.
    rig.clock->advance(tarvik_test::kDefaultBoot);
    // Refuses the chosen write each time until the faults are cleared, so retrying within the same
    // call cannot finish the restore.
    rig.faults->set([refused](const TransportCall& call) {
        return call.kind == refused.kind && call.reg == refused.reg;
    });

    EXPECT_FALSE(rig.device.getAllDataNoexcept().has_value());

    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), CONFIGMODE);
    // Carries the unfinished restore over to the next check, which is how the second pass avoids
    // counting the same reset again.
    EXPECT_TRUE(rig.impl().reset_watch.restore_pending.load());
    EXPECT_EQ(rig.impl().config.saved_offsets, sampleBlock());

    rig.faults->clear();
    rig.clock->advance(std::chrono::milliseconds(100));
    // This call completes the restore but gives out no data; the next one, 10 ms later, is the
    // first to return a sample.
    EXPECT_FALSE(rig.device.getAllDataNoexcept().has_value()) << "still the reset state";
    rig.clock->advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(rig.device.getAllDataNoexcept().has_value());

    expectHoldsRecord(rig);
    EXPECT_FALSE(rig.impl().reset_watch.restore_pending.load());
    EXPECT_EQ(rig.device.getDiagnostics().chip_resets_detected, 1u);
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning,
                             "BNO055 reset itself (found in CONFIGMODE); restoring the recorded "
                             "configuration"),
              1);
    EXPECT_EQ(resetWrites(*rig.chip), 0);
}

// One case for each part of the record that can be refused. The oscillator case uses SYS_TRIGGER,
// the register that holds CLK_SEL.
INSTANTIATE_TEST_SUITE_P(
    EveryRestoreStep, RefusedRestoreWriteTest,
    ::testing::Values(
        RefusedRestoreWrite{"Oscillator", TransportCall::Kind::Write8, SYS_TRIGGER},
        RefusedRestoreWrite{"Units", TransportCall::Kind::Write8, UNIT_SEL},
        RefusedRestoreWrite{"AxisRemap", TransportCall::Kind::Write8, AXIS_MAP_CONFIG},
        RefusedRestoreWrite{"AxisSign", TransportCall::Kind::Write8, AXIS_MAP_SIGN},
        RefusedRestoreWrite{"Offsets", TransportCall::Kind::WriteLen, ACC_OFFSET_X_LSB},
        RefusedRestoreWrite{"Mode", TransportCall::Kind::Write8, OPR_MODE}),
    [](const ::testing::TestParamInfo<RefusedRestoreWrite>& info) { return info.param.name; });

// Written but not taken (the chip acknowledged the block outside CONFIGMODE and kept its
// old value): the read-back catches it and the restore is tried again from the start.
TEST(ReconnectionTest, RestoreReadsBackAndRetriesAWriteTheChipDidNotKeep) {
    SimRig rig = configuredRig(OpMode::NDOF);
    rig.chip->resetNow();
    rig.clock->advance(tarvik_test::kDefaultBoot);
    int swallowed = 1;
    // Capturing rig by reference is fine here because the predicate is kept by that same rig. The
    // count is tested last, so only the first offset block is disturbed and the repeated one is
    // kept.
    rig.faults->set([&rig, swallowed](const TransportCall& call) mutable {
        if (call.kind == TransportCall::Kind::WriteLen && call.reg == ACC_OFFSET_X_LSB &&
            swallowed-- > 0) {
            // Another program switches the chip into a fusion mode just before the block
            // arrives: the chip acknowledges it and keeps its zeros.
            rig.chip->poke(0, OPR_MODE, MODE_NDOF);
        }
        // The transfer is reported as successful, so only reading the offsets back can show that
        // they were not stored.
        return false;
    });

    EXPECT_FALSE(rig.device.getAllDataNoexcept().has_value());

    const std::vector<std::string> lines = rig.trace->lines();
    const std::string block_write =
        tarvik_test::blockWriteLine(ACC_OFFSET_X_LSB, sampleBlock().data(), OFFSET_BLOCK_LEN);
    // Once for the block the chip ignored and once for the repeated restore, both within the
    // single call above.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), block_write), 2);
    expectHoldsRecord(rig);
    EXPECT_FALSE(rig.impl().reset_watch.restore_pending.load());
}

TEST(OneShotWriteTest, TransportTakesBlocksOfAnyLengthAndNothingIsCountedOrLogged) {
    SimRig rig = makeStartedRig(OpMode::Config);
    tarvik::BNO055::Impl& impl = rig.impl();
    std::vector<uint8_t> block(32, 0x01);

    // 32 bytes are more than the 22 of the offset block. Either result is accepted; the check
    // below only demands a single transfer whose outcome in the trace agrees with the returned
    // value.
    const bool written = impl.writeLen_raw(ACC_OFFSET_X_LSB, block.data(), 32);

    const std::string line = tarvik_test::blockWriteLine(ACC_OFFSET_X_LSB, block.data(), 32);
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({written ? line : failed(line)}));

    rig.trace->clear();
    // From here on each transfer fails, which would set off retries, counters and log messages if
    // these calls had them.
    rig.faults->set([](const TransportCall&) { return true; });
    EXPECT_FALSE(impl.write8_raw(OPR_MODE, MODE_NDOF));
    EXPECT_FALSE(impl.writeLen_raw(ACC_OFFSET_X_LSB, block.data(), 22));
    EXPECT_EQ(rig.trace->lines().size(), 2u);  // one attempt each, no retry
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.write_failures, 0u);
    EXPECT_TRUE(rig.log->entries().empty());
}

}  // namespace
