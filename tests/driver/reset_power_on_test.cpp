// SPDX-License-Identifier: MIT
// Resets recognised by the chip's mode, whatever UNIT_SEL powers on with (the datasheet
// gives both 0x80 and 0x00), on every path that can meet one; configuration changed by
// another program while the chip keeps its mode; and the calibration through a flaky bus
// with workers and a user thread at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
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
using tarvik::OffsetBlock;
using tarvik::OpMode;
using tarvik_test::makeStartedRig;
using tarvik_test::SimRig;
using tarvik_test::TransportCall;
using namespace tarvik_test::datasheet;
using namespace std::chrono_literals;

const char* const kResetNoticed =
    "BNO055 reset itself (found in CONFIGMODE); restoring the recorded configuration";
const char* const kChangedOutside =
    "BNO055 configuration changed outside the driver; restoring the recorded configuration";

OffsetBlock goodOffsets() {
    OffsetBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(0x11 + 3 * i);
    }
    return block;
}

SimRig configuredRig() {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setAxisSign(AxisMapSign::P6);
    rig.device.setSensorOffsets(goodOffsets());
    rig.chip->clearTransactions();
    rig.clearRecords();
    return rig;
}

// A brown-out of a part whose UNIT_SEL powers on as `units`.
void brownOut(SimRig& rig, uint8_t units) {
    rig.chip->resetNow();
    rig.chip->poke(0, UNIT_SEL, units);
}

int softwareResets(const bno055sim::VirtualChip& chip) {
    int count = 0;
    for (const auto& t : chip.transactions()) {
        if (t.kind == bno055sim::TransferKind::Write && t.page == 0 && t.reg <= SYS_TRIGGER &&
            SYS_TRIGGER < t.reg + t.data.size() && (t.data[SYS_TRIGGER - t.reg] & RST_SYS) != 0) {
            ++count;
        }
    }
    return count;
}

void expectHoldsRecord(SimRig& rig) {
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(rig.chip->peek(0, UNIT_SEL), UNITS_SI_DPS_DEGREES_CELSIUS);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_SIGN), 0x07);
    EXPECT_EQ(tarvik_test::peekOffsets(*rig.chip), goodOffsets());
    EXPECT_EQ(rig.impl().snapshotConfig().saved_offsets, goodOffsets());
}

struct ResetPath {
    const char* name;
    // Meets the reset (the chip has been browned out just before) and ends once the
    // driver has answered it.
    std::function<void(SimRig&, uint8_t units)> meet;
};

const ResetPath kResetPaths[] = {
    // Only a worker reads: the chip answers again, in CONFIGMODE.
    {"ReadPath",
     [](SimRig& rig, uint8_t) {
         rig.clock->advance(tarvik_test::kDefaultBoot);
         EXPECT_FALSE(rig.device.getAllDataNoexcept().has_value());
     }},
    // A register read runs into the boot silence and reconnects.
    {"Reconnection",
     [](SimRig& rig, uint8_t) { EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value()); }},
    // An offset read (the automatic save) finds the chip reset: nothing read is kept.
    {"OffsetRead",
     [](SimRig& rig, uint8_t) {
         rig.clock->advance(tarvik_test::kDefaultBoot);
         OffsetBlock block{};
         EXPECT_FALSE(rig.device.getSensorOffsets(block));
     }},
    // The reset strikes inside the offset read's CONFIGMODE, where the mode cannot tell it:
    // the block the chip lost shows against the recorded one.
    {"InsideAnOffsetRead",
     [](SimRig& rig, uint8_t units) {
         bool struck = false;
         rig.faults->set([&rig, &struck, units](const TransportCall& call) {
             if (!struck && call.kind == TransportCall::Kind::ReadLen &&
                 call.reg == ACC_OFFSET_X_LSB) {
                 struck = true;
                 brownOut(rig, units);
             }
             return false;
         });
         OffsetBlock block{};
         const bool read = rig.device.getSensorOffsets(block);
         rig.faults->clear();
         EXPECT_TRUE(!read || block == goodOffsets());
         rig.clock->advance(10ms);
         rig.device.getAllDataNoexcept();
     }},
};

class PowerOnUnitsTest : public ::testing::TestWithParam<std::tuple<uint8_t, ResetPath>> {};

TEST_P(PowerOnUnitsTest, ResetIsRecognisedByTheModeAndTheRecordComesBack) {
    const auto& [units, path] = GetParam();
    SimRig rig = configuredRig();
    const bool inside_sequence = std::string(path.name) == "InsideAnOffsetRead";
    if (!inside_sequence) {
        brownOut(rig, units);
    }

    path.meet(rig, units);
    rig.clock->advance(10ms);

    EXPECT_TRUE(rig.device.getAllDataNoexcept().has_value());
    expectHoldsRecord(rig);
    EXPECT_EQ(rig.device.getDiagnostics().chip_resets_detected, 1u);
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning, kResetNoticed), 1);
    EXPECT_EQ(softwareResets(*rig.chip), 0);
}

INSTANTIATE_TEST_SUITE_P(BothPowerOnValues, PowerOnUnitsTest,
                         ::testing::Combine(::testing::Values(uint8_t{0x80}, uint8_t{0x00}),
                                            ::testing::ValuesIn(kResetPaths)),
                         [](const ::testing::TestParamInfo<PowerOnUnitsTest::ParamType>& info) {
                             char units[8];
                             std::snprintf(units, sizeof units, "0x%02X", std::get<0>(info.param));
                             return std::string("Units") + (units + 2) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST(ChangedOutsideTest, UnitsOrPlacementChangedInTheModeAreRestoredOnceLoggedOnceNotAReset) {
    SimRig rig = configuredRig();
    rig.clock->advance(1s);
    // Another program on the bus: still NDOF, other units and placement.
    rig.chip->poke(0, UNIT_SEL, 0x01);
    rig.chip->poke(0, AXIS_MAP_CONFIG, AXIS_MAP_P1);

    EXPECT_FALSE(rig.device.getAllDataNoexcept().has_value()) << "taken in other units";

    expectHoldsRecord(rig);
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning, kChangedOutside), 1);
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.chip_resets_detected, 0u);
    EXPECT_EQ(diagnostics.reset_records_skipped, 0u);
    // Only what differed was written, in CONFIGMODE, and the offsets were left alone.
    const std::vector<std::string> writes =
        tarvik_test::filterLines(rig.trace->lines(), tarvik_test::isWrite);
    EXPECT_EQ(tarvik_test::joinLines(writes),
              tarvik_test::joinLines({tarvik_test::wr(OPR_MODE, CONFIGMODE),
                                      tarvik_test::wr(UNIT_SEL, UNITS_SI_DPS_DEGREES_CELSIUS),
                                      tarvik_test::wr(AXIS_MAP_CONFIG, 0x21),
                                      tarvik_test::wr(OPR_MODE, MODE_NDOF)}));
}

TEST(ChangedOutsideTest, ChangeThatKeepsComingBackIsRestoredLessAndLessOften) {
    SimRig rig = configuredRig();
    std::vector<int> restored_at_second;
    for (int second = 1; second <= 40; ++second) {
        rig.clock->advance(1s);
        rig.chip->poke(0, UNIT_SEL, 0x01);  // the other program insists, every second
        rig.device.getAllDataNoexcept();
        if (rig.chip->peek(0, UNIT_SEL) == UNITS_SI_DPS_DEGREES_CELSIUS) {
            restored_at_second.push_back(second);
        }
    }

    // Restored at once, then after pauses of 1, 2, 4, 8 and 16 s.
    EXPECT_EQ(restored_at_second, (std::vector<int>{1, 2, 4, 8, 16, 32}));
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning, kChangedOutside), 1);
    EXPECT_EQ(rig.device.getDiagnostics().chip_resets_detected, 0u);
}

// The fault that matters most: a Raspberry Pi's I2C under clock stretching fails a fifth of
// the transfers for seconds at a time. With three readers, a user thread that reads the
// offsets and changes the placement, the automatic save armed and a brown-out now and
// then, the calibration and placement must never be lost, no reader may see zero offsets,
// and the driver never resets the chip itself.
class FlakyBusTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(FlakyBusTest, CalibrationAndPlacementSurviveNakWindowsWithEveryoneReading) {
    const uint8_t units = GetParam();
    bno055sim::ChipOptions options;
    options.calibrated = true;
    SimRig rig = makeStartedRig(OpMode::NDOF, options);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.device.setAxisSign(AxisMapSign::P6);
    rig.device.setSensorOffsets(goodOffsets());
    rig.chip->clearTransactions();
    rig.clock->setRealTimeShare(0.05);
    std::string directory = "/tmp/tarvik-flaky-XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    const std::string file = directory + "/calibration.bin";

    std::atomic<bool> running{true};
    std::atomic<int> zero_offset_reads{0};
    std::atomic<int> good_offset_reads{0};
    std::atomic<int> other_offset_reads{0};
    std::atomic<int> file_not_good{0};
    std::atomic<int> deliveries{0};
    ASSERT_TRUE(rig.device.startAsyncReading(100, [&](const BNO055::AllData&) { ++deliveries; }));
    ASSERT_TRUE(rig.device.startRawAsyncReading(100, [](const BNO055::RawSensorData&) {}));
    rig.device.enableAutoCalibration(file);
    std::thread user([&] {
        int round = 0;
        while (running.load()) {
            OffsetBlock block{};
            if (rig.device.getSensorOffsets(block)) {
                if (block == goodOffsets()) {
                    ++good_offset_reads;
                } else if (block == OffsetBlock{}) {
                    ++zero_offset_reads;
                } else {
                    ++other_offset_reads;
                }
            }
            rig.device.getTemperatureNoexcept();
            if (++round % 3 == 0) {
                rig.device.setAxisRemap(AxisMapConfig::P0);
                rig.device.saveCalibrationFile(file);
            }
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
            if (!bytes.empty() && (bytes.size() != 22 || !std::equal(bytes.begin(), bytes.end(),
                                                                     goodOffsets().begin()))) {
                ++file_not_good;
            }
            rig.clock->sleepFor(50ms);
        }
    });

    for (int window = 0; window < 4; ++window) {
        rig.chip->setFaultRate(
            0.2, bno055sim::Fault{bno055sim::BusResult::Nak, 0x07, bno055sim::Fault::Applies::Any});
        std::this_thread::sleep_for(300ms);  // about 3 s of the chip's time
        if (window % 2 == 1) {
            brownOut(rig, units);
        }
        std::this_thread::sleep_for(100ms);
        rig.chip->setFaultRate(0);
        std::this_thread::sleep_for(300ms);
    }
    running.store(false);
    user.join();
    rig.device.stopAsyncReading();
    rig.device.stopRawAsyncReading();
    rig.device.disableAutoCalibration();
    // The last brown-out's restore, if a check is still due, is made by the next reads.
    for (int read = 0; read < 20; ++read) {
        rig.clock->advance(100ms);
        rig.device.getAllDataNoexcept();
    }

    EXPECT_GT(deliveries.load(), 0);
    EXPECT_GT(good_offset_reads.load(), 0);
    EXPECT_EQ(zero_offset_reads.load(), 0);
    EXPECT_EQ(other_offset_reads.load(), 0);
    EXPECT_EQ(file_not_good.load(), 0);
    expectHoldsRecord(rig);
    EXPECT_EQ(softwareResets(*rig.chip), 0);
    std::remove(file.c_str());
    ::rmdir(directory.c_str());
}

INSTANTIATE_TEST_SUITE_P(BothPowerOnValues, FlakyBusTest,
                         ::testing::Values(uint8_t{0x80}, uint8_t{0x00}),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return info.param == 0 ? "Units00" : "Units80";
                         });

}  // namespace
