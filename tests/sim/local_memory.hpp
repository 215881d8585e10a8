// SPDX-License-Identifier: MIT
// The caller's memory for the i2c-dev request handlers, in this process: pointers are
// this process's, and one address can be declared unreachable (EFAULT), as a bad pointer
// from a caller would be.
#pragma once

#include <cerrno>
#include <cstring>

#include "bno055sim/faces/i2c_rdwr.hpp"

namespace simtest {

class LocalMemory final : public bno055sim::CallerMemory {
  public:
    explicit LocalMemory(const void* unreachable) : unreachable_(unreachable) {}
    int read(uintptr_t address, void* out, std::size_t size) override {
        if (blocked(address)) return EFAULT;
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return 0;
    }
    int write(uintptr_t address, const void* data, std::size_t size) override {
        if (blocked(address)) return EFAULT;
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return 0;
    }

  private:
    bool blocked(uintptr_t address) const {
        return address == reinterpret_cast<uintptr_t>(unreachable_);
    }
    const void* unreachable_;
};

}  // namespace simtest
