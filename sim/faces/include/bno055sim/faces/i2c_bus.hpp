// SPDX-License-Identifier: MIT
// The i2c-dev semantics of the virtual chip's bus, without the file system around it:
// per-open slave addresses and PEC flags, combined transactions, the SMBus emulation's
// messages, plain reads and writes, and the errnos a Linux adapter gives (EREMOTEIO for a
// missing acknowledge). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bno055sim/virtual_chip.hpp"

namespace bno055sim {

struct I2cMessage {
    uint16_t address = 0;
    bool read = false;
    std::vector<uint8_t> data;  // bytes to write, or room for the bytes read
};

// What one open i2c-dev file holds: the slave address set with I2C_SLAVE (0, which no
// device answers to, until then) and whether SMBus transfers carry a PEC (I2C_PEC).
struct I2cClient {
    uint16_t address = 0;
    bool pec = false;
};

struct I2cStats {
    uint64_t opens = 0;
    std::optional<uint16_t> slave_address;  // last address set with I2C_SLAVE
    uint64_t combined_transfers = 0;        // I2C_RDWR requests that reached the bus
    uint64_t combined_messages = 0;
    uint64_t plain_writes = 0;
    uint64_t plain_reads = 0;
    uint64_t smbus_transfers = 0;  // I2C_SMBUS requests that reached the bus
};

class I2cBus {
  public:
    // Limits of the kernel's i2c-dev (I2C_RDWR_IOCTL_MAX_MSGS, 8 KiB per message).
    static constexpr std::size_t kMaxMessages = 42;
    static constexpr std::size_t kMaxMessageLength = 8192;

    explicit I2cBus(std::shared_ptr<VirtualChip> chip);

    // Each returns 0 or an errno. Opening fails with ENODEV while the chip's link is absent.
    int open(uint64_t& handle);
    void release(uint64_t handle);
    // I2C_SLAVE / I2C_SLAVE_FORCE: any 7-bit address is taken, as i2c-dev does; a wrong
    // one only shows when a transfer is not acknowledged.
    int setSlaveAddress(uint64_t handle, unsigned long address);
    // I2C_PEC: SMBus transfers on this handle carry a packet error code from now on.
    int setPec(uint64_t handle, bool on);
    // What the handle's file holds now, for the SMBus emulation.
    int client(uint64_t handle, I2cClient& out) const;
    // I2C_RDWR: the messages in order, as one transaction; reads are filled in.
    int transfer(std::vector<I2cMessage>& messages);
    // The same for the messages the SMBus emulation made of one I2C_SMBUS request.
    int smbusTransfer(std::vector<I2cMessage>& messages);
    // write()/read() on the device file: one message to the slave set on this handle.
    int plainWrite(uint64_t handle, const uint8_t* data, std::size_t size);
    int plainRead(uint64_t handle, uint8_t* out, std::size_t size);

    I2cStats stats() const;
    void resetStats();

  private:
    int slaveOf(uint64_t handle, uint16_t& address) const;
    int exchange(I2cMessage& message);
    enum class Origin { Combined, Smbus };
    int carryOut(std::vector<I2cMessage>& messages, Origin origin);

    std::shared_ptr<VirtualChip> chip_;
    mutable std::mutex mutex_;
    std::map<uint64_t, I2cClient> clients_;
    uint64_t next_handle_ = 1;
    // The chip's register pointer: set by the first byte of a write, advanced by transfers.
    uint8_t register_pointer_ = 0;
    I2cStats stats_;
};

}  // namespace bno055sim
