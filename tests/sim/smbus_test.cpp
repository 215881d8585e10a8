// SPDX-License-Identifier: MIT
// I2C_SMBUS as Linux carries it out on an adapter that speaks plain I2C (the Raspberry Pi's):
// the messages each kind puts on the wire, then the ioctl against the chip with the
// caller's memory in this process.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bno055sim/faces/i2c_bus.hpp"
#include "bno055sim/faces/i2c_smbus.hpp"
#include "chip_fixture.hpp"
#include "local_memory.hpp"

namespace simtest {
namespace {

using bno055sim::I2cMessage;
using bno055sim::SmbusTransfer;
using Bytes = std::vector<uint8_t>;

// The 7-bit form that setSlaveAddress takes. Shifted left by one with the direction bit added, it
// gives the 0x50 and 0x51 that every PEC value below starts from.
constexpr uint16_t kAddress = 0x28;
constexpr uint8_t kTempSource = 0x40;
constexpr uint8_t kOffsetsEnd = 0x6A;
// Reset value of the register after TEMP_SOURCE, 0x41, where the pointer rests once 0x40 has been
// written.
constexpr uint8_t kAxisMapConfigReset = 0x24;
constexpr uint8_t kAccConfigReset = 0x0D;  // page 1

// One message as the chip sees it: a read (its bytes are room, zeros) or a write.
using Wire = std::pair<bool, Bytes>;
// The bool has the sense of I2cMessage::read, so wireOf can build the same pairs from real
// messages and compare them with ==.
Wire writes(Bytes bytes) { return {false, std::move(bytes)}; }
// Parentheses ask for count zero bytes, where braces would ask for a list of one. A match
// therefore also needs the read's room to be handed over zeroed.
Wire reads(std::size_t count) { return {true, Bytes(count)}; }

// Sets the direction, kind and command only. The with... helpers take the result by value, fill in
// the data and return it, so a table entry can nest the calls.
SmbusTransfer transfer(uint8_t read_write, uint32_t kind, uint8_t command) {
    SmbusTransfer t;
    t.read_write = read_write;
    t.kind = kind;
    t.command = command;
    return t;
}
SmbusTransfer withByte(SmbusTransfer t, uint8_t value) {
    t.data.byte = value;
    return t;
}
// The value is in host order; putting the low byte first is left to the code under test.
SmbusTransfer withWord(SmbusTransfer t, uint16_t value) {
    t.data.word = value;
    return t;
}
// block[0] is the count, as the caller fills it.
SmbusTransfer withBlock(SmbusTransfer t, const Bytes& bytes) {
    // The copy is unchecked, so bytes must fit in the block behind its count. Cases with a count
    // over 32 use withCount, which copies nothing.
    t.data.block[0] = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), t.data.block + 1);
    return t;
}
// Sets the count alone: the length asked for in an I2C block read, or a bad length such as 33 or
// 255 that has no bytes behind it.
SmbusTransfer withCount(SmbusTransfer t, uint8_t count) {
    t.data.block[0] = count;
    return t;
}

// Reduces messages to direction and bytes. The address is checked here on each message, the read
// after a register write included, because Wire has no place for it.
std::vector<Wire> wireOf(const std::vector<I2cMessage>& messages) {
    std::vector<Wire> wire;
    for (const I2cMessage& message : messages) {
        EXPECT_EQ(message.address, kAddress);
        wire.emplace_back(message.read, message.data);
    }
    return wire;
}

// R is 1 and W is 0, so the 2 in the ioctl refusal table is the first value that is neither
// direction.
constexpr uint8_t R = I2C_SMBUS_READ;
constexpr uint8_t W = I2C_SMBUS_WRITE;

// wire lists the expected messages in order: a register read is two entries, the write of the
// command and then the read.
struct KindCase {
    const char* name;
    SmbusTransfer transfer;
    bool pec;
    std::vector<Wire> wire;
};

// PEC costs one byte, at the end of a lone write or as extra room in the last read. For the write
// of 0x07, 0x01 the CRC runs 0x50 to 0xB7, then 0xB7 ^ 0x07 = 0xB0 to 0x19, then 0x19 ^ 0x01 =
// 0x18 to 0x48, the third byte expected.
TEST(SmbusMessagesTest, EachKindGoesOnTheWireAsTheKernelEmulatesIt) {
    // PEC bytes: CRC-8 (x^8 + x^2 + x + 1) over the address byte 0x50 (0x28, write) or 0x51
    // (read) and the bytes, computed by hand.
    const KindCase cases[] = {
        {"quick write", transfer(W, I2C_SMBUS_QUICK, 0), false, {writes({})}},
        {"quick read", transfer(R, I2C_SMBUS_QUICK, 0), false, {reads(0)}},
        {"send byte sets the pointer", transfer(W, I2C_SMBUS_BYTE, 0x3D), false, {writes({0x3D})}},
        {"receive byte", transfer(R, I2C_SMBUS_BYTE, 0x3D), false, {reads(1)}},
        {"write byte data",
         withByte(transfer(W, I2C_SMBUS_BYTE_DATA, 0x07), 0x01),
         false,
         {writes({0x07, 0x01})}},
        {"read byte data",
         transfer(R, I2C_SMBUS_BYTE_DATA, 0x00),
         false,
         {writes({0x00}), reads(1)}},
        {"write word data, low byte first",
         withWord(transfer(W, I2C_SMBUS_WORD_DATA, 0x55), 0x1234),
         false,
         {writes({0x55, 0x34, 0x12})}},
        {"read word data",
         transfer(R, I2C_SMBUS_WORD_DATA, 0x00),
         false,
         {writes({0x00}), reads(2)}},
        {"process call",
         withWord(transfer(W, I2C_SMBUS_PROC_CALL, 0x55), 0xBEEF),
         false,
         {writes({0x55, 0xEF, 0xBE}), reads(2)}},
        {"block write sends the count first",
         withBlock(transfer(W, I2C_SMBUS_BLOCK_DATA, 0x55), {1, 2, 3}),
         false,
         {writes({0x55, 3, 1, 2, 3})}},
        {"I2C block write",
         withBlock(transfer(W, I2C_SMBUS_I2C_BLOCK_DATA, 0x55), {1, 2, 3}),
         false,
         {writes({0x55, 1, 2, 3})}},
        {"I2C block read of 32",
         withCount(transfer(R, I2C_SMBUS_I2C_BLOCK_DATA, 0x00), 32),
         false,
         {writes({0x00}), reads(32)}},
        {"I2C block read of none",
         withCount(transfer(R, I2C_SMBUS_I2C_BLOCK_DATA, 0x00), 0),
         false,
         {writes({0x00}), reads(0)}},
        {"PEC after a lone write",
         withByte(transfer(W, I2C_SMBUS_BYTE_DATA, 0x07), 0x01),
         true,
         {writes({0x07, 0x01, 0x48})}},
        {"PEC after send byte", transfer(W, I2C_SMBUS_BYTE, 0x3D), true, {writes({0x3D, 0xBF})}},
        {"PEC asked for after a read",
         transfer(R, I2C_SMBUS_BYTE_DATA, 0x00),
         true,
         {writes({0x00}), reads(2)}},
        {"PEC asked for after receive byte", transfer(R, I2C_SMBUS_BYTE, 0), true, {reads(2)}},
        {"no PEC on quick", transfer(W, I2C_SMBUS_QUICK, 0), true, {writes({})}},
        {"no PEC on I2C block",
         withBlock(transfer(W, I2C_SMBUS_I2C_BLOCK_DATA, 0x55), {1, 2, 3}),
         true,
         {writes({0x55, 1, 2, 3})}},
    };
    for (const KindCase& c : cases) {
        // Fresh for each case, so messages left from one cannot show up in the next.
        std::vector<I2cMessage> messages;
        // An assertion, because without messages there is nothing to compare; it ends the whole
        // test, while a wrong message list lets the later cases run.
        ASSERT_EQ(bno055sim::smbusMessages(c.transfer, kAddress, c.pec, messages), 0) << c.name;
        EXPECT_EQ(wireOf(messages), c.wire) << c.name;
    }
}

// error is the positive errno value that smbusMessages returns directly, with 0 kept for success.
struct RefusalCase {
    const char* name;
    SmbusTransfer transfer;
    int error;
};

// The length is judged before the kind's support: a block process call gives EOPNOTSUPP with a
// count of 1 but EINVAL with 33. Swapping those two checks would break the third case.
TEST(SmbusMessagesTest, RefusesWhatAPlainI2cAdapterCannotDo) {
    const RefusalCase cases[] = {
        {"SMBus block read needs a read sized by its first byte",
         transfer(R, I2C_SMBUS_BLOCK_DATA, 0x00), EOPNOTSUPP},
        {"block process call too", withBlock(transfer(W, I2C_SMBUS_BLOCK_PROC_CALL, 0x00), {1}),
         EOPNOTSUPP},
        {"block process call longer than 32",
         withCount(transfer(W, I2C_SMBUS_BLOCK_PROC_CALL, 0), 33), EINVAL},
        {"block write longer than 32", withCount(transfer(W, I2C_SMBUS_BLOCK_DATA, 0), 33), EINVAL},
        {"I2C block write longer than 32", withCount(transfer(W, I2C_SMBUS_I2C_BLOCK_DATA, 0), 33),
         EINVAL},
        {"I2C block read longer than 32", withCount(transfer(R, I2C_SMBUS_I2C_BLOCK_DATA, 0), 255),
         EINVAL},
        // i2c-dev turns the old I2C block kind into the new one before the emulation.
        {"old I2C block kind", transfer(R, I2C_SMBUS_I2C_BLOCK_BROKEN, 0), EOPNOTSUPP},
        {"unknown kind", transfer(R, 99, 0), EOPNOTSUPP},
    };
    // Only the returned error counts here; what a refused transfer leaves in messages is not
    // checked.
    for (const RefusalCase& c : cases) {
        std::vector<I2cMessage> messages;
        EXPECT_EQ(bno055sim::smbusMessages(c.transfer, kAddress, false, messages), c.error)
            << c.name;
    }
}

TEST(SmbusPecTest, IsCrc8WithPolynomialSevenAndCanBeContinued) {
    const std::string check = "123456789";  // CRC-8/SMBUS's published check value is 0xF4
    const auto* bytes = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(bno055sim::smbusPec(0, bytes, check.size()), 0xF4);
    // The first argument is the CRC so far, 0 at the start. Feeding 4 bytes and then 5 must equal
    // feeding all 9, which lets a PEC run over the address byte and the data in separate calls.
    EXPECT_EQ(bno055sim::smbusPec(bno055sim::smbusPec(0, bytes, 4), bytes + 4, 5), 0xF4);
}

// The ioctl on an open file whose slave address is the chip's, as i2cget and smbus2 use it.
class SmbusIoctlTest : public ChipTest {
  protected:
    // Opening comes first because it fills in the handle that setSlaveAddress needs. EXPECT is
    // used because a fatal ASSERT cannot return from a constructor.
    SmbusIoctlTest() : bus(chip) {
        EXPECT_EQ(bus.open(handle), 0);
        EXPECT_EQ(bus.setSlaveAddress(handle, kAddress), 0);
    }

    // Runs one ioctl the way a caller would: the request lives on this stack and goes in as a
    // plain address, to be read through LocalMemory. A non-null unreachable names the address
    // whose access is to fail with EFAULT. Returns 0 or a positive errno value.
    int smbus(uint8_t read_write, uint32_t kind, uint8_t command, i2c_smbus_data* data,
              const void* unreachable = nullptr) {
        LocalMemory memory(unreachable);
        // The order is that of the kernel's struct, with command before kind, unlike this helper's
        // own parameters.
        i2c_smbus_ioctl_data request{read_write, command, kind, data};
        return bno055sim::smbusIoctl(bus, handle, memory, reinterpret_cast<uintptr_t>(&request));
    }
    // A failure is recorded but does not stop the test. The unary plus in the message prints the
    // register as a number, not as a character.
    uint8_t readByteData(uint8_t reg) {
        i2c_smbus_data data{};
        EXPECT_EQ(smbus(R, I2C_SMBUS_BYTE_DATA, reg, &data), 0) << "read byte data at " << +reg;
        return data.byte;
    }
    // The command of 0 never reaches the wire for this kind, so the byte comes from wherever the
    // register pointer stands.
    uint8_t receiveByte() {
        i2c_smbus_data data{};
        EXPECT_EQ(smbus(R, I2C_SMBUS_BYTE, 0, &data), 0) << "receive byte";
        return data.byte;
    }
    void writeByteData(uint8_t reg, uint8_t value) {
        i2c_smbus_data data{};
        data.byte = value;
        EXPECT_EQ(smbus(W, I2C_SMBUS_BYTE_DATA, reg, &data), 0) << "write byte data at " << +reg;
    }
    // Looks into the chip through peek with the page named, so results of the ioctl are checked by
    // another path than the ioctl itself.
    Bytes registers(uint8_t page, uint8_t first, std::size_t count) const {
        Bytes values;
        for (std::size_t i = 0; i < count; ++i) {
            values.push_back(chip->peek(page, static_cast<uint8_t>(first + i)));
        }
        return values;
    }

    bno055sim::I2cBus bus;
    uint64_t handle = 0;
};

TEST_F(SmbusIoctlTest, ReadsTheChipsRegistersWithAutoIncrement) {
    EXPECT_EQ(readByteData(kChipId), 0xA0);

    i2c_smbus_data word{};
    ASSERT_EQ(smbus(R, I2C_SMBUS_WORD_DATA, kChipId, &word), 0);
    EXPECT_EQ(word.word, 0xFBA0) << "CHIP_ID, then ACC_ID as the high byte";

    i2c_smbus_data block{};
    // For an I2C block read the count goes both ways: the caller puts in the length wanted and
    // finds the length read.
    block.block[0] = I2C_SMBUS_BLOCK_MAX;
    ASSERT_EQ(smbus(R, I2C_SMBUS_I2C_BLOCK_DATA, kChipId, &block), 0);
    EXPECT_EQ(block.block[0], 32);
    EXPECT_EQ(Bytes(block.block + 1, block.block + 33), registers(0, kChipId, 32));
    // Fixed values as well, so the check does not rest on peek alone.
    EXPECT_EQ(Bytes(block.block + 1, block.block + 5), (Bytes{0xA0, 0xFB, 0x32, 0x0F}));

    // The old kind reads 32 bytes whatever the caller's count says.
    i2c_smbus_data broken{};
    broken.block[0] = 4;
    ASSERT_EQ(smbus(R, I2C_SMBUS_I2C_BLOCK_BROKEN, kChipId, &broken), 0);
    EXPECT_EQ(broken.block[0], 32);
    EXPECT_EQ(Bytes(broken.block + 1, broken.block + 33), registers(0, kChipId, 32));

    // Send byte sets the register pointer; each receive byte reads on from it.
    ASSERT_EQ(smbus(W, I2C_SMBUS_BYTE, kChipId, nullptr), 0);
    // Braced lists are evaluated left to right, so the three reads happen in the order written.
    EXPECT_EQ((Bytes{receiveByte(), receiveByte(), receiveByte()}), (Bytes{0xA0, 0xFB, 0x32}));
}

// The writes take adjoining stretches from kOffsets on: word at +0 and +1, I2C block at +2 to +5,
// SMBus block with its count at +6 to +8, process call at +9 and +10. Moving one means moving
// those after it.
TEST_F(SmbusIoctlTest, WritesLandInTheRegistersAsTheirBytesArriveOnTheWire) {
    // In CONFIGMODE (power-on), the offset block and TEMP_SOURCE take writes.
    writeByteData(kTempSource, 0x01);
    EXPECT_EQ(chip->peek(0, kTempSource), 0x01);
    EXPECT_EQ(receiveByte(), kAxisMapConfigReset) << "the pointer stays after the register written";

    i2c_smbus_data word{};
    word.word = 0xBEEF;
    ASSERT_EQ(smbus(W, I2C_SMBUS_WORD_DATA, kOffsets, &word), 0);
    EXPECT_EQ(registers(0, kOffsets, 2), (Bytes{0xEF, 0xBE}));

    i2c_smbus_data block{};
    block.block[0] = 4;
    const Bytes four = {1, 2, 3, 4};
    std::copy(four.begin(), four.end(), block.block + 1);
    ASSERT_EQ(smbus(W, I2C_SMBUS_I2C_BLOCK_DATA, kOffsets + 2, &block), 0);
    EXPECT_EQ(registers(0, kOffsets + 2, 4), four);

    // An SMBus block write puts its count on the wire first: the chip stores it too.
    block.block[0] = 2;
    // The buffer is reused and still holds 3 and 4 behind these two bytes; the count of 2 keeps
    // them off the wire.
    block.block[1] = 0xAA;
    block.block[2] = 0xBB;
    ASSERT_EQ(smbus(W, I2C_SMBUS_BLOCK_DATA, kOffsets + 6, &block), 0);
    EXPECT_EQ(registers(0, kOffsets + 6, 3), (Bytes{0x02, 0xAA, 0xBB}));

    // A process call writes two registers and reads the two after them.
    chip->poke(0, kOffsets + 11, 0x77);
    chip->poke(0, kOffsets + 12, 0x66);
    i2c_smbus_data call{};
    call.word = 0x1234;
    ASSERT_EQ(smbus(W, I2C_SMBUS_PROC_CALL, kOffsets + 9, &call), 0);
    EXPECT_EQ(registers(0, kOffsets + 9, 2), (Bytes{0x34, 0x12}));
    // The pointer stands at +11 after the two writes, so 0x77 arrives first as the low byte and
    // 0x66 as the high one. The answer replaces the word that was sent.
    EXPECT_EQ(call.word, 0x6677);
    EXPECT_EQ(chip->peek(0, kOffsetsEnd), 0x00) << "nothing written past what was sent";

    // PAGE_ID switches the page the next reads see.
    writeByteData(kPageId, 1);
    // The page chosen by one ioctl still holds in the next, since it is kept in the chip and not
    // in the request.
    EXPECT_EQ(readByteData(kAccConfig), kAccConfigReset);
}

// To the chip a PEC is one more byte: a read hands out the next register in its place, and a write
// stores it in the next register.
TEST_F(SmbusIoctlTest, WithPecTheChipWhichKnowsNoPecFailsReadsAndTakesThePecAsData) {
    ASSERT_EQ(bus.setPec(handle, true), 0);
    i2c_smbus_data data{};
    // A marker that differs from 0xA0 and 0xFB, so either byte copied back would show.
    data.byte = 0x5A;
    // The byte after CHIP_ID is ACC_ID (0xFB), not the PEC 0x8C of 0x50 0x00 0x51 0xA0.
    EXPECT_EQ(smbus(R, I2C_SMBUS_BYTE_DATA, kChipId, &data), EBADMSG);
    EXPECT_EQ(data.byte, 0x5A) << "nothing copied back";

    data.byte = 0x11;
    ASSERT_EQ(smbus(W, I2C_SMBUS_BYTE_DATA, kOffsets, &data), 0);
    EXPECT_EQ(registers(0, kOffsets, 2), (Bytes{0x11, 0x1E})) << "PEC of 0x50 0x55 0x11 is 0x1E";

    i2c_smbus_data block{};
    block.block[0] = 2;
    ASSERT_EQ(smbus(R, I2C_SMBUS_I2C_BLOCK_DATA, kChipId, &block), 0) << "I2C block has no PEC";
    EXPECT_EQ(Bytes(block.block + 1, block.block + 3), (Bytes{0xA0, 0xFB}));

    // The read that gave EBADMSG works again once the flag is off, so neither the flag nor the
    // failure leaves anything behind on the handle.
    ASSERT_EQ(bus.setPec(handle, false), 0);
    EXPECT_EQ(readByteData(kChipId), 0xA0);
}

struct IoctlRefusal {
    const char* name;
    uint8_t read_write;
    uint32_t kind;
    uint8_t count;  // block[0] as the caller fills it
    // Null passes no pointer at all; Unreachable passes a real one that LocalMemory is told to
    // fail on.
    enum class Data { Valid, Null, Unreachable } data;
    int error;
};

TEST_F(SmbusIoctlTest, RefusesWhatI2cDevRefusesBeforeTheChipSeesAnything) {
    using Data = IoctlRefusal::Data;
    // Kind 9 is one past I2C_SMBUS_I2C_BLOCK_DATA. The ioctl answers EINVAL for it, where
    // smbusMessages alone answers EOPNOTSUPP to an unknown kind.
    const IoctlRefusal cases[] = {
        {"unknown kind", R, 9, 0, Data::Valid, EINVAL},
        {"direction neither read nor write", 2, I2C_SMBUS_BYTE_DATA, 0, Data::Valid, EINVAL},
        {"no data for a read", R, I2C_SMBUS_BYTE_DATA, 0, Data::Null, EINVAL},
        {"no data for a write", W, I2C_SMBUS_WORD_DATA, 0, Data::Null, EINVAL},
        {"SMBus block read", R, I2C_SMBUS_BLOCK_DATA, 0, Data::Valid, EOPNOTSUPP},
        {"block process call", W, I2C_SMBUS_BLOCK_PROC_CALL, 1, Data::Valid, EOPNOTSUPP},
        {"I2C block read of 33", R, I2C_SMBUS_I2C_BLOCK_DATA, 33, Data::Valid, EINVAL},
        {"block write of 33", W, I2C_SMBUS_BLOCK_DATA, 33, Data::Valid, EINVAL},
        {"unreachable data to write", W, I2C_SMBUS_BYTE_DATA, 0, Data::Unreachable, EFAULT},
        {"unreachable count of an I2C block read", R, I2C_SMBUS_I2C_BLOCK_DATA, 0,
         Data::Unreachable, EFAULT},
    };
    for (const IoctlRefusal& c : cases) {
        i2c_smbus_data data{};
        data.block[0] = c.count;
        const i2c_smbus_data before = data;
        i2c_smbus_data* pointer = c.data == Data::Null ? nullptr : &data;
        const void* unreachable = c.data == Data::Unreachable ? &data : nullptr;
        EXPECT_EQ(smbus(c.read_write, c.kind, kOffsets, pointer, unreachable), c.error) << c.name;
        EXPECT_EQ(std::memcmp(&data, &before, sizeof(data)), 0) << c.name << ": data changed";
        // The log and the counter run on across the cases, so one transfer that slips through
        // fails all later cases too; the first name reported is the culprit.
        EXPECT_TRUE(chip->transactions().empty()) << c.name;
        EXPECT_EQ(bus.stats().smbus_transfers, 0u) << c.name;
    }
}

TEST_F(SmbusIoctlTest, AReadWhoseAnswerCannotBeCopiedBackFailsAfterTheTransfer) {
    // As in the kernel, the caller's buffer is written only once the chip has answered.
    i2c_smbus_data data{};
    // A byte read needs nothing from the caller's data beforehand, so the bad address is met only
    // on the way back. An I2C block read would fail earlier, on fetching its count.
    EXPECT_EQ(smbus(R, I2C_SMBUS_BYTE_DATA, kChipId, &data, &data), EFAULT);
    EXPECT_EQ(bus.stats().smbus_transfers, 1u);
}

TEST_F(SmbusIoctlTest, EveryKindToAnAddressWithNoChipIsNotAcknowledged) {
    // Choosing an address where nothing answers succeeds; the error comes with the transfer.
    ASSERT_EQ(bus.setSlaveAddress(handle, kAddress + 1), 0);
    const std::pair<uint8_t, uint32_t> kinds[] = {
        {W, I2C_SMBUS_QUICK},
        {R, I2C_SMBUS_QUICK},
        {W, I2C_SMBUS_BYTE},
        {R, I2C_SMBUS_BYTE},
        {W, I2C_SMBUS_BYTE_DATA},
        {R, I2C_SMBUS_BYTE_DATA},
        {W, I2C_SMBUS_WORD_DATA},
        {R, I2C_SMBUS_WORD_DATA},
        {W, I2C_SMBUS_PROC_CALL},
        {W, I2C_SMBUS_BLOCK_DATA},
        {W, I2C_SMBUS_I2C_BLOCK_DATA},
        {R, I2C_SMBUS_I2C_BLOCK_DATA},
        {R, I2C_SMBUS_I2C_BLOCK_BROKEN},
    };
    for (const auto& [read_write, kind] : kinds) {
        i2c_smbus_data data{};
        // A valid length for the block kinds, so they get past the count check and reach the bus;
        // for the others it is merely data.
        data.block[0] = 2;
        const i2c_smbus_data before = data;
        EXPECT_EQ(smbus(read_write, kind, kChipId, &data), EREMOTEIO)
            << "kind " << kind << (read_write == R ? " read" : " write");
        EXPECT_EQ(std::memcmp(&data, &before, sizeof(data)), 0) << "kind " << kind;
    }
    EXPECT_TRUE(chip->transactions().empty());
}

}  // namespace
}  // namespace simtest
