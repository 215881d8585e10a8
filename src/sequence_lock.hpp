// SPDX-License-Identifier: MIT
// Holding of the handle's sequence lock for one configuration sequence. A sequence notes
// the mode, leaves it for CONFIGMODE, changes something and goes back; two of them
// interleaved on different threads would leave the chip in the mode the last one noted,
// CONFIGMODE included, with every read still reporting success.
#pragma once

#include <mutex>
#include <thread>

#include "bno055_impl.hpp"

namespace tarvik {

class SequenceLock {
  public:
    explicit SequenceLock(BNO055::Impl& impl)
        : impl_(impl),
          lock_(impl.sequence_mutex),
          previous_owner_(impl.sequence_owner.exchange(std::this_thread::get_id())),
          outermost_(previous_owner_ != std::this_thread::get_id()) {
        if (outermost_) {
            impl_.sequence_epoch.fetch_add(1);
        }
    }
    ~SequenceLock() {
        if (outermost_) {
            impl_.sequence_epoch.fetch_add(1);
        }
        impl_.sequence_owner.store(previous_owner_);
    }
    SequenceLock(const SequenceLock&) = delete;
    SequenceLock& operator=(const SequenceLock&) = delete;

  private:
    BNO055::Impl& impl_;
    std::unique_lock<std::recursive_mutex> lock_;
    std::thread::id previous_owner_;
    // Only the outermost of nested sequences marks the chip's time out of its mode.
    bool outermost_;
};

}  // namespace tarvik
