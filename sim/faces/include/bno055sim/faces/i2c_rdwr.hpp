// SPDX-License-Identifier: MIT
// I2C_RDWR carried out as i2c-dev does: the request block, the message array and every
// message buffer are copied in from the caller before the bus is touched, and the read
// buffers are copied back only once the whole transaction succeeded. The caller's memory
// is reached through CallerMemory, so the same code serves the FUSE face (the caller is
// another process) and in-process callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bno055sim/faces/i2c_bus.hpp"

namespace bno055sim {

class CallerMemory {
  public:
    virtual ~CallerMemory() = default;
    // Each returns 0, or EFAULT when the range is not the caller's (as the kernel would).
    virtual int read(uintptr_t address, void* out, std::size_t size) = 0;
    virtual int write(uintptr_t address, const void* data, std::size_t size) = 0;
};

// `argument` is the caller's pointer to its i2c_rdwr_ioctl_data. Returns 0 or an errno;
// on success `messages_done` is the ioctl's result, the number of messages.
int combinedTransfer(I2cBus& bus, CallerMemory& memory, uintptr_t argument, int& messages_done);

}  // namespace bno055sim
