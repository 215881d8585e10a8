// Recovery by full reconnection: the chip is reset and gets back the configuration the
// driver last recorded; every way the recovery can fail stops it where it failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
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

const std::string kReconnecting = "WARNING Attempting to reconnect I2C and reinitialize BNO055...";

tarvik::OffsetBlock sampleBlock() {
    tarvik::OffsetBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(0x40 + i);
    }
    return block;
}

using Restore = tarvik_test::Record;
using tarvik_test::concat;

// The chip reset and the restore writes, with the chip's waits, as a successful
// reconnection performs them once the link has been reopened.
std::vector<std::string> resetAndRestore(const Restore& restore) {
    return concat(concat({rd(CHIP_ID), wr(SYS_TRIGGER, RST_SYS)}, tarvik_test::bootPolls()),
                  concat({sleepMs(50)}, tarvik_test::recordWrites(restore, true)));
}

std::vector<std::string> threeFailedReadsThenReopen(uint8_t reg) {
    return {failed(rd(reg)), sleepMs(5), failed(rd(reg)), sleepMs(5), failed(rd(reg)),
            sleepMs(5),      "close",    sleepMs(100),    "open"};
}

TEST(ReconnectionTest, ResetsTheChipAndRestoresPlacementCrystalOffsetsAndMode) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setAxisSign(AxisMapSign::P6);
    rig.device.setExtCrystalUse(true);
    rig.device.setSensorOffsets(sampleBlock());
    rig.chip->setTemperature(-7);
    const uint64_t resets_before = rig.chip->faultCounts().resets;
    rig.clearRecords();
    rig.chip->failNext(3, kReadNak);

    EXPECT_EQ(rig.device.getTemperature(), -7);

    Restore restore;
    restore.remap = 0x21;
    restore.sign = 0x07;
    restore.crystal = true;
    restore.offsets = sampleBlock();
    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines(concat(concat(threeFailedReadsThenReopen(TEMP), resetAndRestore(restore)),
                               {rd(TEMP)})));
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"WARNING I2C/UART read failed, retrying...",
                         "WARNING I2C/UART read failed, retrying...",
                         "WARNING I2C/UART read failed, retrying...", kReconnecting,
                         "INFO BNO055 reconnected successfully and state restored"}));
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.read_failures, 3u);
    EXPECT_EQ(diagnostics.write_failures, 0u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 1u);

    // The chip itself went through a reset and holds the restored configuration.
    EXPECT_EQ(rig.chip->faultCounts().resets, resets_before + 1);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_SIGN), 0x07);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    for (int i = 0; i < OFFSET_BLOCK_LEN; ++i) {
        EXPECT_EQ(rig.chip->peek(0, static_cast<uint8_t>(ACC_OFFSET_X_LSB + i)), sampleBlock()[i]);
    }
    EXPECT_EQ(rig.calls->closes.load(), 1);
    EXPECT_EQ(rig.calls->close_without_open.load(), 0);
}

TEST(ReconnectionTest, ChipThatResetItselfGetsItsConfigurationBack) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setSensorOffsets(sampleBlock());
    rig.chip->setTemperature(30);
    rig.chip->resetNow();  // a brown-out: power-on registers, then a boot period
    ASSERT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), AXIS_MAP_P1);

    EXPECT_EQ(rig.device.getTemperature(), 30);

    EXPECT_EQ(rig.device.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    for (int i = 0; i < OFFSET_BLOCK_LEN; ++i) {
        EXPECT_EQ(rig.chip->peek(0, static_cast<uint8_t>(ACC_OFFSET_X_LSB + i)), sampleBlock()[i]);
    }
}

TEST(ReconnectionTest, WithoutRecordedOffsetsTheModeFollowsTheAxisSign) {
    SimRig rig = makeStartedRig(OpMode::IMUPlus);
    rig.chip->failNext(3, kReadNak);

    EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value());

    Restore restore;
    restore.mode = MODE_IMU;
    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines(concat(concat(threeFailedReadsThenReopen(TEMP), resetAndRestore(restore)),
                               {rd(TEMP)})));
}

TEST(ReconnectionTest, SetterInterruptedByAReconnectionRestoresConfigModeAndTheNewValue) {
    // A setter records Config and its value before writing, so a reconnection in between
    // brings the chip back to exactly that state before the setter goes on.
    SimRig rig = makeStartedRig(OpMode::NDOF);
    int refusals = 3;
    rig.faults->set([refusals](const TransportCall& call) mutable {
        return call.kind == TransportCall::Kind::Write8 && call.reg == AXIS_MAP_CONFIG &&
               refusals-- > 0;
    });

    rig.device.setAxisRemap(AxisMapConfig::P0);

    Restore restore;
    restore.remap = 0x21;
    restore.mode = CONFIGMODE;
    const std::vector<std::string> expected = concat(
        concat({wr(OPR_MODE, CONFIGMODE), sleepMs(19), failed(wr(AXIS_MAP_CONFIG, 0x21)),
                sleepMs(5), failed(wr(AXIS_MAP_CONFIG, 0x21)), sleepMs(5),
                failed(wr(AXIS_MAP_CONFIG, 0x21)), sleepMs(5), "close", sleepMs(100), "open"},
               resetAndRestore(restore)),
        {wr(AXIS_MAP_CONFIG, 0x21), wr(OPR_MODE, MODE_NDOF), sleepMs(7)});
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(expected));
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.impl().config.current_mode, MODE_NDOF);
}

TEST(ReconnectionTest, LinkThatCannotBeReopenedEndsTheRecoveryWithoutAMessageOfItsOwn) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.faults->set(
        [](const TransportCall& call) { return call.kind != TransportCall::Kind::Open; });
    rig.chip->setLinkPresent(false);

    EXPECT_FALSE(rig.device.getTemperatureNoexcept().has_value());

    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines({failed(rd(TEMP)), sleepMs(5), failed(rd(TEMP)), sleepMs(5),
                         failed(rd(TEMP)), sleepMs(5), "close", sleepMs(100), "open failed"}));
    EXPECT_EQ(rig.log->lines().back(), "ERROR I2C/UART read failed permanently");
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning,
                             "Attempting to reconnect I2C and reinitialize BNO055..."),
              1);
    EXPECT_EQ(rig.log->entries().size(), 5u);
    EXPECT_EQ(rig.impl().fd, -1);
}

TEST(ReconnectionTest, ChipThatDoesNotBootAfterTheResetIsPolledForOneAndAHalfSeconds) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    bool reset_sent = false;
    rig.faults->set([reset_sent](const TransportCall& call) mutable {
        if (call.kind == TransportCall::Kind::Write8 && call.reg == SYS_TRIGGER &&
            call.data == std::vector<uint8_t>{RST_SYS}) {
            reset_sent = true;
            return false;
        }
        // Before the reset only the temperature read fails; after it the chip stays mute.
        return call.kind == TransportCall::Kind::Read8 && (reset_sent || call.reg == TEMP);
    });

    EXPECT_FALSE(rig.device.getTemperatureNoexcept().has_value());

    std::vector<std::string> expected = concat(
        threeFailedReadsThenReopen(TEMP), {rd(CHIP_ID), wr(SYS_TRIGGER, RST_SYS), sleepMs(20)});
    for (int poll = 0; poll < 150; ++poll) {
        expected.push_back(failed(rd(CHIP_ID)));
        expected.push_back(sleepMs(10));
    }
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines(expected));
    const std::vector<std::string> log = rig.log->lines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(joinLines({log.end() - 2, log.end()}),
              joinLines({"ERROR Reconnection failed: BNO055 did not boot after reset",
                         "ERROR I2C/UART read failed permanently"}));
}

struct RefusedRestoreWrite {
    const char* name;
    TransportCall::Kind kind;
    uint8_t reg;
    std::vector<uint8_t> value;  // empty: any block
};

class RefusedRestoreWriteTest : public ::testing::TestWithParam<RefusedRestoreWrite> {};

TEST_P(RefusedRestoreWriteTest, EndsTheReconnectionThereWithoutAMessageOfItsOwn) {
    const RefusedRestoreWrite& refused = GetParam();
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setSensorOffsets(sampleBlock());
    rig.clearRecords();
    bool reset_sent = false;
    int temperature_failures = 3;
    rig.faults->set([=](const TransportCall& call) mutable {
        if (call.kind == TransportCall::Kind::Read8 && call.reg == TEMP) {
            return temperature_failures-- > 0;
        }
        if (call.kind == TransportCall::Kind::Write8 && call.reg == SYS_TRIGGER &&
            call.data == std::vector<uint8_t>{RST_SYS}) {
            reset_sent = true;
            return false;
        }
        return reset_sent && call.kind == refused.kind && call.reg == refused.reg &&
               (refused.value.empty() || call.data == refused.value);
    });

    EXPECT_FALSE(rig.device.getTemperatureNoexcept().has_value());

    const std::vector<std::string> lines = rig.trace->lines();
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_NE(last.find(" failed"), std::string::npos) << last;
    // Identity polls refused while the chip boots are not part of the restore.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find(" failed") != std::string::npos &&
                                       line != failed(rd(CHIP_ID));
                            }),
              4)
        << "three refused temperature reads and the refused restore write, nothing after it";
    const std::vector<std::string> log = rig.log->lines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(joinLines({log.end() - 2, log.end()}),
              joinLines({kReconnecting, "ERROR I2C/UART read failed permanently"}));
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.write_failures, 0u);  // restore writes are one-shot and uncounted
    EXPECT_EQ(diagnostics.read_failures, 4u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRestoreStep, RefusedRestoreWriteTest,
    ::testing::Values(
        RefusedRestoreWrite{"PowerMode", TransportCall::Kind::Write8, PWR_MODE, {}},
        RefusedRestoreWrite{"Page", TransportCall::Kind::Write8, PAGE_ID, {}},
        RefusedRestoreWrite{
            "Oscillator", TransportCall::Kind::Write8, SYS_TRIGGER, {INTERNAL_OSCILLATOR}},
        RefusedRestoreWrite{"Units", TransportCall::Kind::Write8, UNIT_SEL, {}},
        RefusedRestoreWrite{"ConfigMode", TransportCall::Kind::Write8, OPR_MODE, {CONFIGMODE}},
        RefusedRestoreWrite{"AxisRemap", TransportCall::Kind::Write8, AXIS_MAP_CONFIG, {}},
        RefusedRestoreWrite{"AxisSign", TransportCall::Kind::Write8, AXIS_MAP_SIGN, {}},
        RefusedRestoreWrite{"Offsets", TransportCall::Kind::WriteLen, ACC_OFFSET_X_LSB, {}},
        RefusedRestoreWrite{"FinalMode", TransportCall::Kind::Write8, OPR_MODE, {MODE_NDOF}}),
    [](const ::testing::TestParamInfo<RefusedRestoreWrite>& info) { return info.param.name; });

TEST(ReconnectionTest, UnacknowledgedResetWriteFailsQuietly) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    int temperature_failures = 3;
    rig.faults->set([temperature_failures](const TransportCall& call) mutable {
        if (call.kind == TransportCall::Kind::Read8 && call.reg == TEMP) {
            return temperature_failures-- > 0;
        }
        return call.kind == TransportCall::Kind::Write8 && call.reg == SYS_TRIGGER;
    });

    EXPECT_FALSE(rig.device.getTemperatureNoexcept().has_value());

    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines(concat(threeFailedReadsThenReopen(TEMP),
                               {rd(CHIP_ID), failed(wr(SYS_TRIGGER, RST_SYS))})));
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"WARNING I2C/UART read failed, retrying...",
                         "WARNING I2C/UART read failed, retrying...",
                         "WARNING I2C/UART read failed, retrying...", kReconnecting,
                         "ERROR I2C/UART read failed permanently"}));
}

TEST(OneShotWriteTest, TransportTakesBlocksOfAnyLengthAndNothingIsCountedOrLogged) {
    SimRig rig = makeStartedRig(OpMode::Config);
    tarvik::BNO055::Impl& impl = rig.impl();
    std::vector<uint8_t> block(32, 0x01);

    const bool written = impl.writeLen_raw(ACC_OFFSET_X_LSB, block.data(), 32);

    const std::string line = tarvik_test::blockWriteLine(ACC_OFFSET_X_LSB, block.data(), 32);
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({written ? line : failed(line)}));

    rig.trace->clear();
    rig.faults->set([](const TransportCall&) { return true; });
    EXPECT_FALSE(impl.write8_raw(OPR_MODE, MODE_NDOF));
    EXPECT_FALSE(impl.writeLen_raw(ACC_OFFSET_X_LSB, block.data(), 22));
    EXPECT_EQ(rig.trace->lines().size(), 2u);  // one attempt each, no retry
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.write_failures, 0u);
    EXPECT_TRUE(rig.log->entries().empty());
}

}  // namespace
