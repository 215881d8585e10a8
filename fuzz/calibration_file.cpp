// SPDX-License-Identifier: MIT
// The driver's calibration file loader, fed files of any content and size through the
// public API: loadCalibrationFile on a started handle whose link is the in-process virtual
// chip (on the virtual clock, so the mode switches cost nothing).
//
// The file lives in a private directory made for each input and removed after it.
// Invariants: a file shorter than the offset block is refused and leaves the
// chip's block alone; a file of exactly the block is taken; whatever is taken is the
// file's first 22 bytes, in order; the chip ends in the mode it was in; every message
// about the file ends with its path.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bno055.hpp"
#include "datasheet.hpp"
#include "fuzz_check.hpp"
#include "sim_rig.hpp"

namespace {

using namespace tarvik_test::datasheet;

// The chip's block before the load: no byte of it can be told from a loaded one by
// chance alone, as all 22 differ from each other.
constexpr uint8_t kBeforeFirstByte = 0xC0;

// A file with the input's bytes in a private directory, both removed afterwards.
class ScratchFile {
  public:
    ScratchFile(const uint8_t* data, std::size_t size) {
        std::string pattern = "/tmp/tarvik-fuzz-calibration-XXXXXX";
        FUZZ_REQUIRE(::mkdtemp(pattern.data()) != nullptr);
        dir_ = pattern;
        path_ = dir_ + "/calibration.bin";
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        FUZZ_REQUIRE(fd >= 0);
        std::size_t written = 0;
        while (written < size) {
            const ssize_t now = ::write(fd, data + written, size - written);
            FUZZ_REQUIRE(now > 0);
            written += static_cast<std::size_t>(now);
        }
        ::close(fd);
    }
    ~ScratchFile() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

tarvik::OffsetBlock chipOffsets(const bno055sim::VirtualChip& chip) {
    tarvik::OffsetBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = chip.peek(PAGE_0, static_cast<uint8_t>(ACC_OFFSET_X_LSB + i));
    }
    return block;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tarvik_test::SimRig rig = tarvik_test::makeStartedRig(tarvik::OpMode::NDOF);
    tarvik::OffsetBlock before{};
    for (std::size_t i = 0; i < before.size(); ++i) {
        before[i] = static_cast<uint8_t>(kBeforeFirstByte + i);
        rig.chip->poke(PAGE_0, static_cast<uint8_t>(ACC_OFFSET_X_LSB + i), before[i]);
    }

    const ScratchFile file(data, size);
    const std::string path = file.path();
    const bool loaded = rig.device.loadCalibrationFile(path);

    const tarvik::OffsetBlock after = chipOffsets(*rig.chip);
    const std::size_t block_size = after.size();
    if (size < block_size) {
        FUZZ_REQUIRE(!loaded);
        FUZZ_REQUIRE(after == before);
    }
    if (size == block_size) {
        FUZZ_REQUIRE(loaded);
    }
    if (loaded) {
        FUZZ_REQUIRE(std::equal(after.begin(), after.end(), data));
    }
    FUZZ_REQUIRE(rig.chip->peek(PAGE_0, OPR_MODE) == MODE_NDOF);
    FUZZ_REQUIRE(!rig.log->entries().empty());
    for (const auto& entry : rig.log->entries()) {
        if (entry.text.find("calibration") != std::string::npos) {
            FUZZ_REQUIRE(endsWith(entry.text, path));
        }
    }
    return 0;
}
