// SPDX-License-Identifier: MIT
// A chip that resets itself (brown-out, a glitch on its reset line) keeps answering, in
// CONFIGMODE at its reset values. The read path must notice it, hold back the zero records,
// count the reset, log it once and put the recorded configuration back, and no read taken
// in that state may replace the offsets kept for restore. A reconnection must leave every
// value a reader sees unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::BNO055;
using tarvik::LogLevel;
using tarvik::OpMode;
using tarvik_test::concat;
using tarvik_test::joinLines;
using tarvik_test::makeStartedRig;
using tarvik_test::rd;
using tarvik_test::rdBlock;
using tarvik_test::Record;
using tarvik_test::SimRig;
using namespace tarvik_test::datasheet;
using namespace std::chrono_literals;

const std::string kResetNoticed =
    "BNO055 reset itself (found in CONFIGMODE); restoring the recorded configuration";

tarvik::OffsetBlock goodOffsets() {
    tarvik::OffsetBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(0x20 + i);
    }
    return block;
}

// A started handle with a placement and offsets of its own, which a reset wipes out.
SimRig configuredRig(OpMode mode, bno055sim::ChipOptions options = {}) {
    SimRig rig = makeStartedRig(mode, options);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setAxisSign(AxisMapSign::P6);
    rig.device.setSensorOffsets(goodOffsets());
    rig.clearRecords();
    return rig;
}

Record recordOf(OpMode mode) {
    Record record;
    record.remap = 0x21;
    record.sign = 0x07;
    record.offsets = goodOffsets();
    record.mode = static_cast<uint8_t>(mode);
    return record;
}

void expectRestored(const SimRig& rig, OpMode mode) {
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), static_cast<uint8_t>(mode));
    EXPECT_EQ(rig.chip->peek(0, UNIT_SEL), UNITS_SI_DPS_DEGREES_CELSIUS);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_SIGN), 0x07);
    EXPECT_EQ(tarvik_test::peekOffsets(*rig.chip), goodOffsets());
}

struct ResetReader {
    const char* name;
    OpMode mode;
    std::function<bool(BNO055&)> read;  // true: a value was delivered
    std::string transfer;               // the reading's line in the trace
    // Readings that may be zero on a healthy chip (a level body, a resting one) leave the
    // reset to the once-a-second check.
    bool needs_periodic_check;
};

class ResetWatchReaderTest : public ::testing::TestWithParam<ResetReader> {};

TEST_P(ResetWatchReaderTest, ResetIsNoticedCountedLoggedOnceAndUndone) {
    const ResetReader& reader = GetParam();
    SimRig rig = configuredRig(reader.mode);
    const uint64_t resets_before = rig.chip->faultCounts().resets;
    rig.chip->resetNow();
    rig.clock->advance(reader.needs_periodic_check ? 1s : tarvik_test::kDefaultBoot);

    EXPECT_FALSE(reader.read(rig.device)) << "the reset state is no reading";

    // Recorded in CONFIGMODE, the mode cannot tell: the offsets, cleared by the reset, do.
    std::vector<std::string> check = {reader.transfer, tarvik_test::stateRead()};
    if (reader.mode == OpMode::Config) {
        check.push_back(rdBlock(ACC_OFFSET_X_LSB, OFFSET_BLOCK_LEN));
    }
    EXPECT_EQ(joinLines(rig.trace->lines()),
              joinLines(concat(check, tarvik_test::restoreAfterReset(recordOf(reader.mode)))));
    EXPECT_EQ(joinLines(rig.log->lines()), joinLines({"WARNING " + kResetNoticed}));
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.chip_resets_detected, 1u);
    EXPECT_EQ(diagnostics.reset_records_skipped, 1u);
    tarvik_test::expectCounters(rig, 0, 0, 0);
    EXPECT_EQ(rig.chip->faultCounts().resets, resets_before + 1) << "no reset of the driver's own";
    expectRestored(rig, reader.mode);
    if (reader.mode == OpMode::AMG) {
        EXPECT_EQ(rig.chip->peek(1, ACC_CONFIG), ACC_4G_1000HZ_NORMAL);
        EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
    }

    rig.clock->advance(10ms);
    EXPECT_TRUE(reader.read(rig.device)) << "readings flow again";
    EXPECT_EQ(rig.log->lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindOfReading, ResetWatchReaderTest,
    ::testing::Values(
        ResetReader{"FusionBurst", OpMode::NDOF,
                    [](BNO055& d) { return d.getAllDataNoexcept().has_value(); },
                    rdBlock(ACC_DATA_X_LSB, 45), false},
        ResetReader{"RawBurstInAmg", OpMode::AMG,
                    [](BNO055& d) { return d.getRawSensorDataNoexcept().has_value(); },
                    rdBlock(ACC_DATA_X_LSB, 18), false},
        ResetReader{"Quaternion", OpMode::IMUPlus,
                    [](BNO055& d) { return d.getQuaternionNoexcept().has_value(); },
                    rdBlock(QUA_DATA_W_LSB, 8), false},
        ResetReader{"Accelerometer", OpMode::AccOnly,
                    [](BNO055& d) { return d.getAccelerometerNoexcept().has_value(); },
                    rdBlock(ACC_DATA_X_LSB, 6), false},
        ResetReader{"EulerAngles", OpMode::NDOF,
                    [](BNO055& d) { return d.getEulerAnglesNoexcept().has_value(); },
                    rdBlock(EUL_HEADING_LSB, 6), true},
        ResetReader{"Temperature", OpMode::NDOF,
                    [](BNO055& d) { return d.getTemperatureNoexcept().has_value(); }, rd(TEMP),
                    true},
        // In CONFIGMODE the mode cannot tell; the offsets (back at zero) can.
        ResetReader{"GyroscopeInConfigMode", OpMode::Config,
                    [](BNO055& d) { return d.getGyroscopeNoexcept().has_value(); },
                    rdBlock(GYR_DATA_X_LSB, 6), true}),
    [](const ::testing::TestParamInfo<ResetReader>& info) { return info.param.name; });

TEST(ResetWatchTest, HealthyChipCostsOneStateReadPerSecond) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setMotion({10.0, 5.0, 20.0, 0.0, 0.0, 0.0});

    int delivered = 0;
    for (int cycle = 0; cycle < 300; ++cycle) {  // 3 s at 100 Hz
        rig.clock->advance(10ms);
        delivered += rig.device.getAllDataNoexcept().has_value() ? 1 : 0;
    }

    EXPECT_EQ(delivered, 300);
    const std::vector<std::string> lines = rig.trace->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), tarvik_test::stateRead()), 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), rdBlock(ACC_DATA_X_LSB, 45)), 300);
    EXPECT_EQ(rig.device.getDiagnostics().chip_resets_detected, 0u);
}

TEST(ResetWatchTest, ZeroReadingsOfAHealthyChipAreDeliveredAndCheckedAtMostTenTimesASecond) {
    SimRig rig = makeStartedRig(OpMode::AMG);
    rig.chip->setOutputBytes(ACC_DATA_X_LSB, std::vector<uint8_t>(18, 0));  // a body in free fall

    int delivered = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {  // 1 s at 100 Hz
        delivered += rig.device.getRawSensorDataNoexcept().has_value() ? 1 : 0;
        rig.clock->advance(10ms);
    }

    EXPECT_EQ(delivered, 100);
    const std::vector<std::string> lines = rig.trace->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), tarvik_test::stateRead()), 10);
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.chip_resets_detected, 0u);
    EXPECT_EQ(diagnostics.reset_records_skipped, 0u);
}

// Two workers meet the reset state at once: one runs the check, the other cannot (the
// sequence lock is taken) and must not deliver the zeros meanwhile. Zeros that a check
// found genuine are delivered from then on.
TEST(ResetWatchTest, ZerosThatNoCheckConfirmedAreNotDelivered) {
    SimRig rig = makeStartedRig(OpMode::AMG);
    rig.clock->advance(10ms);
    ASSERT_TRUE(rig.device.getRawSensorDataNoexcept().has_value());
    rig.chip->setOutputBytes(ACC_DATA_X_LSB, std::vector<uint8_t>(18, 0));

    std::promise<void> held;
    std::promise<void> release;
    std::thread checker([&] {
        std::lock_guard<std::recursive_mutex> sequence(rig.impl().sequence_mutex);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_FALSE(rig.device.getRawSensorDataNoexcept().has_value())
        << "zeros that no check confirmed";
    release.set_value();
    checker.join();

    rig.clock->advance(10ms);
    EXPECT_TRUE(rig.device.getRawSensorDataNoexcept().has_value()) << "checked: genuine zeros";
    rig.clock->advance(10ms);
    EXPECT_TRUE(rig.device.getRawSensorDataNoexcept().has_value()) << "the same run";
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.reset_records_skipped, 1u);
    EXPECT_EQ(diagnostics.chip_resets_detected, 0u);
}

TEST(ResetWatchTest, FusionQuaternionOfAllZerosIsNeverDelivered) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setOutputBytes(QUA_DATA_W_LSB, std::vector<uint8_t>(8, 0));

    for (int cycle = 0; cycle < 20; ++cycle) {
        EXPECT_FALSE(rig.device.getAllDataNoexcept().has_value());
        rig.clock->advance(10ms);
    }

    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.reset_records_skipped, 20u);
    EXPECT_EQ(diagnostics.chip_resets_detected, 0u) << "the chip itself holds its configuration";
}

TEST(ResetWatchTest, ReadsBeforeTheFirstBeginAreNotWatched) {
    SimRig rig = tarvik_test::makeSimRig();
    rig.clock->advance(5s);

    EXPECT_TRUE(rig.device.getAccelerometerNoexcept().has_value());

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({"open", rdBlock(ACC_DATA_X_LSB, 6)}));
}

// The offsets copy kept for restore, and the calibration file, come only from a chip that
// still holds the configuration.
class OffsetsAfterResetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = "/tmp/trust-offsets-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        file_ = directory_ + "/calibration.bin";
    }
    void TearDown() override {
        std::remove(file_.c_str());
        ::rmdir(directory_.c_str());
    }

    static std::vector<char> contentOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string directory_;
    std::string file_;
};

TEST_F(OffsetsAfterResetTest, ReadInTheResetStateKeepsTheGoodCopyAndRestoresIt) {
    SimRig rig = configuredRig(OpMode::NDOF);
    rig.chip->resetNow();
    rig.clock->advance(tarvik_test::kDefaultBoot);
    tarvik::OffsetBlock block{};

    EXPECT_FALSE(rig.device.getSensorOffsets(block));

    EXPECT_TRUE(rig.impl().config.saved_offsets_valid);
    EXPECT_EQ(rig.impl().config.saved_offsets, goodOffsets());
    EXPECT_EQ(rig.device.getDiagnostics().chip_resets_detected, 1u);
    expectRestored(rig, OpMode::NDOF);
    // Read again, the chip reports the good block.
    EXPECT_TRUE(rig.device.getSensorOffsets(block));
    EXPECT_EQ(block, goodOffsets());
}

TEST_F(OffsetsAfterResetTest, SaveInTheResetStateLeavesTheCalibrationFileAlone) {
    SimRig rig = configuredRig(OpMode::NDOF);
    ASSERT_TRUE(rig.device.saveCalibrationFile(file_));
    const std::vector<char> saved = contentOf(file_);
    ASSERT_EQ(saved.size(), 22u);
    rig.chip->resetNow();
    rig.clock->advance(tarvik_test::kDefaultBoot);

    EXPECT_FALSE(rig.device.saveCalibrationFile(file_));

    EXPECT_EQ(contentOf(file_), saved);
    EXPECT_EQ(rig.impl().config.saved_offsets, goodOffsets());
}

TEST(ReconnectionValuesTest, ReconnectionChangesNoValueAReaderSees) {
    // Values are compared exactly, so the chip's samples carry no noise: only a setting the
    // reconnection lost could change one.
    bno055sim::ChipOptions without_noise;
    without_noise.noise = false;
    SimRig rig = configuredRig(OpMode::NDOF, without_noise);
    rig.device.setExtCrystalUse(true);
    // A start-up after the settings were made: it must put them on the chip itself.
    ASSERT_TRUE(rig.device.reset());
    rig.chip->setOrientation(0.9, 0.1, 0.3, 0.2);
    const auto before = rig.device.getAllDataNoexcept();
    ASSERT_TRUE(before.has_value());

    rig.chip->failNext(3, tarvik_test::kReadNak);  // the temperature read reconnects
    EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value());
    ASSERT_EQ(rig.device.getDiagnostics().reconnect_attempts, 1u);
    const auto after = rig.device.getAllDataNoexcept();

    ASSERT_TRUE(after.has_value());
    const auto same = [](const tarvik::Vector3& a, const tarvik::Vector3& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    };
    EXPECT_TRUE(same(before->accel, after->accel));
    EXPECT_TRUE(same(before->mag, after->mag));
    EXPECT_TRUE(same(before->gravity, after->gravity));
    EXPECT_TRUE(same(before->euler, after->euler));
    EXPECT_EQ(before->quat.w, after->quat.w);
    EXPECT_EQ(before->quat.z, after->quat.z);
    EXPECT_EQ(rig.chip->peek(0, SYS_TRIGGER) & CLK_SEL, CLK_SEL);
}

TEST(ReconnectionValuesTest, AmgSensorSettingsSurviveAReconnection) {
    SimRig rig = makeStartedRig(OpMode::AMG);
    rig.chip->failNext(3, tarvik_test::kReadNak);

    EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value());

    ASSERT_EQ(rig.device.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(rig.chip->peek(1, ACC_CONFIG), ACC_4G_1000HZ_NORMAL);
    EXPECT_EQ(rig.chip->peek(1, GYR_CONFIG_0), GYR_2000DPS_523HZ);
    EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_AMG);
}

}  // namespace
