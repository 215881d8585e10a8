// SPDX-License-Identifier: MIT
// The calibration file (exactly the 22 bytes of the offset block) and automatic
// calibration: loading at start-up and the one automatic save per arming.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "file_conditions.hpp"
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

// Runs the driver's calibration save, load and automatic save against a simulated chip and real
// files in a scratch directory. A test puts a known block into the chip or into a file, lets the
// driver move it, and compares the other end, the log and often the bus trace. Failures come from
// a fault hook on the transport or from conditions built in the file system, held by guard objects
// that must outlive the call under test. Directory listings before and after show whether a
// temporary file stayed behind. Automatic saving is stepped by hand through runAutoSaveStep on a
// simulated clock, so waits of a minute take no real time.
Bytes sequence(std::size_t count, uint8_t first) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

// Copies as many bytes as the block holds, 22, so the input must have at least that many; bytes
// beyond them are ignored.
OffsetBlock blockOf(const Bytes& bytes) {
    OffsetBlock block{};
    std::copy_n(bytes.begin(), block.size(), block.begin());
    return block;
}

// Everything in a directory, to see that a failed save leaves no temporary file behind.
std::set<std::string> namesIn(const std::string& dir) {
    // A directory is listed in no fixed order; a set makes two listings comparable.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// rfind with position 0 is a prefix test. 55 is the hexadecimal number of the first offset
// register, so this finds transfers that start at the beginning of the block.
bool touchesOffsets(const std::vector<std::string>& lines) {
    return !tarvik_test::filterLines(lines, [](const std::string& line) {
                return line.rfind("write 55", 0) == 0 || line.rfind("read 55", 0) == 0;
            }).empty();
}

// Gives every test a new, empty directory, which lets tests compare the complete list of names in
// it.
class CalibrationFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, and the same string
        // then holds the real name.
        std::string pattern = (fs::temp_directory_path() / "tarvik-calibration-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Deletes subdirectories with their contents, which needs write permission in them; a test
    // that takes it away has to give it back first.
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Unlike path(), which only forms a name, this creates the directory at once.
    std::string subdirectory(const std::string& name) const {
        fs::create_directory(dir_ / name);
        return (dir_ / name).string();
    }

    // Opening truncates an existing file, and the stream closes at the end of the function, so the
    // contents are complete before the driver opens the file.
    static void writeFile(const std::string& file, const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // Reads through stream buffer iterators, which do not skip bytes that look like white space. A
    // missing file reads as empty.
    static Bytes readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
};

TEST_F(CalibrationFileTest, SaveWritesExactlyTheTwentyTwoBytesTheChipReports) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // 22 different bytes, 0xA1 to 0xB6, so a missing, repeated or swapped byte shows.
    const OffsetBlock block = blockOf(sequence(22, 0xA1));
    pokeOffsets(*rig.chip, block);
    const std::string file = path("calibration.bin");

    EXPECT_TRUE(rig.device.saveCalibrationFile(file));

    EXPECT_EQ(readFile(file), Bytes(block.begin(), block.end()));
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO Successfully saved calibration to: " + file}));
    // The chip gives out its offsets only in CONFIG mode, so a save has to leave NDOF and must
    // come back to it.
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
}

TEST_F(CalibrationFileTest, SaveOverALongerFileTruncatesItToTwentyTwoBytes) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const OffsetBlock block = blockOf(sequence(22, 0x01));
    pokeOffsets(*rig.chip, block);
    const std::string file = path("calibration.bin");
    // Longer than a block on purpose: a save that only overwrote the start would leave 100 bytes,
    // a size that loading refuses.
    writeFile(file, Bytes(100, 0xEE));

    EXPECT_TRUE(rig.device.saveCalibrationFile(file));

    EXPECT_EQ(fs::file_size(file), 22u);
    EXPECT_EQ(readFile(file), Bytes(block.begin(), block.end()));
}

// A save does not create missing directories; it fails and leaves the path as it was.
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
    // Only the ReadLen transfers fail. Mode changes still work, so the save gets as far as asking
    // for the block and fails there.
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
    // Two warnings, one for each save above.
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning, warning), 2);
}

TEST_F(CalibrationFileTest, LoadSendsTheFileToTheChipAndKeepsItForRestore) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const Bytes contents = sequence(22, 0x30);
    const std::string file = path("calibration.bin");
    writeFile(file, contents);

    EXPECT_TRUE(rig.device.loadCalibrationFile(file));

    EXPECT_EQ(peekOffsets(*rig.chip), blockOf(contents));
    // The driver keeps its own copy besides the one sent to the chip, as the chip's registers do
    // not survive a reset. The flag says that this copy may be used.
    EXPECT_EQ(rig.impl().config.saved_offsets, blockOf(contents));
    EXPECT_TRUE(rig.impl().config.saved_offsets_valid);
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO Successfully loaded calibration from: " + file}));
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
}

TEST_F(CalibrationFileTest, LoadOfAFileOfAnyOtherSizeIsRefusedBeforeTouchingTheChip) {
    // One byte short, empty, one byte over and well over. The 23-byte file matters most: reading
    // 22 bytes from it would work, so the loader has to notice the extra one.
    for (const std::size_t size :
         {std::size_t{21}, std::size_t{0}, std::size_t{23}, std::size_t{30}}) {
        SCOPED_TRACE(::testing::Message() << size << " bytes");
        SimRig rig = makeStartedRig(OpMode::NDOF);
        const OffsetBlock before = peekOffsets(*rig.chip);
        const std::string file = path("wrong-size.bin");
        writeFile(file, sequence(size, 0x01));

        EXPECT_FALSE(rig.device.loadCalibrationFile(file));

        EXPECT_EQ(joinLines(rig.log->lines()),
                  joinLines({"ERROR Invalid calibration file size (expected 22 bytes): " + file}));
        // A started rig is handed over with an empty trace, so any line here would come from the
        // load.
        EXPECT_TRUE(rig.trace->lines().empty());
        EXPECT_EQ(peekOffsets(*rig.chip), before);
        // A refused file must not leave a block marked as valid for a later restore.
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

// The result speaks for the file, not for the chip: the file was read, so the load reports true,
// and the failed transfer shows only in the log. A caller cannot conclude from true that the chip
// took the block.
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
    // Clears the chip, so the block found there at the end can only have come from the file.
    pokeOffsets(*rig.chip, OffsetBlock{});

    EXPECT_TRUE(rig.device.loadCalibrationFile(file));

    EXPECT_EQ(peekOffsets(*rig.chip), block);
}

TEST_F(CalibrationFileTest, PathIsTakenFromAViewThatIsNotNulTerminated) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    pokeOffsets(*rig.chip, blockOf(sequence(22, 0x05)));
    const std::string file = path("calibration.bin");
    // The view covers only the first part of this longer string. Code that took its data() as a C
    // string would run on and use the name ending in .tmp-suffix, which is why that name must not
    // exist afterwards.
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
    // Set before begin(), because begin() is what loads the file.
    rig.device.enableAutoCalibration(file);

    EXPECT_TRUE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(peekOffsets(*rig.chip), blockOf(contents));
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO Successfully loaded calibration from: " + file}));
    // The start sequence is complete before the block goes out.
    const std::vector<std::string> lines = rig.trace->lines();
    // Splits the trace at the first write that enters NDOF; the offset registers may appear only
    // in the second part.
    const auto mode_entered =
        std::find(lines.begin(), lines.end(), tarvik_test::wr(OPR_MODE, MODE_NDOF));
    ASSERT_NE(mode_entered, lines.end());
    EXPECT_FALSE(touchesOffsets({lines.begin(), mode_entered}));
    EXPECT_TRUE(touchesOffsets({mode_entered, lines.end()}));
}

// Before the first save the file is naturally absent, so begin() logs the failed load and still
// succeeds.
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
    // The file exists and is valid, so a load that took place in spite of the disabling would show
    // in the trace and the log.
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

    // Calls the automatic save step directly, so the test decides exactly when it runs.
    rig.impl().runAutoSaveStep(rig.device);

    EXPECT_EQ(fs::file_size(first), 22u);
    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"INFO Sensor fully calibrated. Auto-saving calibration offsets...",
                         "INFO Successfully saved calibration to: " + first}));

    // Saved: no status read, no save, even with a new path.
    rig.clearRecords();
    // A new path alone does not arm another save once one has succeeded.
    rig.device.enableAutoCalibration(second);
    rig.impl().runAutoSaveStep(rig.device);
    EXPECT_TRUE(rig.trace->lines().empty());
    EXPECT_FALSE(fs::exists(second));

    // begin() re-arms (and loads the new path, which does not exist yet).
    ASSERT_TRUE(rig.device.begin(OpMode::NDOF));
    // The start sequence has run on the chip since the first save, so the levels are set to full
    // again; without them the step would only wait.
    rig.chip->setCalibrationLevels(3, 3, 3, 3);
    rig.impl().runAutoSaveStep(rig.device);
    EXPECT_EQ(fs::file_size(second), 22u);
}

TEST_F(CalibrationFileTest, AutomaticSaveWaitsForFullCalibration) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // A single level at 2 instead of 3 is enough to hold the save back. The step then costs one
    // status read and nothing else.
    rig.chip->setCalibrationLevels(3, 3, 3, 2);
    const std::string file = path("auto.bin");
    rig.device.enableAutoCalibration(file);

    rig.impl().runAutoSaveStep(rig.device);

    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({tarvik_test::rd(CALIB_STAT)}));
    EXPECT_FALSE(fs::exists(file));

    // The waiting step left the save armed, so the next one needs no new call to
    // enableAutoCalibration.
    rig.chip->setCalibrationLevels(3, 3, 3, 3);
    rig.impl().runAutoSaveStep(rig.device);
    EXPECT_TRUE(fs::exists(file));
}

// --- The file is never lost: failed saves and odd paths. ---

constexpr const char* kCannotOpenForWriting = "Failed to open calibration file for writing: ";
// For the cases where the file could be opened but its bytes could not be stored.
constexpr const char* kCannotWrite = "Failed to write calibration file: ";
constexpr const char* kIsDirectory = "Calibration file path is a directory: ";
constexpr const char* kNotRegular =
    "Calibration file path is not a regular file (a FIFO, device or socket): ";

// One way a save cannot succeed. `arrange` builds the condition in a fresh directory and
// returns the path to save to; what it must keep alive goes into `guards`, and a reason to
// skip (the machine cannot build the condition) into `skip`.
struct Arranged {
    std::string target;
    // shared_ptr<void> remembers how to destroy what it was made from, so a mount, a size limit
    // and a permission guard fit into one list and each is undone correctly.
    std::vector<std::shared_ptr<void>> guards;
    std::string skip;
};

struct SaveFailureCase {
    std::string name;
    // Runs only when the test reaches the case. The second argument is an earlier calibration,
    // which a case writes to the target before its condition would prevent that.
    std::function<Arranged(const std::string& dir, const Bytes& old_file)> arrange;
    std::string error;  // the message before the path
};

// Probes of what this process may really do (access() asks with root's permitted set).
bool canCreateIn(const std::string& dir) {
    const std::string probe = dir + "/probe";
    // O_EXCL makes success mean that this call created the file. It is removed again, so the probe
    // does not show in later listings.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// Opens the file for real and ignores its mode bits, so the answer holds for the privileges in
// force at that moment; drop them before asking.
bool canOpenForReading(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

// Ignores write errors, which the full-disk case relies on: its filler is meant to be cut short.
void writeBytes(const std::string& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<SaveFailureCase> saveFailureCases() {
    return {
        {"missing directory",
         [](const std::string& dir, const Bytes&) {
             return Arranged{dir + "/no-such-dir/calibration.bin", {}, {}};
         },
         kCannotOpenForWriting},
        {"read-only directory",
         [](const std::string& dir, const Bytes& old_file) {
             Arranged arranged{dir + "/calibration.bin", {}, {}};
             // Written before the chmod, since afterwards no file can be created here.
             writeBytes(arranged.target, old_file);
             ::chmod(dir.c_str(), 0555);
             // Root may write regardless of mode bits, so the overrides are dropped before the
             // probe below and stay dropped until the save is over. Probing first would answer for
             // other privileges than the save has.
             arranged.guards.push_back(std::make_shared<tarvik_test::WithoutPermissionOverrides>());
             if (canCreateIn(dir)) {
                 arranged.skip = "a read-only directory stays writable for this process";
             }
             return arranged;
         },
         kCannotOpenForWriting},
        {"read-only file system",
         [](const std::string& dir, const Bytes& old_file) {
             Arranged arranged{dir + "/calibration.bin", {}, {}};
             std::shared_ptr<tarvik_test::ScratchTmpfs> mount =
                 tarvik_test::ScratchTmpfs::mount(dir, "size=64k", arranged.skip);
             // Without a mount the case is skipped. The old file goes in before the remount, after
             // which nothing can be written.
             if (mount) {
                 writeBytes(arranged.target, old_file);
                 if (!mount->remountReadOnly()) {
                     arranged.skip = "cannot remount the scratch tmpfs read-only";
                 }
                 arranged.guards.push_back(mount);
             }
             return arranged;
         },
         kCannotOpenForWriting},
        {"full disk",
         [](const std::string& dir, const Bytes& old_file) {
             Arranged arranged{dir + "/calibration.bin", {}, {}};
             std::shared_ptr<tarvik_test::ScratchTmpfs> mount =
                 tarvik_test::ScratchTmpfs::mount(dir, "size=8k", arranged.skip);
             if (mount) {
                 writeBytes(arranged.target, old_file);
                 // With 4 KiB pages the 8 KiB file system has two: the old file takes one and the
                 // filler the other. An empty temporary file needs no page and can still be
                 // created, so the failure comes with the first bytes and the message is the one
                 // for writing.
                 writeBytes(dir + "/filler", Bytes(64 * 1024, 0x00));  // stops at ENOSPC
                 arranged.guards.push_back(mount);
             }
             return arranged;
         },
         kCannotWrite},
        {"write cut off mid-way",
         [](const std::string& dir, const Bytes& old_file) {
             Arranged arranged{dir + "/calibration.bin", {}, {}};
             writeBytes(arranged.target, old_file);
             // 10 bytes is below the 22 of a block, so opening works and the write is cut short.
             // The old file is written first because the limit would cut it too.
             arranged.guards.push_back(std::make_shared<tarvik_test::FileSizeLimit>(10));
             return arranged;
         },
         kCannotWrite},
        {"target is a directory",
         [](const std::string& dir, const Bytes&) {
             fs::create_directory(dir + "/calibration.bin");
             return Arranged{dir + "/calibration.bin", {}, {}};
         },
         kIsDirectory},
        {"target is a FIFO",
         [](const std::string& dir, const Bytes&) {
             ::mkfifo((dir + "/calibration.bin").c_str(), 0600);
             // Opening a FIFO for writing blocks until a reader appears, so the driver has to look
             // at the type of the path before it opens it; otherwise this case would hang.
             return Arranged{dir + "/calibration.bin", {}, {}};
         },
         kNotRegular},
        {"target is a device like /dev/full",
         [](const std::string& dir, const Bytes&) {
             Arranged arranged{dir + "/full", {}, {}};
             // A node in the scratch directory stands in for the system's own, so a rename over it
             // could harm nothing else. Making one needs privileges, hence the skip.
             if (::mknod(arranged.target.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
                 arranged.skip = "cannot make a device node here";
             }
             return arranged;
         },
         kNotRegular},
    };
}

// Runs each case on a new rig in its own directory. The save must return false with exactly one
// message, leave the directory as it was, and cause no transfer on the bus.
TEST_F(CalibrationFileTest, FailedSaveKeepsTheOldFileAndNeverTakesTheChipOutOfItsMode) {
    const Bytes old_file = sequence(22, 0x40);
    int index = 0;
    for (const SaveFailureCase& c : saveFailureCases()) {
        SCOPED_TRACE(c.name);
        const std::string dir = subdirectory("case-" + std::to_string(index++));
        // Built before arrange(), so starting the rig is not subject to the limits and dropped
        // privileges of the case.
        SimRig rig = makeStartedRig(OpMode::NDOF);
        pokeOffsets(*rig.chip, blockOf(sequence(22, 0x90)));
        Arranged arranged = c.arrange(dir, old_file);
        if (!arranged.skip.empty()) {
            // Prints and continues instead of using GTEST_SKIP, which would end the whole test and
            // drop the remaining cases.
            std::cout << "[ SKIPPED  ] " << c.name << ": " << arranged.skip << "\n";
            continue;
        }
        // Some cases have no earlier file. Its presence and the listing are recorded after
        // arrange(), so a filler file counts as part of the starting state.
        const bool had_file = fs::is_regular_file(arranged.target);
        const std::set<std::string> before = namesIn(dir);

        EXPECT_FALSE(rig.device.saveCalibrationFile(arranged.target));

        EXPECT_EQ(joinLines(rig.log->lines()), joinLines({"ERROR " + c.error + arranged.target}));
        // This holds for the full disk and the cut-off write too, so the driver must find out
        // whether the block can be stored before it asks the chip for it. Reading first would
        // interrupt NDOF for a save that cannot succeed.
        EXPECT_TRUE(rig.trace->lines().empty()) << "the chip was touched";
        EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
        EXPECT_EQ(namesIn(dir), before) << "a temporary file was left behind";
        if (had_file) {
            EXPECT_EQ(readFile(arranged.target), old_file);
        }
        if (c.error == kNotRegular) {
            // Still what it was: nothing was renamed over it.
            EXPECT_FALSE(fs::is_regular_file(arranged.target));
        }
        // Ends the mount, the limit and the dropped privileges first; then the directory gets its
        // write permission back, without which TearDown could not empty it.
        arranged.guards.clear();
        ::chmod(dir.c_str(), 0755);
    }
}

TEST_F(CalibrationFileTest, SaveFromASilentChipRemovesItsTemporaryFile) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.faults->set(
        [](const TransportCall& call) { return call.kind == TransportCall::Kind::ReadLen; });
    const std::string file = path("calibration.bin");
    writeFile(file, sequence(22, 0x42));

    EXPECT_FALSE(rig.device.saveCalibrationFile(file));

    // The complete listing is compared, so a temporary file under any name would be noticed.
    EXPECT_EQ(namesIn(dir_.string()), std::set<std::string>{"calibration.bin"});
    EXPECT_EQ(readFile(file), sequence(22, 0x42));
}

TEST_F(CalibrationFileTest, SaveReplacesTheFileWholeKeepingItsPermissionsAndLinks) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const OffsetBlock block = blockOf(sequence(22, 0x11));
    pokeOffsets(*rig.chip, block);
    const std::string file = path("calibration.bin");
    const std::string link = path("current.bin");
    writeFile(file, Bytes(100, 0xEE));
    // Read and write for the owner plus read for the group is 0640, the mode expected again on the
    // new file.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(file, link);
    struct stat old_status {};
    ASSERT_EQ(::stat(file.c_str(), &old_status), 0);

    // Saves through the link, so the driver has to follow it and replace the file behind it; a
    // rename over the link itself would turn it into a regular file.
    EXPECT_TRUE(rig.device.saveCalibrationFile(link));

    struct stat new_status {};
    ASSERT_EQ(::stat(file.c_str(), &new_status), 0);
    // The old and the new file exist side by side until the rename, so they cannot share an inode
    // number. An equal number would mean that the old file was overwritten in place.
    EXPECT_NE(new_status.st_ino, old_status.st_ino) << "written in place, not replaced";
    // The mask removes the file type bits from st_mode and keeps the permissions.
    EXPECT_EQ(new_status.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(file), Bytes(block.begin(), block.end()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(namesIn(dir_.string()), (std::set<std::string>{"calibration.bin", "current.bin"}));
}

// The usual first run: a link into a configuration directory where no calibration exists
// yet. The save creates the file the link names (through a chain of relative links too).
TEST_F(CalibrationFileTest, SaveThroughADanglingLinkCreatesItsTarget) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    const OffsetBlock block = blockOf(sequence(22, 0x31));
    pokeOffsets(*rig.chip, block);
    const std::string config = subdirectory("config");
    // A relative target is resolved from the directory of the link, not from the working
    // directory. The chain is calibration.bin, middle.bin, config/calibration.bin.
    fs::create_symlink("config/calibration.bin", path("middle.bin"));
    fs::create_symlink("middle.bin", path("calibration.bin"));

    EXPECT_TRUE(rig.device.saveCalibrationFile(path("calibration.bin")));

    EXPECT_EQ(readFile(config + "/calibration.bin"), Bytes(block.begin(), block.end()));
    EXPECT_TRUE(fs::is_symlink(path("calibration.bin")));
    EXPECT_TRUE(fs::is_symlink(path("middle.bin")));
    // The directory the links lead to holds the new file alone, with no temporary file beside it.
    EXPECT_EQ(namesIn(config), std::set<std::string>{"calibration.bin"});
    EXPECT_TRUE(rig.device.loadCalibrationFile(path("calibration.bin")));
}

// The two links name each other, so following them has to end with an error. The message names the
// path the caller gave.
TEST_F(CalibrationFileTest, SaveThroughALoopOfLinksFailsWithThePath) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    fs::create_symlink("b.bin", path("a.bin"));
    fs::create_symlink("a.bin", path("b.bin"));

    EXPECT_FALSE(rig.device.saveCalibrationFile(path("a.bin")));

    EXPECT_EQ(joinLines(rig.log->lines()),
              joinLines({"ERROR Failed to open calibration file for writing: " + path("a.bin")}));
    EXPECT_FALSE(touchesOffsets(rig.trace->lines()));
}

// A crash between creating the temporary file and renaming it leaves the temporary file;
// the next save removes it. One of a process that still runs (a save in progress) stays.
TEST_F(CalibrationFileTest, SaveRemovesTemporaryFilesLeftByACrashedProcess) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // A process that has ended: a child that exited at once.
    const pid_t gone = ::fork();
    // The child leaves with _exit, so it neither runs the parent's exit handlers nor flushes its
    // copy of the buffered output.
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_GT(gone, 0);
    int status = 0;
    // Collects the child. Until then it is a zombie whose process number still counts as existing,
    // and its file would look like a save in progress.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    // The number after tmp- is the process that made the file: for process 4711 the name is
    // .calibration.bin.tmp-4711-123-0.
    const std::string left = ".calibration.bin.tmp-" + std::to_string(gone) + "-123-0";
    // The parent is a process other than this one that can be expected to be running during the
    // test.
    const std::string running = ".calibration.bin.tmp-" + std::to_string(::getppid()) + "-456-0";
    // Its process has ended too, but it belongs to other.bin, so a save of calibration.bin must
    // leave it alone.
    const std::string other = ".other.bin.tmp-" + std::to_string(gone) + "-789-0";
    for (const std::string& name : {left, running, other}) {
        writeFile(path(name), Bytes(22, 0));
    }

    EXPECT_TRUE(rig.device.saveCalibrationFile(path("calibration.bin")));

    EXPECT_EQ(namesIn(dir_.string()), (std::set<std::string>{"calibration.bin", running, other}));
}

TEST_F(CalibrationFileTest, LoadOfSomethingThatIsNoReadableFileSaysWhatIsWrong) {
    struct LoadCase {
        std::string name;
        std::function<std::string()> arrange;  // gives the path to load
        std::string error;
    };
    const std::vector<LoadCase> cases{
        {"directory", [&] { return subdirectory("a-directory"); }, kIsDirectory},
        {"FIFO without a writer",
         [&] {
             ::mkfifo(path("fifo").c_str(), 0600);
             // Opening a FIFO for reading waits for a writer that never comes, so the load must
             // check the type first.
             return path("fifo");
         },
         kNotRegular},
        {"device", [] { return std::string("/dev/null"); }, kNotRegular},
        {"unreadable file",
         [&] {
             // The contents are a valid block, which leaves the permissions as the only reason to
             // refuse it.
             writeFile(path("secret.bin"), sequence(22, 0x01));
             ::chmod(path("secret.bin").c_str(), 0000);
             return path("secret.bin");
         },
         "Calibration file is not readable (permission denied): "},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig = makeStartedRig(OpMode::NDOF);
        const OffsetBlock before = peekOffsets(*rig.chip);
        const std::string file = c.arrange();
        // Comes after arrange() and before the probe, and lasts to the end of the pass, so that
        // probe and load run with the same privileges.
        tarvik_test::WithoutPermissionOverrides bound_by_permissions;
        // The name is compared first on purpose: probing the FIFO would block for ever.
        if (c.name == "unreadable file" && canOpenForReading(file)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": mode 0000 stays readable here\n";
            continue;
        }

        EXPECT_FALSE(rig.device.loadCalibrationFile(file));

        EXPECT_EQ(joinLines(rig.log->lines()), joinLines({"ERROR " + c.error + file}));
        EXPECT_TRUE(rig.trace->lines().empty());
        EXPECT_EQ(peekOffsets(*rig.chip), before);
        EXPECT_FALSE(rig.impl().config.saved_offsets_valid);
    }
}

// --- A failing automatic save backs off instead of retrying every cycle. ---

int modeWrites(const std::vector<std::string>& lines) {
    // Takes one sample line and keeps it up to and including the equals sign, which gives a prefix
    // that matches a write of any mode.
    const std::string config_write = tarvik_test::wr(OPR_MODE, CONFIGMODE);
    const std::string any_mode_write = config_write.substr(0, config_write.find('=') + 1);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(any_mode_write, 0) == 0;
    }));
}

TEST_F(CalibrationFileTest, FailingAutomaticSaveBacksOffDoublingToAMinuteWithoutTouchingTheChip) {
    bno055sim::ChipOptions calibrated;
    calibrated.calibrated = true;
    SimRig rig = makeStartedRig(OpMode::NDOF, calibrated);
    const std::string missing_dir = path("not-yet");
    const std::string file = missing_dir + "/auto.bin";
    rig.device.enableAutoCalibration(file);
    // Builds the whole log expected from one attempt, so a missing or additional message fails the
    // comparison.
    const auto attempt_lines = [&](int seconds) {
        return joinLines({"INFO Sensor fully calibrated. Auto-saving calibration offsets...",
                          "ERROR " + std::string(kCannotOpenForWriting) + file,
                          "WARNING Automatic calibration save failed; next attempt in " +
                              std::to_string(seconds) + " s: " + file});
    };

    int attempts = 0;
    // The wait doubles up to 32 s; the next step would be 64 and is capped at 60. The second 60
    // shows that it stays there.
    for (const int delay_s : {1, 2, 4, 8, 16, 32, 60, 60}) {
        SCOPED_TRACE(::testing::Message() << "attempt followed by " << delay_s << " s");
        rig.clearRecords();
        rig.impl().runAutoSaveStep(rig.device);
        ++attempts;
        EXPECT_EQ(joinLines(rig.log->lines()), attempt_lines(delay_s));
        // A failed attempt costs one status read. The file is tried before the mode is changed, so
        // measuring is not interrupted.
        EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({tarvik_test::rd(CALIB_STAT)}));

        // Within the wait: no status read, no message, however many cycles run.
        rig.clearRecords();
        // Stops 1 ms short of the deadline. For a wait of 4 s the clock moves 3999 ms, five steps
        // stay silent, and the last millisecond below makes the next attempt due.
        rig.clock->advance(std::chrono::seconds(delay_s) - std::chrono::milliseconds(1));
        for (int cycle = 0; cycle < 5; ++cycle) {
            rig.impl().runAutoSaveStep(rig.device);
        }
        EXPECT_TRUE(rig.trace->lines().empty());
        EXPECT_TRUE(rig.log->lines().empty());
        rig.clock->advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(attempts, 8);

    // Once the directory exists the next attempt saves, and the chip went back to its mode.
    fs::create_directory(missing_dir);
    rig.clearRecords();
    rig.impl().runAutoSaveStep(rig.device);
    EXPECT_EQ(fs::file_size(file), 22u);
    // One write to enter CONFIG mode for reading the offsets and one to return to NDOF.
    EXPECT_EQ(modeWrites(rig.trace->lines()), 2);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
}

TEST_F(CalibrationFileTest, NewAutomaticCalibrationPathEndsTheBackOff) {
    bno055sim::ChipOptions calibrated;
    calibrated.calibrated = true;
    SimRig rig = makeStartedRig(OpMode::NDOF, calibrated);
    rig.device.enableAutoCalibration(path("missing/auto.bin"));
    rig.impl().runAutoSaveStep(rig.device);
    // Makes sure that the first attempt failed, as only a failure starts the wait this test is
    // about.
    ASSERT_FALSE(fs::exists(path("missing/auto.bin")));

    rig.device.enableAutoCalibration(path("auto.bin"));
    // The clock has not moved since the failure, so the wait of 1 s is still running; only the new
    // path can explain a save now.
    rig.impl().runAutoSaveStep(rig.device);

    EXPECT_EQ(fs::file_size(path("auto.bin")), 22u);
}

}  // namespace
