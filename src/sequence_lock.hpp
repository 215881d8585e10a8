// SPDX-License-Identifier: MIT
// Holding of the handle's sequence lock for one configuration sequence. A sequence notes
// the mode, leaves it for CONFIGMODE, changes something and goes back; two of them
// interleaved on different threads would leave the chip in the mode the last one noted,
// CONFIGMODE included, with every read still reporting success. The outermost sequence of a
// thread also takes its place in the turns with the workers (sequence_turns.hpp).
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
          // Only this thread can have named itself the owner, and only in an outer sequence.
          outermost_(impl.sequence_owner.load() != std::this_thread::get_id()) {
        if (outermost_) {
            // A worker whose reading met the previous sequence reads first.
            impl_.sequence_turns.beginSequence();
        }
        previous_owner_ = impl_.sequence_owner.exchange(std::this_thread::get_id());
    }
    ~SequenceLock() {
        impl_.sequence_owner.store(previous_owner_);
        if (outermost_) {
            impl_.sequence_turns.endSequence();
        }
    }
    SequenceLock(const SequenceLock&) = delete;
    SequenceLock& operator=(const SequenceLock&) = delete;

  private:
    BNO055::Impl& impl_;
    std::unique_lock<std::recursive_mutex> lock_;
    // Only the outermost of nested sequences marks the chip's time out of its mode and
    // gives the workers their turns.
    bool outermost_;
    std::thread::id previous_owner_;
};

}  // namespace tarvik
