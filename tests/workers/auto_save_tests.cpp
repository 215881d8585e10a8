// SPDX-License-Identifier: MIT
// The AllData polling worker saves the calibration file once per arming, as soon as the chip
// reports full calibration; the raw polling worker never does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using tarvik::LogLevel;

constexpr const char* AUTO_SAVING = "Sensor fully calibrated. Auto-saving calibration offsets...";
constexpr uint8_t ACC_OFFSET_X_LSB = 0x55;
constexpr std::size_t OFFSET_BLOCK_SIZE = 22;

class AutoSave : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-autosave-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/calibration.bin";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    WorkerRig calibratedRig() {
        bno055sim::ChipOptions options;
        options.calibrated = true;
        WorkerRig rig = makeWorkerRig(options);
        // Distinct offsets, so the file shows they came from the chip.
        for (uint8_t i = 0; i < OFFSET_BLOCK_SIZE; ++i) {
            rig.chip->poke(0, static_cast<uint8_t>(ACC_OFFSET_X_LSB + i),
                           static_cast<uint8_t>(0x10 + i));
        }
        rig.device->enableAutoCalibration(path_);
        return rig;
    }

    int saves(const WorkerRig& rig) const { return rig.log->count(LogLevel::Info, AUTO_SAVING); }
    bool saved(const WorkerRig& rig, int count) const {
        return rig.log->count(LogLevel::Info, "Successfully saved calibration to: " + path_) ==
               count;
    }
    std::vector<uint8_t> fileBytes() const {
        std::ifstream file(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::string dir_;
    std::string path_;
};

TEST_F(AutoSave, AllDataWorkerSavesOncePerArmingEvenWithAnEmptyCallback) {
    WorkerRig rig = calibratedRig();
    ASSERT_TRUE(rig.device->startAsyncReading(100.0, {}));
    ASSERT_TRUE(waitUntil([&] { return saved(rig, 1); }));
    std::this_thread::sleep_for(300ms);
    rig.device->stopAsyncReading();
    EXPECT_EQ(saves(rig), 1);

    std::vector<uint8_t> expected;
    for (uint8_t i = 0; i < OFFSET_BLOCK_SIZE; ++i) {
        expected.push_back(static_cast<uint8_t>(0x10 + i));
    }
    EXPECT_EQ(fileBytes(), expected);

    // A new begin re-arms: the next worker saves once more.
    ASSERT_TRUE(rig.device->begin(tarvik::OpMode::NDOF));
    ASSERT_TRUE(rig.device->startAsyncReading(100.0, {}));
    EXPECT_TRUE(waitUntil([&] { return saved(rig, 2); }));
    std::this_thread::sleep_for(300ms);
    rig.device->stopAsyncReading();
    EXPECT_EQ(saves(rig), 2);
}

// A save that cannot succeed (here: its directory is missing) must leave the stream alone:
// no mode switch, every cycle delivered, and one attempt per back-off wait.
TEST_F(AutoSave, FailingSaveNeverTakesTheChipOutOfItsModeAndBacksOff) {
    WorkerRig rig = calibratedRig();
    const std::string unwritable = dir_ + "/missing/calibration.bin";
    rig.device->enableAutoCalibration(unwritable);
    rig.chip->clearTransactions();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.device->startAsyncReading(100.0, {}));
    ASSERT_TRUE(waitUntil([&] { return rig.burstReads(45) >= 150; }));
    rig.device->stopAsyncReading();
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    constexpr uint8_t OPR_MODE = 0x3D;
    int mode_writes = 0;
    for (const bno055sim::Transaction& t : rig.chip->transactions()) {
        mode_writes += t.kind == bno055sim::TransferKind::Write && t.reg == OPR_MODE ? 1 : 0;
    }
    EXPECT_EQ(mode_writes, 0);
    // Attempts start at once and then wait 1 s, 2 s, 4 s...: within `elapsed_s` at most
    // 1 + log2(elapsed_s + 1) of them, however many cycles ran.
    const int attempts = saves(rig);
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 1 + static_cast<int>(std::log2(elapsed_s + 1.0)));
    EXPECT_EQ(rig.log->count(LogLevel::Error,
                             "Failed to open calibration file for writing: " + unwritable),
              attempts);
}

TEST_F(AutoSave, RawWorkerNeverSaves) {
    WorkerRig rig = calibratedRig();
    ASSERT_TRUE(rig.device->startRawAsyncReading(100.0, {}));
    ASSERT_TRUE(waitUntil([&] { return rig.burstReads(18) >= 10; }));
    rig.device->stopRawAsyncReading();
    EXPECT_EQ(saves(rig), 0);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace tarvik_test
