// SPDX-License-Identifier: MIT
// The recording file of `bno055 record`, which `bno055-sim --replay` plays back.
// Version 1, a text file of one header line and one line per step (docs/record-replay.md):
//
//   BNO055-RECORDING 1 rate=100 chip=a0,fb,32,0f sw=0311 bl=15 opr_mode=0c pwr_mode=00
//     unit_sel=00 axis_map_config=24 axis_map_sign=00 sys_trigger=00 offsets=<44 hex digits>
//     started=2026-12-16T17:50:00Z crc=<8 hex digits>            (all on one line)
//   0.010012 <92 hex digits: 0x08..0x35> <6 hex digits: 0x38..0x3A> <8 hex digits>
//
// Each line ends with the CRC-32 (IEEE 802.3) of the text before its last space, so a
// changed byte shows; times are seconds since the start on the recorder's monotonic clock,
// never decreasing. INT_STA (0x37) is left out: reading it clears it, and a recorder must
// not steal the interrupts of the program it watches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bno055sim {

constexpr int kRecordingVersion = 1;
constexpr const char* kRecordingMagic = "BNO055-RECORDING";
// The output registers ACC_DATA_X_LSB (0x08) .. CALIB_STAT (0x35), and the status
// registers SYS_CLK_STATUS (0x38) .. SYS_ERR (0x3A).
constexpr uint8_t kRecordedOutputFirst = 0x08;
constexpr std::size_t kRecordedOutputSize = 0x35 - 0x08 + 1;
constexpr uint8_t kRecordedStatusFirst = 0x38;
constexpr std::size_t kRecordedStatusSize = 0x3A - 0x38 + 1;
constexpr std::size_t kRecordedOffsetSize = 22;

struct RecordingHeader {
    double rate_hz = 0.0;
    std::array<uint8_t, 4> chip{};  // CHIP_ID, ACC_ID, MAG_ID, GYR_ID
    uint16_t software = 0;          // SW_REV_ID, MSB then LSB
    uint8_t bootloader = 0;
    uint8_t opr_mode = 0;
    uint8_t pwr_mode = 0;
    uint8_t unit_sel = 0;
    uint8_t axis_map_config = 0;
    uint8_t axis_map_sign = 0;
    uint8_t sys_trigger = 0;
    std::array<uint8_t, kRecordedOffsetSize> offsets{};
    std::string started;  // UTC, ISO 8601
};

struct RecordedStep {
    double t = 0.0;  // seconds since the start of the recording
    std::array<uint8_t, kRecordedOutputSize> outputs{};
    std::array<uint8_t, kRecordedStatusSize> status{};
};

struct Recording {
    RecordingHeader header;
    std::vector<RecordedStep> steps;
};

// A file that is not a whole recording: where it breaks and why.
class RecordingError : public std::runtime_error {
  public:
    RecordingError(std::size_t line, std::size_t byte, const std::string& what);
    std::size_t line() const { return line_; }  // 1-based
    std::size_t byte() const { return byte_; }  // 0-based offset in the file

  private:
    std::size_t line_;
    std::size_t byte_;
};

// The lines as the recorder writes them, each with its end of line.
std::string headerLine(const RecordingHeader& header);
std::string stepLine(const RecordedStep& step);

// Reads a whole recording; throws RecordingError at the first line that is cut short,
// changed, out of order or not of the format (an empty recording too: it has no step).
Recording parseRecording(std::istream& in);
// The same from a file; a file that cannot be opened throws std::runtime_error.
Recording loadRecording(const std::string& path);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
uint32_t crc32(const std::string& text);

}  // namespace bno055sim
