// SPDX-License-Identifier: MIT
// The faces' request handling without their kernel plumbing: the UART request parser and
// I2C_RDWR with the caller's memory in this process.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <vector>

#include "bno055sim/faces/i2c_bus.hpp"
#include "bno055sim/faces/i2c_rdwr.hpp"
#include "bno055sim/faces/uart_frames.hpp"
#include "chip_fixture.hpp"
#include "local_memory.hpp"

namespace simtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the line to a fresh parser in pieces of at most `chunk` bytes and collects the frames it
// gives back. A request still incomplete when the line ends is not in the result.
std::vector<Bytes> requestsOf(const Bytes& line, std::size_t chunk) {
    bno055sim::UartRequestParser parser;
    std::vector<Bytes> frames;
    for (std::size_t offset = 0; offset < line.size(); offset += chunk) {
        const std::size_t count = std::min(chunk, line.size() - offset);
        // One chunk can complete several requests, so the parser is drained after every feed. A
        // partial frame stays inside it until later bytes complete it.
        parser.feed(line.data() + offset, count, std::chrono::steady_clock::now());
        while (auto request = parser.next()) frames.push_back(request->frame);
    }
    return frames;
}

struct LineCase {
    const char* name;
    Bytes line;
    std::vector<Bytes> requests;
};

TEST(UartRequestParserTest, TakesTheSameRequestsHoweverTheLineIsSplit) {
    // After the start byte come the direction (1 read, 0 write), the register and the length. A
    // read request ends there with four bytes; a write carries its data too, so one data byte
    // makes five.
    const Bytes read_chip_id = {0xAA, 0x01, 0x00, 0x01};
    const Bytes write_mode = {0xAA, 0x00, 0x3D, 0x01, 0x0C};
    const LineCase cases[] = {
        {"back to back",
         {0xAA, 0x01, 0x00, 0x01, 0xAA, 0x00, 0x3D, 0x01, 0x0C},
         {read_chip_id, write_mode}},
        {"noise between",
         {0x55, 0xAA, 0x01, 0x00, 0x01, 0x13, 0xAA, 0x00, 0x3D, 0x01, 0x0C},
         {read_chip_id, write_mode}},
        // A start byte followed by neither read nor write is no request, also when it
        // arrives in the same read as the request before it.
        {"false start after a request",
         {0xAA, 0x01, 0x00, 0x01, 0xAA, 0x07, 0xAA, 0x00, 0x3D, 0x01, 0x0C},
         {read_chip_id, write_mode}},
        {"repeated start bytes",
         {0xAA, 0x01, 0x00, 0x01, 0xAA, 0xAA, 0x00, 0x3D, 0x01, 0x0C},
         {read_chip_id, write_mode}},
    };
    for (const LineCase& c : cases) {
        // The whole line at once, single bytes, and threes. In the nine bytes of "back to back",
        // threes make the second chunk hold the end of the read request and the first two bytes of
        // the write.
        for (std::size_t chunk : {c.line.size(), std::size_t{1}, std::size_t{3}}) {
            EXPECT_EQ(requestsOf(c.line, chunk), c.requests) << c.name << ", chunks of " << chunk;
        }
    }
}

class CombinedTransferTest : public ChipTest {
  protected:
    int transfer(std::vector<i2c_msg>& messages, const void* unreachable, int& done) {
        bno055sim::I2cBus bus(chip);
        LocalMemory memory(unreachable);
        // The request lives in this process, so its plain address, passed as an integer, serves as
        // the ioctl argument.
        i2c_rdwr_ioctl_data request{messages.data(), static_cast<uint32_t>(messages.size())};
        return bno055sim::combinedTransfer(bus, memory, reinterpret_cast<uintptr_t>(&request),
                                           done);
    }
};

TEST_F(CombinedTransferTest, ReadsRegistersAfterSettingThePointer) {
    uint8_t pointer = kChipId;
    uint8_t ids[4] = {};
    // The one-byte write carries only a register address. It sets the pointer from which the
    // following read takes its four bytes.
    std::vector<i2c_msg> messages = {{0x28, 0, 1, &pointer}, {0x28, I2C_M_RD, 4, ids}};
    int done = 0;
    ASSERT_EQ(transfer(messages, nullptr, done), 0);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(Bytes(ids, ids + 4), (Bytes{0xA0, 0xFB, 0x32, 0x0F}));
}

TEST_F(CombinedTransferTest, UnreachableBufferFailsBeforeTheChipSeesAnything) {
    // Register address, then value. This valid write comes first in the request, so it would
    // switch the mode if messages were run one by one as they were checked.
    uint8_t write_mode[2] = {kOprMode, kNdof};
    uint8_t unreachable[6] = {};
    uint8_t other[2] = {};
    // A read buffer the caller cannot reach fails the ioctl as a whole, as i2c-dev copies
    // every buffer in before the transaction: the chip must not have switched its mode.
    std::vector<i2c_msg> messages = {
        {0x28, 0, 2, write_mode}, {0x28, I2C_M_RD, 2, other}, {0x28, I2C_M_RD, 6, unreachable}};
    int done = -1;
    EXPECT_EQ(transfer(messages, unreachable, done), EFAULT);
    EXPECT_EQ(done, -1);
    EXPECT_TRUE(chip->transactions().empty());
    EXPECT_EQ(chip->peek(0, kOprMode), kConfigMode);
    // The second message's buffer is reachable, but it too must stay as it was when a later one
    // fails.
    EXPECT_EQ(Bytes(other, other + 2), (Bytes{0, 0})) << "nothing copied back";
}

TEST_F(CombinedTransferTest, RefusesWhatIcDevRefuses) {
    uint8_t byte = 0;
    int done = -1;
    std::vector<i2c_msg> none;
    EXPECT_EQ(transfer(none, nullptr, done), EINVAL) << "no messages";
    std::vector<i2c_msg> too_many(bno055sim::I2cBus::kMaxMessages + 1, {0x28, 0, 0, &byte});
    EXPECT_EQ(transfer(too_many, nullptr, done), EINVAL);
    // One byte above the 8192 that i2c-dev allows per message. The buffer behind it is a single
    // byte, so the length has to be refused before any copying.
    std::vector<i2c_msg> oversized = {{0x28, I2C_M_RD, 8193, &byte}};
    EXPECT_EQ(transfer(oversized, nullptr, done), EINVAL);
    // The number is the chip's own 0x28, but the flag makes it a 10-bit address, so it must not
    // match.
    std::vector<i2c_msg> ten_bit = {{0x28, I2C_M_TEN, 1, &byte}};
    EXPECT_EQ(transfer(ten_bit, nullptr, done), EREMOTEIO) << "no 7-bit chip answers";
    std::vector<i2c_msg> elsewhere = {{0x29, 0, 1, &byte}};
    EXPECT_EQ(transfer(elsewhere, nullptr, done), EREMOTEIO);
    // Checked once for all five refusals, since each call was given the same variable.
    EXPECT_EQ(done, -1);
}

}  // namespace
}  // namespace simtest
