// SPDX-License-Identifier: MIT
// I2C_SMBUS carried out as Linux does it for an adapter that speaks plain I2C, such as the
// Raspberry Pi's controller: i2c-dev checks the request and copies the data block in, the
// kernel's SMBus emulation turns it into one write, or a write and a repeated-start read,
// the bus carries those out, and the answer is copied back only once the transfer
// succeeded. The chip sees plain I2C, so its register pointer and auto-increment behave as
// in any other transfer: a byte-data write leaves the pointer after the register written,
// a word or I2C block read takes consecutive registers.
//
// The kinds on the wire (C: the command byte; [PEC] only once I2C_PEC is set):
//   quick           the address alone, its direction bit being the data
//   byte            write: C [PEC] (sets the register pointer); read: 1 byte [PEC]
//   byte data       write: C, byte [PEC];            read: C, then 1 byte [PEC]
//   word data       write: C, low, high [PEC];       read: C, then low, high [PEC]
//   process call    C, low, high, then low, high [PEC]
//   block write     C, count, count bytes [PEC]      (count at most 32)
//   I2C block       write: C, count bytes;           read: C, then count bytes (at most 32,
//                   never a PEC; the old I2C_SMBUS_I2C_BLOCK_BROKEN read asks for 32)
// SMBus block read and block process call need an adapter that sizes a read by its first
// byte (I2C_M_RECV_LEN), which this one, like the Pi's, does not offer: EOPNOTSUPP.
#pragma once

#include <linux/i2c.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bno055sim/faces/i2c_bus.hpp"
#include "bno055sim/faces/i2c_rdwr.hpp"

namespace bno055sim {

// What I2C_FUNCS reports: plain I2C and the SMBus kinds the kernel emulates on it (PEC and
// process call included), as the Raspberry Pi's controller (i2c-bcm2835) reports.
constexpr unsigned long kI2cFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

// One SMBus transfer as i2c-dev hands it to the emulation: the caller's fields and, where
// the kind reads it, the caller's data block.
struct SmbusTransfer {
    uint8_t read_write = I2C_SMBUS_READ;  // I2C_SMBUS_READ or I2C_SMBUS_WRITE
    uint8_t command = 0;
    uint32_t kind = I2C_SMBUS_QUICK;  // I2C_SMBUS_QUICK ... I2C_SMBUS_I2C_BLOCK_DATA
    i2c_smbus_data data{};
};

// The messages the emulation sends for `transfer` to `address`, a PEC appended to a
// lone write and room for one after the last read when `pec` is set. Returns 0, EINVAL
// (a block longer than 32 bytes) or EOPNOTSUPP (a kind the adapter cannot do).
int smbusMessages(const SmbusTransfer& transfer, uint16_t address, bool pec,
                  std::vector<I2cMessage>& messages);

// Once the bus carried out `messages`: checks the PEC that ends the last read (EBADMSG
// when it is wrong) and puts what was read into transfer.data. Returns 0 or EBADMSG.
int smbusAnswer(const std::vector<I2cMessage>& messages, bool pec, SmbusTransfer& transfer);

// The emulation on the bus, for the client of `handle`: messages, transfer, answer.
int emulateSmbus(I2cBus& bus, uint64_t handle, SmbusTransfer& transfer);

// I2C_SMBUS: `argument` is the caller's pointer to its i2c_smbus_ioctl_data. Returns 0 or
// an errno: EINVAL for a kind or direction i2c-dev does not know or a missing data
// pointer, EFAULT, or one of the emulation's and the bus's.
int smbusIoctl(I2cBus& bus, uint64_t handle, CallerMemory& memory, uintptr_t argument);

// SMBus's packet error code: CRC-8 with the polynomial x^8 + x^2 + x + 1, continuing `crc`.
uint8_t smbusPec(uint8_t crc, const uint8_t* data, std::size_t size);

}  // namespace bno055sim
