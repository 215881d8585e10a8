// SPDX-License-Identifier: MIT
#include "bno055sim/faces/uart_frames.hpp"

#include <algorithm>

namespace bno055sim {

namespace {

constexpr uint8_t kStart = 0xAA;
constexpr uint8_t kOpWrite = 0x00;
constexpr uint8_t kOpRead = 0x01;
constexpr std::size_t kRequestHeader = 4;
constexpr uint8_t kReadResponse = 0xBB;
constexpr uint8_t kStatusResponse = 0xEE;
// A start byte with bits lost on the line: neither BB nor EE.
constexpr uint8_t kCorruptedStart = 0xBA;

}  // namespace

void UartRequestParser::dropStray(TimePoint now) {
    ++dropped_;
    if (!last_stray_ || now - *last_stray_ > kGarbageRunGap) {
        ++garbage_runs_;
    }
    last_stray_ = now;
}

void UartRequestParser::feed(const uint8_t* bytes, std::size_t count,
                             std::chrono::steady_clock::time_point now) {
    for (std::size_t i = 0; i < count; ++i) {
        if (pending_.empty()) {
            // Bytes between requests (line noise, a wrong start byte, or the echo of a
            // port left in cooked mode) start no request; runs of them are noted.
            if (bytes[i] != kStart) {
                dropStray(now);
                continue;
            }
            first_byte_ = now;
        }
        pending_.push_back(bytes[i]);
        // An operation byte other than read or write means this was no start byte.
        if (pending_.size() == 2 && pending_[1] != kOpRead && pending_[1] != kOpWrite) {
            pending_.pop_front();
            dropStray(now);
            if (pending_.front() != kStart) {
                pending_.clear();
                dropStray(now);
            }
        }
    }
    if (count > 0) {
        last_byte_ = now;
    }
}

std::optional<UartRequest> UartRequestParser::next() {
    if (pending_.size() < kRequestHeader) {
        return std::nullopt;
    }
    const bool read = pending_[1] == kOpRead;
    const uint8_t length = pending_[3];
    const std::size_t size = kRequestHeader + (read ? 0 : length);
    if (pending_.size() < size) {
        return std::nullopt;
    }
    UartRequest request;
    request.read = read;
    request.reg = pending_[2];
    request.length = length;
    request.frame.assign(pending_.begin(), pending_.begin() + static_cast<long>(size));
    if (!read) {
        request.data.assign(request.frame.begin() + kRequestHeader, request.frame.end());
    }
    request.arrival = first_byte_;
    request.garbage_runs_before = takeGarbageRuns();
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
    // Bytes after this request start the next one at once (they arrived with it), under
    // the rule feed() applies to bytes that arrive later: a start byte, then read or write.
    while (!pending_.empty() &&
           (pending_.front() != kStart ||
            (pending_.size() >= 2 && pending_[1] != kOpRead && pending_[1] != kOpWrite))) {
        pending_.pop_front();
        dropStray(last_byte_);
    }
    if (!pending_.empty()) {
        first_byte_ = last_byte_;  // the next request began with the bytes of this one's end
    }
    return request;
}

std::size_t UartRequestParser::discardPartial() {
    const std::size_t count = pending_.size();
    pending_.clear();
    dropped_ += count;
    return count;
}

UartResponse renderReadResponse(const BusReply& reply, const uint8_t* data, std::size_t n) {
    const auto length = static_cast<uint8_t>(n);
    UartResponse response;
    if (!reply.answer) {
        return response;
    }
    switch (reply.result) {
        case BusResult::Ok:
            response.bytes = {kReadResponse, length};
            response.bytes.insert(response.bytes.end(), data, data + n);
            break;
        case BusResult::Nak:
            break;
        case BusResult::ErrorStatus:
            response.bytes = {kStatusResponse, reply.status};
            break;
        case BusResult::WrongLength: {
            // One register short; a read of nothing claims one register instead.
            const std::size_t sent = n == 0 ? 1 : n - 1;
            response.bytes = {kReadResponse, static_cast<uint8_t>(sent)};
            for (std::size_t i = 0; i < sent; ++i) {
                response.bytes.push_back(i < n ? data[i] : 0);
            }
            break;
        }
        case BusResult::WrongHeader:
            response.bytes = {kCorruptedStart, length};
            response.bytes.insert(response.bytes.end(), data, data + n);
            break;
        case BusResult::Truncated:
            // The header promises n registers; the line goes quiet half-way.
            response.bytes = {kReadResponse, length};
            response.bytes.insert(response.bytes.end(), data, data + n / 2);
            break;
    }
    response.header = std::min<std::size_t>(2, response.bytes.size());
    return response;
}

UartResponse renderWriteResponse(const BusReply& reply) {
    UartResponse response;
    if (!reply.answer) {
        return response;
    }
    switch (reply.result) {
        case BusResult::Ok:
        case BusResult::ErrorStatus:
            response.bytes = {kStatusResponse, reply.status};
            break;
        case BusResult::Nak:
            break;
        case BusResult::WrongLength:
        case BusResult::Truncated:
            // A status cut short: only its first byte arrives.
            response.bytes = {kStatusResponse};
            break;
        case BusResult::WrongHeader:
            response.bytes = {kCorruptedStart, reply.status};
            break;
    }
    response.header = response.bytes.size();
    return response;
}

}  // namespace bno055sim
