// SPDX-License-Identifier: MIT
// The chip's UART register protocol as pure functions, with no descriptor and no clock, so
// that every byte sequence the line can bring is decided in one place (and can be fuzzed):
//
//   read request   AA 01 <reg> <n>                 read answer    BB <n> <n data bytes>
//   write request  AA 00 <reg> <n> <n data bytes>  status answer  EE <status>
//
// The chip answers each request with exactly one of the two answers, in the order the
// requests came. EE 01 acknowledges a write; every other status (READ_FAIL,
// WRONG_START_BYTE, BUS_OVER_RUN_ERROR, ...) is the chip refusing the request, and it uses the EE
// frame for refused reads too.
//
// An answer is accepted only when its header is exactly the one expected: BB <n> for a
// read of n registers, EE 01 for a write. A BB with another length could be a reply to
// some earlier request, or a corrupted one; taking its bytes would hand the caller
// registers it did not ask for. Everything else fails the attempt, and the decoder says
// how far the answer's framing is known, so the link can wait out the rest of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvik::uart {

// The request frame's size for a read (no data) or a write of `len` bytes.
constexpr std::size_t requestSize(bool read, uint8_t len) {
    return 4 + (read ? 0 : static_cast<std::size_t>(len));
}

// Fills `frame` (at least requestSize bytes) with the request; returns its size.
std::size_t buildRequest(uint8_t* frame, bool read, uint8_t reg, const uint8_t* data, uint8_t len);

// The chip resets itself before it can send the status of a write that sets RST_SYS in
// SYS_TRIGGER: such a write gets no answer at all.
bool writeResetsChip(uint8_t reg, const uint8_t* data, uint8_t len);

// The datasheet's name of a status: "BUS_OVER_RUN_ERROR" for 0x07, ...; "unknown status"
// for a byte the chip does not define.
std::string_view statusName(uint8_t status);

enum class Outcome {
    Pending,      // more bytes are needed
    Accepted,     // BB <n> and the n data bytes (read), or EE 01 (write)
    Status,       // a complete EE <status> frame refusing the request
    WrongLength,  // BB with another length: `claimedLength()` data bytes may follow
    WrongHeader,  // neither BB nor EE first (or BB to a write): framing unknown
};

// Decodes one answer byte by byte. For a read, the data bytes of an exact header land in
// the caller's buffer of `len` bytes, and nowhere else; no other answer writes to it.
class AnswerDecoder {
  public:
    static AnswerDecoder forRead(uint8_t* out, uint8_t len) { return {true, out, len}; }
    static AnswerDecoder forWrite() { return {false, nullptr, 0}; }

    // Bytes still missing from the answer as framed so far; 0 once decided. Reading no
    // more than this never takes a byte that follows the answer.
    std::size_t missing() const;
    // Bytes still missing to the end of the answer expected (BB <n> and its data, or a
    // status): what may still be in flight when the line goes quiet before the end.
    std::size_t rest() const;
    // Consumes bytes until the outcome is decided; returns how many it took.
    std::size_t feed(const uint8_t* bytes, std::size_t count);
    Outcome outcome() const { return outcome_; }
    // The header BB <n> has been taken and its data are still coming.
    bool awaitingData() const { return stage_ == Stage::Data; }
    bool decodesRead() const { return read_; }
    // The register count a read asked for.
    uint8_t length() const { return len_; }
    // The status byte of a Status outcome.
    uint8_t status() const { return status_; }
    // The length byte of a WrongLength outcome.
    uint8_t claimedLength() const { return claimed_; }
    // Bytes that may still follow on the line after the outcome was decided, as far as the
    // framing tells: the data of a wrong length, a whole expected answer after a wrong
    // header, nothing after an exact answer or a status.
    std::size_t trailingBytes() const;

  private:
    AnswerDecoder(bool read, uint8_t* out, uint8_t len) : read_(read), out_(out), len_(len) {}
    void take(uint8_t byte);

    bool read_;
    uint8_t* out_;
    uint8_t len_;
    enum class Stage { First, Length, Status, Data, Done } stage_ = Stage::First;
    Outcome outcome_ = Outcome::Pending;
    std::size_t received_ = 0;  // data bytes of an exact read answer
    uint8_t status_ = 0;
    uint8_t claimed_ = 0;
};

}  // namespace tarvik::uart
