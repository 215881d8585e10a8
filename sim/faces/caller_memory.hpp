// A FUSE ioctl without size bits reaches the file system with the caller's raw pointer
// (I2C_RDWR, I2C_FUNCS), so the face reads and writes the caller's memory itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace bno055sim {

// Each returns 0, or EFAULT when the range is not the caller's (as the kernel would).
int readCallerMemory(pid_t pid, uintptr_t address, void* out, std::size_t size);
int writeCallerMemory(pid_t pid, uintptr_t address, const void* data, std::size_t size);

}  // namespace bno055sim
