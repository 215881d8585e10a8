// SPDX-License-Identifier: MIT
#include "bno055sim/faces/i2c_bus.hpp"

#include <cerrno>

namespace bno055sim {

namespace {
constexpr unsigned long kMaxSevenBitAddress = 0x7F;
}

I2cBus::I2cBus(std::shared_ptr<VirtualChip> chip) : chip_(std::move(chip)) {}

// On ENODEV the caller's handle is left untouched and no client entry is made.
int I2cBus::open(uint64_t& handle) {
    if (!chip_->linkPresent()) {
        return ENODEV;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers count up and are not reused after release(), so a stale handle gets EBADF rather
    // than another file's settings.
    handle = next_handle_++;
    // A fresh i2c-dev file has no slave address yet (0, which no device answers to).
    clients_[handle] = I2cClient{};
    ++stats_.opens;
    return 0;
}

void I2cBus::release(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(handle);
}

int I2cBus::setSlaveAddress(uint64_t handle, unsigned long address) {
    // i2c-dev refuses what no 7-bit device can have (ten-bit mode is not offered).
    if (address > kMaxSevenBitAddress) {
        return EINVAL;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto file = clients_.find(handle);
    if (file == clients_.end()) {
        return EBADF;
    }
    file->second.address = static_cast<uint16_t>(address);
    // The statistics hold the address set most recently through any file, while transfers use the
    // one stored per client.
    stats_.slave_address = file->second.address;
    return 0;
}

int I2cBus::setPec(uint64_t handle, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto file = clients_.find(handle);
    if (file == clients_.end()) {
        return EBADF;
    }
    file->second.pec = on;
    return 0;
}

// Hands out a copy made under the lock, so later changes to the address or PEC flag do not reach a
// caller already at work with it.
int I2cBus::client(uint64_t handle, I2cClient& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto file = clients_.find(handle);
    if (file == clients_.end()) {
        return EBADF;
    }
    out = file->second;
    return 0;
}

// Takes no lock itself: plainWrite and plainRead call it with mutex_ held, and locking again would
// deadlock.
int I2cBus::slaveOf(uint64_t handle, uint16_t& address) const {
    const auto file = clients_.find(handle);
    if (file == clients_.end()) {
        return EBADF;
    }
    address = file->second.address;
    return 0;
}

// One message on the wire, with the bus lock held. A message to another address, or one
// the chip does not acknowledge (booting, silent, faulty), ends the transaction.
int I2cBus::exchange(I2cMessage& message) {
    if (!chip_->linkPresent()) {
        return ENODEV;
    }
    if (message.address != chip_->options().i2c_address) {
        return EREMOTEIO;
    }
    if (message.read) {
        // Reading starts where the last message left register_pointer_. A refused read leaves the
        // pointer where it was.
        const BusReply reply =
            chip_->read(register_pointer_, message.data.data(), message.data.size());
        if (reply.result != BusResult::Ok) {
            return EREMOTEIO;
        }
        // The cast wraps the pointer at 8 bits: 4 bytes read from 0xFE leave it at 0x02.
        register_pointer_ = static_cast<uint8_t>(register_pointer_ + message.data.size());
        return 0;
    }
    if (message.data.empty()) {
        // An address-only probe: acknowledged unless the chip is in its boot period.
        return chip_->booting() ? EREMOTEIO : 0;
    }
    // The first byte selects the register and the rest is data. {0x10, 0xAA, 0xBB} writes two
    // bytes from 0x10 and leaves the pointer at 0x12. If the chip refuses the data, the pointer
    // stays at 0x10.
    register_pointer_ = message.data.front();
    const std::size_t count = message.data.size() - 1;
    if (count == 0) {
        return 0;
    }
    if (chip_->write(register_pointer_, message.data.data() + 1, count).result != BusResult::Ok) {
        return EREMOTEIO;
    }
    register_pointer_ = static_cast<uint8_t>(register_pointer_ + count);
    return 0;
}

int I2cBus::transfer(std::vector<I2cMessage>& messages) {
    return carryOut(messages, Origin::Combined);
}

int I2cBus::smbusTransfer(std::vector<I2cMessage>& messages) {
    return carryOut(messages, Origin::Smbus);
}

int I2cBus::carryOut(std::vector<I2cMessage>& messages, Origin origin) {
    if (messages.empty() || messages.size() > kMaxMessages) {
        return EINVAL;
    }
    // All lengths are checked before the first exchange, so an oversized later message cannot
    // leave a transfer half done.
    for (const I2cMessage& message : messages) {
        if (message.data.size() > kMaxMessageLength) {
            return EINVAL;
        }
    }
    // Held across the whole transfer: otherwise another thread could move register_pointer_
    // between the message that sets it and the read that relies on it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (origin == Origin::Smbus) {
        ++stats_.smbus_transfers;
    } else {
        ++stats_.combined_transfers;
        stats_.combined_messages += messages.size();
    }
    for (I2cMessage& message : messages) {
        // Stops at the first failure. Earlier messages keep their effect on the chip and the
        // pointer, and the transfer is still counted.
        if (const int error = exchange(message)) {
            return error;
        }
    }
    return 0;
}

int I2cBus::plainWrite(uint64_t handle, const uint8_t* data, std::size_t size) {
    if (size > kMaxMessageLength) {
        return EINVAL;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    I2cMessage message;
    if (const int error = slaveOf(handle, message.address)) {
        return error;
    }
    // A size of 0 gives an empty message, which exchange() treats as an address-only probe.
    message.data.assign(data, data + size);
    ++stats_.plain_writes;
    return exchange(message);
}

int I2cBus::plainRead(uint64_t handle, uint8_t* out, std::size_t size) {
    if (size > kMaxMessageLength) {
        return EINVAL;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    I2cMessage message;
    if (const int error = slaveOf(handle, message.address)) {
        return error;
    }
    message.read = true;
    // The size set here is the number of bytes exchange() asks the chip for. The caller's buffer
    // is written only after success.
    message.data.resize(size);
    ++stats_.plain_reads;
    if (const int error = exchange(message)) {
        return error;
    }
    std::copy(message.data.begin(), message.data.end(), out);
    return 0;
}

I2cStats I2cBus::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void I2cBus::resetStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also clears the recorded slave address; the open files keep theirs.
    stats_ = I2cStats{};
}

}  // namespace bno055sim
