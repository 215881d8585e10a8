// SPDX-License-Identifier: MIT
#include "uart_protocol.hpp"

#include <algorithm>

#include "register_map.hpp"

namespace tarvik::uart {

namespace {

// Builds request frames and decodes the chip's answers one byte at a time; the only state is
// inside the decoder. A caller reads up to missing() bytes, passes them to feed(), and repeats
// until the outcome is no longer Pending. take() sets the outcome in the same step that enters
// Done, so the two agree. If an attempt fails, rest() covers an answer cut short and
// trailingBytes() one that was rejected.
constexpr std::size_t ANSWER_HEADER_LEN = RESPONSE_HEADER_LEN;

}  // namespace

// `data` is read only for a write, so a read may pass null.
std::size_t buildRequest(uint8_t* frame, bool read, uint8_t reg, const uint8_t* data, uint8_t len) {
    frame[0] = START;
    frame[1] = read ? OP_READ : OP_WRITE;
    frame[2] = reg;
    frame[3] = len;
    if (!read) {
        std::copy(data, data + len, frame + HEADER_LEN);
    }
    return requestSize(read, len);
}

bool writeResetsChip(uint8_t reg, const uint8_t* data, uint8_t len) {
    // A burst may start below SYS_TRIGGER and still reach it, so each byte is matched to its own
    // register: from 0xFE, data[2] lands on 0x00.
    for (std::size_t i = 0; i < len; ++i) {
        // The address wraps after 0xFF as the chip's auto-increment does.
        if (static_cast<uint8_t>(reg + i) == reg::SYS_TRIGGER &&
            (data[i] & reg::SYS_TRIGGER_RST_SYS) != 0) {
            return true;
        }
    }
    return false;
}

// The datasheet's names (4.7), so a warning can be looked up there as it stands.
std::string_view statusName(uint8_t status) {
    // Each name is a string literal, so the returned view never dangles.
    switch (status) {
        case STATUS_WRITE_SUCCESS:
            return "WRITE_SUCCESS";
        case STATUS_READ_FAIL:
            return "READ_FAIL";
        case STATUS_WRITE_FAIL:
            return "WRITE_FAIL";
        case STATUS_REGMAP_INVALID_ADDRESS:
            return "REGMAP_INVALID_ADDRESS";
        case STATUS_REGMAP_WRITE_DISABLED:
            return "REGMAP_WRITE_DISABLED";
        case STATUS_WRONG_START_BYTE:
            return "WRONG_START_BYTE";
        case STATUS_BUS_OVER_RUN_ERROR:
            return "BUS_OVER_RUN_ERROR";
        case STATUS_MAX_LENGTH_ERROR:
            return "MAX_LENGTH_ERROR";
        case STATUS_MIN_LENGTH_ERROR:
            return "MIN_LENGTH_ERROR";
        case STATUS_RECEIVE_CHARACTER_TIMEOUT:
            return "RECEIVE_CHARACTER_TIMEOUT";
        default:
            return "unknown status";
    }
}

std::size_t AnswerDecoder::missing() const {
    switch (stage_) {
        case Stage::First:
            return ANSWER_HEADER_LEN;
        case Stage::Length:
        case Stage::Status:
            return 1;
        case Stage::Data:
            return len_ - received_;
        case Stage::Done:
            break;
    }
    return 0;
}

std::size_t AnswerDecoder::rest() const {
    // Before the length byte of a read has come, its data are still to come as well.
    const bool header_pending = stage_ == Stage::First || stage_ == Stage::Length;
    // In the Data stage missing() already counts the data, so adding len_ again would double it.
    // For a read of 6: 8 before any byte, 7 after BB, 4 once two data bytes are in.
    return missing() + (read_ && header_pending ? len_ : 0);
}

std::size_t AnswerDecoder::trailingBytes() const {
    switch (outcome_) {
        case Outcome::WrongLength:
            return claimed_;
        case Outcome::WrongHeader:
            // The rejected byte is not subtracted, as it may belong to an earlier answer.
            return ANSWER_HEADER_LEN + (read_ ? len_ : 0);
        default:
            return 0;
    }
}

// A result below `count` means bytes followed the answer: BB 02 and three more bytes, for a read
// of 2, gives 4.
std::size_t AnswerDecoder::feed(const uint8_t* bytes, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count && stage_ != Stage::Done) {
        take(bytes[taken]);
        ++taken;
    }
    return taken;
}

void AnswerDecoder::take(uint8_t byte) {
    switch (stage_) {
        case Stage::First:
            if (byte == STATUS_RESPONSE) {
                stage_ = Stage::Status;
            } else if (byte == READ_RESPONSE && read_) {
                stage_ = Stage::Length;
            } else {
                stage_ = Stage::Done;
                outcome_ = Outcome::WrongHeader;
            }
            return;
        case Stage::Status:
            status_ = byte;
            stage_ = Stage::Done;
            // EE 01 to a read is no success, since no data came with it.
            outcome_ = !read_ && byte == STATUS_WRITE_SUCCESS ? Outcome::Accepted : Outcome::Status;
            return;
        case Stage::Length:
            if (byte != len_) {
                claimed_ = byte;
                stage_ = Stage::Done;
                outcome_ = Outcome::WrongLength;
            } else if (len_ == 0) {
                // With no data to wait for, entering Data would leave the outcome Pending while
                // missing() is 0.
                stage_ = Stage::Done;
                outcome_ = Outcome::Accepted;
            } else {
                stage_ = Stage::Data;
            }
            return;
        case Stage::Data:
            // received_ is below len_ here, because Data is entered only with len_ above 0 and
            // left when they meet.
            out_[received_] = byte;
            ++received_;
            if (received_ == len_) {
                stage_ = Stage::Done;
                outcome_ = Outcome::Accepted;
            }
            return;
        case Stage::Done:
            return;
    }
}

}  // namespace tarvik::uart
