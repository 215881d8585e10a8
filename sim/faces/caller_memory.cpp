// SPDX-License-Identifier: MIT
#include "caller_memory.hpp"

#include <sys/uio.h>

#include <cerrno>

namespace bno055sim {

// Copies bytes between this process and another one by pid, folding a failed or short transfer
// into EFAULT; an empty range succeeds without a system call.
int readCallerMemory(pid_t pid, uintptr_t address, void* out, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t copied = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    return copied == static_cast<ssize_t>(size) ? 0 : EFAULT;
}

int writeCallerMemory(pid_t pid, uintptr_t address, const void* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // iovec has no const form, hence the cast; process_vm_writev only reads from the local side.
    iovec local{const_cast<void*>(data), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t copied = ::process_vm_writev(pid, &local, 1, &remote, 1, 0);
    return copied == static_cast<ssize_t>(size) ? 0 : EFAULT;
}

}  // namespace bno055sim
