// SPDX-License-Identifier: MIT
#include "bno055sim/faces/i2c_rdwr.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <vector>

namespace bno055sim {

namespace {
// Marks a ten-bit message address, which no 7-bit chip answers.
constexpr uint16_t kTenBitAddress = 0xFFFF;
}  // namespace

int combinedTransfer(I2cBus& bus, CallerMemory& memory, uintptr_t argument, int& messages_done) {
    i2c_rdwr_ioctl_data request{};
    if (const int error = memory.read(argument, &request, sizeof(request))) {
        return error;
    }
    if (request.nmsgs == 0 || request.nmsgs > I2cBus::kMaxMessages) {
        return EINVAL;
    }
    std::vector<i2c_msg> wire(request.nmsgs);
    if (const int error = memory.read(reinterpret_cast<uintptr_t>(request.msgs), wire.data(),
                                      wire.size() * sizeof(i2c_msg))) {
        return error;
    }
    std::vector<I2cMessage> messages(wire.size());
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i].len > I2cBus::kMaxMessageLength) {
            return EINVAL;
        }
        messages[i].address = (wire[i].flags & I2C_M_TEN) != 0 ? kTenBitAddress : wire[i].addr;
        messages[i].read = (wire[i].flags & I2C_M_RD) != 0;
        // Read buffers are copied in too: a buffer the caller cannot reach fails the
        // ioctl before the bus is touched, never after the chip has acted on it.
        messages[i].data.resize(wire[i].len);
        if (const int error = memory.read(reinterpret_cast<uintptr_t>(wire[i].buf),
                                          messages[i].data.data(), messages[i].data.size())) {
            return error;
        }
    }
    if (const int error = bus.transfer(messages)) {
        return error;
    }
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (messages[i].read) {
            if (const int error = memory.write(reinterpret_cast<uintptr_t>(wire[i].buf),
                                               messages[i].data.data(), messages[i].data.size())) {
                return error;
            }
        }
    }
    messages_done = static_cast<int>(wire.size());
    return 0;
}

}  // namespace bno055sim
