// The calibration file (exactly the 22 bytes of the offset block) and automatic
// calibration: loading at start-up and the one automatic save per arming.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

namespace fs = std::filesystem;
using tarvik::OffsetBlock;
using tarvik::OpMode;
using tarvik_test::joinLines;
using tarvik_test::makeStartedRig;
using tarvik_test::peekOffsets;
using tarvik_test::pokeOffsets;
using tarvik_test::SimRig;
using tarvik_test::TransportCall;
using namespace tarvik_test::datasheet;

using Bytes = std::vector<uint8_t>;

Bytes sequence(std::size_t count, uint8_t first) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

OffsetBlock blockOf(const Bytes& bytes) {
    OffsetBlock block{};
    std::copy_n(bytes.begin(), block.size(), block.begin());
    return block;
}

bool touchesOffsets(const std::vector<std::string>& lines) {
    return !tarvik_test::filterLines(lines, [](const std::string& line) {
                return line.rfind("write 55", 0) == 0 || line.rfind("read 55", 0) == 0;
            }).empty();
}

class CalibrationFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarvik-calibration-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static void writeFile(const std::string& file, const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
};

TEST_F(CalibrationFileTest, SaveWritesExactlyTheTwentyTwoBytesTheChipReports) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const OffsetBlock block = blockOf(sequence(22, 0xA1));
    pokeOffsets(*rig.chip, block);
    const std::string file = path("calibration.bin");

    EXPECT_TRUE(rig.device.saveCalibrationFile(file));

    EXPECT_EQ(readFile(file), Bytes(block.begin(), block.end()));
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO Successfully saved calibration to: " + file}));
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
}

TEST_F(CalibrationFileTest, SaveOverALongerFileTruncatesItToTwentyTwoBytes) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const OffsetBlock block = blockOf(sequence(22, 0x01));
    pokeOffsets(*rig.chip, block);
    const std::string file = path("calibration.bin");
    writeFile(file, Bytes(100, 0xEE));

    EXPECT_TRUE(rig.device.saveCalibrationFile(file));

    EXPECT_EQ(fs::file_size(file), 22u);
    EXPECT_EQ(readFile(file), Bytes(block.begin(), block.end()));
}

TEST_F(CalibrationFileTest, SaveIntoAMissingDirectoryFailsWithThePath) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const std::string file = path("no-such-dir/calibration.bin");

    EXPECT_FALSE(rig.device.saveCalibrationFile(file));

    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"ERROR Failed to open calibration file for writing: " + file}));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CalibrationFileTest, SaveFromASilentChipCreatesAndTruncatesNothing) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.faults->set(
        [](const TransportCall& call) { return call.kind == TransportCall::Kind::ReadLen; });
    const std::string fresh = path("fresh.bin");
    const std::string existing = path("existing.bin");
    writeFile(existing, Bytes(100, 0x42));

    EXPECT_FALSE(rig.device.saveCalibrationFile(fresh));
    EXPECT_FALSE(rig.device.saveCalibrationFile(existing));

    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(readFile(existing), Bytes(100, 0x42));
    const std::string warning = "Failed to retrieve offsets. Sensor might not be configured.";
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning, warning), 2);
}

TEST_F(CalibrationFileTest, LoadSendsTheFileToTheChipAndKeepsItForRestore) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const Bytes contents = sequence(22, 0x30);
    const std::string file = path("calibration.bin");
    writeFile(file, contents);

    EXPECT_TRUE(rig.device.loadCalibrationFile(file));

    EXPECT_EQ(peekOffsets(*rig.chip), blockOf(contents));
    EXPECT_EQ(rig.impl().config.saved_offsets, blockOf(contents));
    EXPECT_TRUE(rig.impl().config.saved_offsets_valid);
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO Successfully loaded calibration from: " + file}));
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
}

TEST_F(CalibrationFileTest, LoadOfALongerFileUsesItsFirstTwentyTwoBytes) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const Bytes contents = sequence(30, 0x10);
    const std::string file = path("calibration.bin");
    writeFile(file, contents);

    EXPECT_TRUE(rig.device.loadCalibrationFile(file));

    EXPECT_EQ(peekOffsets(*rig.chip), blockOf(contents));
}

TEST_F(CalibrationFileTest, LoadOfAShortOrEmptyFileIsRefusedBeforeTouchingTheChip) {
    for (const std::size_t size : {std::size_t{21}, std::size_t{0}}) {
        SCOPED_TRACE(::testing::Message() << size << " bytes");
        SimRig rig = makeStartedRig(OpMode::NDOF);
        const OffsetBlock before = peekOffsets(*rig.chip);
        const std::string file = path("short.bin");
        writeFile(file, sequence(size, 0x01));

        EXPECT_FALSE(rig.device.loadCalibrationFile(file));

        EXPECT_EQ(joinLines(rig.log->lines()),
                  joinLines({"ERROR Invalid calibration file size (expected 22 bytes): " + file}));
        EXPECT_TRUE(rig.trace->lines().empty());
        EXPECT_EQ(peekOffsets(*rig.chip), before);
        EXPECT_FALSE(rig.impl().config.saved_offsets_valid);
    }
}

TEST_F(CalibrationFileTest, LoadOfAMissingFileFailsWithThePath) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const std::string file = path("missing.bin");

    EXPECT_FALSE(rig.device.loadCalibrationFile(file));

    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"ERROR Failed to open calibration file for reading: " + file}));
    EXPECT_TRUE(rig.trace->lines().empty());
}

TEST_F(CalibrationFileTest, LoadSucceedsEvenWhenTheChipRefusesTheBlock) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.faults->set(
        [](const TransportCall& call) { return call.kind == TransportCall::Kind::WriteLen; });
    const std::string file = path("calibration.bin");
    writeFile(file, sequence(22, 0x01));

    EXPECT_TRUE(rig.device.loadCalibrationFile(file));

    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Error, "I2C/UART writeLen failed permanently"), 1);
    EXPECT_EQ(
        rig.log->count(tarvik::LogLevel::Info, "Successfully loaded calibration from: " + file), 1);
}

TEST_F(CalibrationFileTest, SavedFileLoadsBackTheSameBlock) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const OffsetBlock block = blockOf(sequence(22, 0x61));
    pokeOffsets(*rig.chip, block);
    const std::string file = path("calibration.bin");
    ASSERT_TRUE(rig.device.saveCalibrationFile(file));
    pokeOffsets(*rig.chip, OffsetBlock{});

    EXPECT_TRUE(rig.device.loadCalibrationFile(file));

    EXPECT_EQ(peekOffsets(*rig.chip), block);
}

TEST_F(CalibrationFileTest, PathIsTakenFromAViewThatIsNotNulTerminated) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    pokeOffsets(*rig.chip, blockOf(sequence(22, 0x05)));
    const std::string file = path("calibration.bin");
    const std::string longer = file + ".tmp-suffix";
    const std::string_view view(longer.data(), file.size());

    EXPECT_TRUE(rig.device.saveCalibrationFile(view));
    EXPECT_TRUE(rig.device.loadCalibrationFile(view));

    EXPECT_EQ(fs::file_size(file), 22u);
    EXPECT_FALSE(fs::exists(longer));
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Info, "Successfully saved calibration to: " + file),
              1);
}

TEST_F(CalibrationFileTest, BeginLoadsTheAutomaticCalibrationFileAfterEnteringTheMode) {
    SimRig rig = tarvik_test::makeSimRig();
    const Bytes contents = sequence(22, 0x70);
    const std::string file = path("auto.bin");
    writeFile(file, contents);
    rig.device.enableAutoCalibration(file);

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(peekOffsets(*rig.chip), blockOf(contents));
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO Successfully loaded calibration from: " + file}));
    // The start sequence is complete before the block goes out.
    const std::vector<std::string> lines = rig.trace->lines();
    const auto mode_entered =
        std::find(lines.begin(), lines.end(), tarvik_test::wr(OPR_MODE, MODE_NDOF));
    ASSERT_NE(mode_entered, lines.end());
    EXPECT_FALSE(touchesOffsets({lines.begin(), mode_entered}));
    EXPECT_TRUE(touchesOffsets({mode_entered, lines.end()}));
}

TEST_F(CalibrationFileTest, MissingAutomaticCalibrationFileDoesNotFailBegin) {
    SimRig rig = tarvik_test::makeSimRig();
    const std::string file = path("never-saved.bin");
    rig.device.enableAutoCalibration(file);

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"ERROR Failed to open calibration file for reading: " + file}));
}

TEST_F(CalibrationFileTest, DisabledAutomaticCalibrationLoadsNothing) {
    SimRig rig = tarvik_test::makeSimRig();
    const std::string file = path("auto.bin");
    writeFile(file, sequence(22, 0x70));
    rig.device.enableAutoCalibration(file);
    rig.device.disableAutoCalibration();

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_FALSE(touchesOffsets(rig.trace->lines()));
    EXPECT_TRUE(rig.log->entries().empty());
}

TEST_F(CalibrationFileTest, AutomaticSaveHappensOncePerArmingAndBeginRearms) {
    bno055sim::ChipOptions calibrated;
    calibrated.calibrated = true;
    SimRig rig = makeStartedRig(OpMode::NDOF, calibrated);
    const std::string first = path("first.bin");
    const std::string second = path("second.bin");
    rig.device.enableAutoCalibration(first);

    rig.impl().runAutoSaveStep(rig.device);

    EXPECT_EQ(fs::file_size(first), 22u);
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO Sensor fully calibrated. Auto-saving calibration offsets...",
                         "INFO Successfully saved calibration to: " + first}));

    // Saved: no status read, no save, even with a new path.
    rig.clearRecords();
    rig.device.enableAutoCalibration(second);
    rig.impl().runAutoSaveStep(rig.device);
    EXPECT_TRUE(rig.trace->lines().empty());
    EXPECT_FALSE(fs::exists(second));

    // begin() re-arms (and loads the new path, which does not exist yet).
    ASSERT_TRUE(rig.device.begin(OpMode::NDOF));
    rig.chip->setCalibrationLevels(3, 3, 3, 3);
    rig.impl().runAutoSaveStep(rig.device);
    EXPECT_EQ(fs::file_size(second), 22u);
}

TEST_F(CalibrationFileTest, AutomaticSaveWaitsForFullCalibration) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setCalibrationLevels(3, 3, 3, 2);
    const std::string file = path("auto.bin");
    rig.device.enableAutoCalibration(file);

    rig.impl().runAutoSaveStep(rig.device);

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({tarvik_test::rd(CALIB_STAT)}));
    EXPECT_FALSE(fs::exists(file));

    rig.chip->setCalibrationLevels(3, 3, 3, 3);
    rig.impl().runAutoSaveStep(rig.device);
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
