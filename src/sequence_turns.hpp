// SPDX-License-Identifier: MIT
// Turns between configuration sequences and the workers' readings. A sequence takes the chip
// to CONFIGMODE, where every output reads zero, so a worker skips a reading that meets one.
// A program that calls configuration methods back to back leaves the chip in its mode only
// for the instants between two sequences, and a worker that looked again at its next cycle
// found the next sequence running: it never read at all.
//
// So a worker whose reading met a sequence waits for that sequence to end and then holds a
// turn: a sequence that begins meanwhile waits until every such worker has read. A worker
// that met no sequence reads at once, as before, and holds up nothing. Only the outermost
// sequence on a thread waits for turns; nested ones are part of it.
//
// A thread holding a turn never waits for turns itself (a logger that starts a sequence
// during a worker's read), and a worker's stop ends its wait for a turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "wake_signal.hpp"

namespace tarvik::detail {

class SequenceTurns {
  public:
    // --- the outermost sequence of a thread, with the sequence lock held ---
    // Waits while workers wait for or hold a turn, then marks a sequence running.
    void beginSequence();
    // Marks the sequence ended and lets the waiting workers take their turns.
    void endSequence();

    // Odd while a sequence runs; moves on when one begins and when it ends.
    uint64_t epoch() const noexcept { return epoch_.load(); }

    // --- a worker whose reading met a sequence ---
    // Waits until no sequence runs and takes a turn: no sequence begins until giveBackTurn.
    // False once `stop` is raised, holding no turn.
    bool awaitTurn(const WakeSignal& stop);
    void giveBackTurn();
    // A worker has been told to stop: the waiting ones look at their stop signal again.
    void wakeWaiting();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool sequence_running_ = false;
    int workers_with_turns_ = 0;  // waiting for their turn or holding it
    std::atomic<uint64_t> epoch_{0};
};

}  // namespace tarvik::detail
