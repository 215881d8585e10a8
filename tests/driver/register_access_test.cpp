// SPDX-License-Identifier: MIT
// Retries, waits, failure counters and messages of the driver's register transfers, seen
// through the public operations that use them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::OpMode;
using tarvik_test::expectCounters;
using tarvik_test::failed;
using tarvik_test::joinLines;
using tarvik_test::kReadNak;
using tarvik_test::kWriteNak;
using tarvik_test::makeStartedRig;
using tarvik_test::rd;
using tarvik_test::rdBlock;
using tarvik_test::SimRig;
using tarvik_test::sleepMs;
using tarvik_test::TransportCall;
using tarvik_test::wr;
using namespace tarvik_test::datasheet;

// Drives a simulated BNO055 through public driver calls and checks how register transfers cope
// with failure. A test typically builds a rig, arranges faults on the chip or the transport, makes
// one call and compares the recorded trace, log lines and counters with exact expectations.
// Single-register transfers and block writes get three attempts, then a reconnection and, if that
// succeeds, one last attempt. Block reads take a cheaper path: growing waits, one reopening of the
// link and a dropped frame. The trace keeps transfers and sleeps in the order they happened, so a
// changed wait or an extra transfer fails the comparison.
const std::string kReadRetry = "WARNING I2C/UART read failed, retrying...";
// The log strings begin with the level because the recorded lines carry it in front of the
// message; the comparison is exact, so rewording a driver message means changing it here too.
const std::string kWriteRetry = "WARNING I2C/UART write failed, retrying...";
const std::string kReconnecting = "WARNING Attempting to reconnect I2C and reinitialize BNO055...";
const std::string kNotDetected = "ERROR Reconnection failed: BNO055 not detected or failed to boot";

// What a reconnection does on a link that opens but whose chip never answers CHIP_ID.
std::vector<std::string> reconnectionToASilentChip() {
    // The link stays closed for 100 ms before it is opened again.
    std::vector<std::string> lines = {"close", sleepMs(100), "open"};
    // One hundred polls 10 ms apart give the chip about a second to boot before the driver gives
    // up.
    for (int poll = 0; poll < 100; ++poll) {
        lines.push_back(failed(rd(CHIP_ID)));
        lines.push_back(sleepMs(10));
    }
    return lines;
}

// Two failures are the most a single read absorbs without reconnecting: the third attempt is the
// last before that step.
TEST(SingleRegisterReadTest, ThirdAttemptSucceedsAfterTwoCountedFailuresWithoutReconnecting) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setTemperature(21);
    rig.chip->failNext(2, kReadNak);

    EXPECT_EQ(rig.device.getTemperature(), 21);

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({
                                                 failed(rd(TEMP)),
                                                 sleepMs(5),
                                                 failed(rd(TEMP)),
                                                 sleepMs(5),
                                                 rd(TEMP),
                                             }));
    EXPECT_EQ(joinLines(rig.log->lines()), joinLines({kReadRetry, kReadRetry}));
    // The three numbers are write failures, read failures and reconnections, in that order.
    expectCounters(rig, 0, 2, 0);
}

// Two failures per call over three calls make 6 counted failures and no reconnection. If attempts
// carried over between calls, the second call would reach a third failure and reconnect.
TEST(SingleRegisterReadTest, EveryCallStartsItsAttemptsAfresh) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    for (int call = 0; call < 3; ++call) {
        rig.chip->failNext(2, kReadNak);
        EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value());
    }
    expectCounters(rig, 0, 6, 0);
}

TEST(SingleRegisterReadTest, SilentChipCostsThreeAttemptsAReconnectionAndAFinalError) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setSilent(true);

    EXPECT_FALSE(rig.device.getTemperatureNoexcept().has_value());

    // The 5 ms wait follows the third failure as well, before the reconnection starts.
    std::vector<std::string> expected = {
        failed(rd(TEMP)), sleepMs(5), failed(rd(TEMP)), sleepMs(5), failed(rd(TEMP)), sleepMs(5),
    };
    for (const std::string& line : reconnectionToASilentChip()) {
        expected.push_back(line);
    }
    // The reconnection failed, so no attempt follows it.
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(expected));
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({kReadRetry, kReadRetry, kReadRetry, kReconnecting, kNotDetected,
                         "ERROR I2C/UART read failed permanently"}));
    // Three failed attempts plus one more count for the read that failed for good make 4. The
    // hundred unanswered CHIP_ID polls are not counted as read failures, and the reconnection
    // counts although it failed.
    expectCounters(rig, 0, 4, 1);
}

TEST(BlockReadTest, SilentChipDropsTheFrameAfterGrowingWaitsAndOneReopen) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Taken after start-up, so that resets made while starting the rig do not disturb the
    // comparison at the end.
    const uint64_t resets_before = rig.chip->faultCounts().resets;
    rig.chip->setSilent(true);

    EXPECT_FALSE(rig.device.getEulerAnglesNoexcept().has_value());

    const std::string euler = rdBlock(EUL_HEADING_LSB, 6);
    // The wait grows by 0.5 ms with each failure, from 0.5 to 2.5 ms, 7.5 ms in all. The fifth
    // wait is followed by closing and reopening the link without a pause or a CHIP_ID poll, and
    // the sixth attempt is the last.
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({
                                                 failed(euler),
                                                 sleepMs(0.5),
                                                 failed(euler),
                                                 sleepMs(1.0),
                                                 failed(euler),
                                                 sleepMs(1.5),
                                                 failed(euler),
                                                 sleepMs(2.0),
                                                 failed(euler),
                                                 sleepMs(2.5),
                                                 "close",
                                                 "open",
                                                 failed(euler),
                                             }));
    // A dropped frame leaves a single warning, with no line per attempt, unlike the
    // single-register read.
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"WARNING I2C/UART readLen drop (frame skipped)"}));
    expectCounters(rig, 0, 6, 0);
    EXPECT_EQ(rig.chip->faultCounts().resets, resets_before);  // never a chip reset
}

TEST(BlockReadTest, ReopenedLinkDeliversTheReadingSilently) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Five failures use up the attempts before the reopening, so the sixth read, on the new link,
    // is the first to succeed.
    rig.chip->failNext(5, kReadNak);

    EXPECT_TRUE(rig.device.getEulerAnglesNoexcept().has_value());

    const std::vector<std::string> lines = rig.trace->lines();
    // Stops the test here if the trace is too short, since end() - 3 would otherwise point before
    // the first line.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(joinLines({lines.end() - 3, lines.end()}),
              joinLines({"close", "open", rdBlock(EUL_HEADING_LSB, 6)}));
    EXPECT_TRUE(rig.log->entries().empty());
    expectCounters(rig, 0, 5, 0);
}

TEST(BlockReadTest, FailedReopenLeavesTheLinkClosedAndTheNextCallOpensItAgain) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Transfers on the link already open fail through this filter, while opening is left to
    // setLinkPresent below, so the two faults can be told apart.
    rig.faults->set(
        [](const TransportCall& call) { return call.kind != TransportCall::Kind::Open; });
    rig.chip->setLinkPresent(false);

    EXPECT_FALSE(rig.device.getGravityNoexcept().has_value());
    // A descriptor of -1 marks the link as closed, which is what makes the next call open it
    // first.
    EXPECT_EQ(rig.impl().fd, -1);
    const std::vector<std::string> lines = rig.trace->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(joinLines({lines.end() - 2, lines.end()}), joinLines({"close", "open failed"}));
    // Five failed reads and the failed reopening, which takes the place of the sixth attempt, make
    // 6.
    expectCounters(rig, 0, 6, 0);

    rig.faults->clear();
    rig.chip->setLinkPresent(true);
    // Cleared so that the comparison below sees the second call alone: one open, then the read.
    rig.trace->clear();
    EXPECT_TRUE(rig.device.getGravityNoexcept().has_value());
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({"open", rdBlock(GRV_DATA_X_LSB, 6)}));
}

TEST(BlockReadTest, EveryAttemptOnAClosedLinkTriesToOpenIt) {
    // This rig has not been started, so its link has never been opened.
    SimRig rig = tarvik_test::makeSimRig();
    rig.chip->setLinkPresent(false);

    EXPECT_FALSE(rig.device.getAccelerometerNoexcept().has_value());

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({
                                                 "open failed",
                                                 sleepMs(0.5),
                                                 "open failed",
                                                 sleepMs(1.0),
                                                 "open failed",
                                                 sleepMs(1.5),
                                                 "open failed",
                                                 sleepMs(2.0),
                                                 "open failed",
                                                 sleepMs(2.5),
                                                 "open failed",
                                             }));
    // With no open link there is nothing to close, so the sixth attempt comes without the close
    // seen in the tests above.
    EXPECT_EQ(rig.calls->closes.load(), 0);
    expectCounters(rig, 0, 6, 0);
}

TEST(SingleRegisterWriteTest, FailedAttemptsAreRetriedFiveMillisecondsApart) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->failNext(2, kWriteNak);

    rig.device.setMode(OpMode::IMUPlus);

    // The 7 ms wait belongs to the mode switch and comes once, after the write that succeeded.
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({
                                                 failed(wr(OPR_MODE, MODE_IMU)),
                                                 sleepMs(5),
                                                 failed(wr(OPR_MODE, MODE_IMU)),
                                                 sleepMs(5),
                                                 wr(OPR_MODE, MODE_IMU),
                                                 sleepMs(7),
                                             }));
    EXPECT_EQ(joinLines(rig.log->lines()), joinLines({kWriteRetry, kWriteRetry}));
    expectCounters(rig, 2, 0, 0);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_IMU);
}

TEST(SingleRegisterWriteTest, WriteThatNeverLandsIsCountedLoggedAndStillRecorded) {
    SimRig rig = makeStartedRig(OpMode::Config);
    rig.chip->setSilent(true);

    rig.device.setMode(OpMode::NDOF);

    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({kWriteRetry, kWriteRetry, kWriteRetry, kReconnecting, kNotDetected,
                         "ERROR I2C/UART write failed permanently"}));
    expectCounters(rig, 4, 0, 1);
    // The requested mode is recorded even though the chip never took it, so the record and the
    // chip can differ after a failed write.
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
    const std::vector<std::string> lines = rig.trace->lines();
    EXPECT_EQ(lines.back(), sleepMs(7));  // the mode switch still waits for the chip
}

TEST(BlockWriteTest, FailedAttemptsAreRetriedAndCountedAsWriteFailures) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    int refusals = 2;
    // The lambda keeps its own copy of the counter, hence mutable. The kind is tested first, so
    // other transfers pass without using up a refusal: block writes see 2, then 1, both refused,
    // then 0, which passes.
    rig.faults->set([refusals](const TransportCall& call) mutable {
        return call.kind == TransportCall::Kind::WriteLen && refusals-- > 0;
    });
    tarvik::OffsetBlock block{};
    // Different values at both ends of the 22 bytes show below that the block landed whole and in
    // place.
    block[0] = 0x11;
    block[21] = 0x22;

    rig.device.setSensorOffsets(block);

    const std::string block_write = tarvik_test::blockWriteLine(ACC_OFFSET_X_LSB, block.data(), 22);
    // Storing offsets involves other transfers and waits too; the filter keeps the lines that
    // begin with the block's register and the 5 ms retry waits.
    EXPECT_EQ(
        joinLines(tarvik_test::filterLines(rig.trace->lines(),
                                           [](const std::string& line) {
                                               return line.rfind("write 55", 0) == 0 ||
                                                      line == "sleep 5ms";
                                           })),
        joinLines({failed(block_write), sleepMs(5), failed(block_write), sleepMs(5), block_write}));
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"WARNING I2C/UART writeLen failed, retrying...",
                         "WARNING I2C/UART writeLen failed, retrying..."}));
    expectCounters(rig, 2, 0, 0);
    EXPECT_EQ(rig.chip->peek(0, ACC_OFFSET_X_LSB), 0x11);
    EXPECT_EQ(rig.chip->peek(0, ACC_OFFSET_X_LSB + 21), 0x22);
}

TEST(BlockWriteTest, RefusedBlockEndsInAReconnectionAndOneLastAttempt) {
    // The chip answers everything but block writes: the reconnection finds it holding the
    // record and changes nothing, and the last attempt is refused like the others.
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.faults->set(
        [](const TransportCall& call) { return call.kind == TransportCall::Kind::WriteLen; });

    rig.device.setSensorOffsets(tarvik::OffsetBlock{});

    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"WARNING I2C/UART writeLen failed, retrying...",
                         "WARNING I2C/UART writeLen failed, retrying...",
                         "WARNING I2C/UART writeLen failed, retrying...", kReconnecting,
                         "INFO BNO055 reconnected successfully and state restored",
                         "ERROR I2C/UART writeLen failed permanently"}));
    // Three refused attempts and the refused last one make 4, and the reconnection counts although
    // it succeeded.
    expectCounters(rig, 4, 0, 1);
}

}  // namespace
