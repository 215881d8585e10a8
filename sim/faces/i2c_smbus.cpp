// SPDX-License-Identifier: MIT
#include "bno055sim/faces/i2c_smbus.hpp"

#include <linux/i2c-dev.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace bno055sim {

// chip-facts 9: on an adapter that speaks plain I2C (a Raspberry Pi's i2c-bcm2835) the kernel
// emulates SMBus with I2C messages, and an address where no chip answers is a NAK for every
// kind; block reads are limited to 32 bytes.
namespace {

// The kinds i2c-dev passes on to the emulation; it refuses every other number itself.
bool knownKind(uint32_t kind) {
    switch (kind) {
        case I2C_SMBUS_QUICK:
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_I2C_BLOCK_BROKEN:
        case I2C_SMBUS_BLOCK_PROC_CALL:
        case I2C_SMBUS_I2C_BLOCK_DATA:
            return true;
        default:
            return false;
    }
}

// How much of the caller's i2c_smbus_data a kind reads and writes back.
std::size_t dataSize(uint32_t kind) {
    switch (kind) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
            return sizeof(i2c_smbus_data::byte);
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            return sizeof(i2c_smbus_data::word);
        default:
            return sizeof(i2c_smbus_data::block);
    }
}

// The I2C block kinds carry no PEC, nor does quick (it has no bytes to protect).
bool carriesPec(const SmbusTransfer& transfer, bool pec) {
    return pec && transfer.kind != I2C_SMBUS_QUICK && transfer.kind != I2C_SMBUS_I2C_BLOCK_DATA;
}

// A PEC covers each message's address byte (direction bit included), then its bytes.
uint8_t messagePec(uint8_t crc, const I2cMessage& message, std::size_t length) {
    const auto address_byte = static_cast<uint8_t>((message.address << 1) | (message.read ? 1 : 0));
    crc = smbusPec(crc, &address_byte, 1);
    return smbusPec(crc, message.data.data(), length);
}

}  // namespace

uint8_t smbusPec(uint8_t crc, const uint8_t* data, std::size_t size) {
    constexpr uint8_t kPolynomial = 0x07;  // x^8 + x^2 + x + 1, the top bit implied
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ kPolynomial : crc << 1);
        }
    }
    return crc;
}

int smbusMessages(const SmbusTransfer& transfer, uint16_t address, bool pec,
                  std::vector<I2cMessage>& messages) {
    const bool reading = transfer.read_write == I2C_SMBUS_READ;
    const uint8_t command = transfer.command;
    const uint8_t* block = transfer.data.block;
    const auto low = static_cast<uint8_t>(transfer.data.word & 0xFF);
    const auto high = static_cast<uint8_t>(transfer.data.word >> 8);
    const auto write = [address](std::vector<uint8_t> bytes) {
        return I2cMessage{address, false, std::move(bytes)};
    };
    const auto read = [address](std::size_t count) {
        return I2cMessage{address, true, std::vector<uint8_t>(count)};
    };
    switch (transfer.kind) {
        case I2C_SMBUS_QUICK:
            messages = {I2cMessage{address, reading, {}}};
            break;
        case I2C_SMBUS_BYTE:
            messages = {reading ? read(1) : write({command})};
            break;
        case I2C_SMBUS_BYTE_DATA:
            if (reading) {
                messages = {write({command}), read(1)};
            } else {
                messages = {write({command, transfer.data.byte})};
            }
            break;
        case I2C_SMBUS_WORD_DATA:
            if (reading) {
                messages = {write({command}), read(2)};
            } else {
                messages = {write({command, low, high})};
            }
            break;
        case I2C_SMBUS_PROC_CALL:
            messages = {write({command, low, high}), read(2)};
            break;
        case I2C_SMBUS_BLOCK_DATA: {
            if (reading) {
                return EOPNOTSUPP;
            }
            if (block[0] > I2C_SMBUS_BLOCK_MAX) {
                return EINVAL;
            }
            // The count goes on the wire before the bytes.
            std::vector<uint8_t> bytes{command};
            bytes.insert(bytes.end(), block, block + 1 + block[0]);
            messages = {write(std::move(bytes))};
            break;
        }
        case I2C_SMBUS_BLOCK_PROC_CALL:
            return block[0] > I2C_SMBUS_BLOCK_MAX ? EINVAL : EOPNOTSUPP;
        case I2C_SMBUS_I2C_BLOCK_DATA: {
            if (block[0] > I2C_SMBUS_BLOCK_MAX) {
                return EINVAL;
            }
            if (reading) {
                messages = {write({command}), read(block[0])};
            } else {
                std::vector<uint8_t> bytes{command};
                bytes.insert(bytes.end(), block + 1, block + 1 + block[0]);
                messages = {write(std::move(bytes))};
            }
            break;
        }
        default:
            return EOPNOTSUPP;
    }
    if (carriesPec(transfer, pec)) {
        I2cMessage& first = messages.front();
        if (messages.size() == 1 && !first.read) {
            first.data.push_back(messagePec(0, first, first.data.size()));
        }
        if (messages.back().read) {
            messages.back().data.push_back(0);  // room for the chip's PEC
        }
    }
    return 0;
}

int smbusAnswer(const std::vector<I2cMessage>& messages, bool pec, SmbusTransfer& transfer) {
    if (messages.empty()) {
        return 0;
    }
    const I2cMessage& last = messages.back();
    std::size_t received = last.data.size();
    if (carriesPec(transfer, pec) && last.read && received > 0) {
        --received;
        // In a write-then-read transfer the PEC runs over both messages.
        const uint8_t partial = messages.size() > 1 && !messages.front().read
                                    ? messagePec(0, messages.front(), messages.front().data.size())
                                    : 0;
        if (messagePec(partial, last, received) != last.data[received]) {
            return EBADMSG;
        }
    }
    if (transfer.read_write != I2C_SMBUS_READ && transfer.kind != I2C_SMBUS_PROC_CALL) {
        return 0;
    }
    switch (transfer.kind) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
            transfer.data.byte = last.data.at(0);
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            transfer.data.word = static_cast<uint16_t>(last.data.at(0) | (last.data.at(1) << 8));
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            std::copy_n(last.data.begin(), std::min<std::size_t>(transfer.data.block[0], received),
                        transfer.data.block + 1);
            break;
        default:
            break;
    }
    return 0;
}

int emulateSmbus(I2cBus& bus, uint64_t handle, SmbusTransfer& transfer) {
    I2cClient client;
    if (const int error = bus.client(handle, client)) {
        return error;
    }
    std::vector<I2cMessage> messages;
    if (const int error = smbusMessages(transfer, client.address, client.pec, messages)) {
        return error;
    }
    if (const int error = bus.smbusTransfer(messages)) {
        return error;
    }
    return smbusAnswer(messages, client.pec, transfer);
}

int smbusIoctl(I2cBus& bus, uint64_t handle, CallerMemory& memory, uintptr_t argument) {
    i2c_smbus_ioctl_data request{};
    if (const int error = memory.read(argument, &request, sizeof(request))) {
        return error;
    }
    if (!knownKind(request.size)) {
        return EINVAL;
    }
    if (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE) {
        return EINVAL;
    }
    SmbusTransfer transfer;
    transfer.read_write = request.read_write;
    transfer.command = request.command;
    transfer.kind = request.size;
    // Quick and send byte carry no data: their pointer is not even looked at.
    if (request.size == I2C_SMBUS_QUICK ||
        (request.size == I2C_SMBUS_BYTE && request.read_write == I2C_SMBUS_WRITE)) {
        return emulateSmbus(bus, handle, transfer);
    }
    const auto data_at = reinterpret_cast<uintptr_t>(request.data);
    if (data_at == 0) {
        return EINVAL;
    }
    const std::size_t data_size = dataSize(request.size);
    // An I2C block read takes its length from the caller's block[0]; process calls send
    // the caller's data and answer in the same union.
    const bool data_goes_out =
        request.size == I2C_SMBUS_PROC_CALL || request.size == I2C_SMBUS_BLOCK_PROC_CALL ||
        request.size == I2C_SMBUS_I2C_BLOCK_DATA || request.read_write == I2C_SMBUS_WRITE;
    if (data_goes_out) {
        if (const int error = memory.read(data_at, &transfer.data, data_size)) {
            return error;
        }
    }
    // The old I2C block kind reads a fixed 32 bytes and is otherwise the new one.
    if (transfer.kind == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        transfer.kind = I2C_SMBUS_I2C_BLOCK_DATA;
        if (transfer.read_write == I2C_SMBUS_READ) {
            transfer.data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }
    if (const int error = emulateSmbus(bus, handle, transfer)) {
        return error;
    }
    const bool answered = request.read_write == I2C_SMBUS_READ ||
                          request.size == I2C_SMBUS_PROC_CALL ||
                          request.size == I2C_SMBUS_BLOCK_PROC_CALL;
    return answered ? memory.write(data_at, &transfer.data, data_size) : 0;
}

}  // namespace bno055sim
