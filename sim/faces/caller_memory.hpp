// SPDX-License-Identifier: MIT
// A FUSE ioctl without size bits reaches the file system with the caller's raw pointer
// (I2C_RDWR, I2C_SMBUS, I2C_FUNCS), so the face reads and writes the caller's memory itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "bno055sim/faces/i2c_rdwr.hpp"

namespace bno055sim {

// Each returns 0, or EFAULT when the range is not the caller's (as the kernel would).
int readCallerMemory(pid_t pid, uintptr_t address, void* out, std::size_t size);
int writeCallerMemory(pid_t pid, uintptr_t address, const void* data, std::size_t size);

// The memory of the process that made a FUSE request.
class ProcessMemory final : public CallerMemory {
  public:
    explicit ProcessMemory(pid_t pid) : pid_(pid) {}
    int read(uintptr_t address, void* out, std::size_t size) override {
        return readCallerMemory(pid_, address, out, size);
    }
    int write(uintptr_t address, const void* data, std::size_t size) override {
        return writeCallerMemory(pid_, address, data, size);
    }

  private:
    pid_t pid_;
};

}  // namespace bno055sim
