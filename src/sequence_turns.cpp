// SPDX-License-Identifier: MIT
#include "sequence_turns.hpp"

namespace tarvik::detail {

namespace {

// The turns whose turn the calling thread holds, if any.
thread_local const SequenceTurns* turn_held_here = nullptr;

}  // namespace

void SequenceTurns::beginSequence() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (turn_held_here != this) {
        changed_.wait(lock, [this] { return workers_with_turns_ == 0; });
    }
    sequence_running_ = true;
    epoch_.fetch_add(1);
}

void SequenceTurns::endSequence() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        epoch_.fetch_add(1);
        sequence_running_ = false;
    }
    changed_.notify_all();
}

bool SequenceTurns::awaitTurn(const WakeSignal& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++workers_with_turns_;
    changed_.wait(lock, [this, &stop] { return !sequence_running_ || stop.raised(); });
    if (stop.raised()) {
        --workers_with_turns_;
        lock.unlock();
        // A sequence may be waiting for this worker's turn.
        changed_.notify_all();
        return false;
    }
    turn_held_here = this;
    return true;
}

void SequenceTurns::giveBackTurn() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --workers_with_turns_;
        turn_held_here = nullptr;
    }
    changed_.notify_all();
}

void SequenceTurns::wakeWaiting() {
    // Taken so that a stop raised just before cannot slip between a waiter's test of its
    // signal and its sleep.
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

}  // namespace tarvik::detail
