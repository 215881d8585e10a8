// SPDX-License-Identifier: MIT
// Noticing a chip that reset itself. On a real board the chip resets on a brown-out or a
// glitch on its reset line; afterwards every read still succeeds, with the chip in
// CONFIGMODE, its outputs zero and every register at its power-on value. When only the
// background workers read, nothing else would notice, so the check lives in the read path:
//
//   - a fusion-mode reading whose quaternion is all zero is no orientation at all: it is
//     never delivered, and it triggers a check;
//   - a reading whose bytes are all zero looks like the reset state: it triggers a check
//     (at most every 100 ms) and is delivered only once a check found the chip holding its
//     configuration; later zeros of the same run follow without a check of their own, but
//     a zero reading that no check could confirm (one is due later, another thread holds
//     the sequence lock, the chip did not answer) is dropped: with several workers reading,
//     the one that does not run the check would otherwise deliver the reset state;
//   - once a second, whatever the readings look like, one reading triggers a check.
//
// A check is one read of UNIT_SEL..AXIS_MAP_SIGN (chip_state.cpp): a reset leaves the chip
// in CONFIGMODE, whatever the record says. A confirmed reset is counted, logged once and
// answered by writing the recorded configuration back; the chip needs no second reset.
// Units or placement changed by another program are put back too, without a count.
//
// Checks never run during a configuration sequence (the sequence lock is only try-locked,
// so a reader never waits for one): a sequence leaves the mode on purpose and restores it.
#include <chrono>
#include <mutex>
#include <thread>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"

namespace tarvik {

using namespace timing;

namespace {

using std::chrono::nanoseconds;

bool isFusionMode(uint8_t mode) { return mode >= reg::FIRST_FUSION_MODE; }

int64_t ticks(std::chrono::milliseconds interval) { return nanoseconds(interval).count(); }

}  // namespace

void BNO055::Impl::armResetWatch() {
    const int64_t now = clock->now().count();
    reset_watch.restore_pending.store(false);
    reset_watch.zeros_confirmed.store(false);
    reset_watch.next_periodic_check_ns.store(now + ticks(PERIODIC_STATE_CHECK));
    reset_watch.next_suspicion_check_ns.store(now);
    reset_watch.armed.store(true);
    // A new start: the outputs seen before it prove nothing about the chip now.
    std::lock_guard<std::mutex> lock(frozen_outputs.mutex);
    frozen_outputs.watch.forget();
}

bool BNO055::Impl::admitReading(const ReadingShape& shape) {
    return admitAfterResetWatch(shape) && (shape.all_zero || admitRawOutputs(shape.raw));
}

bool BNO055::Impl::admitAfterResetWatch(const ReadingShape& shape) {
    if (!reset_watch.armed.load()) {
        return true;
    }
    const bool impossible = shape.zero_quaternion && isFusionMode(currentMode());
    const bool suspicious = impossible || shape.all_zero || reset_watch.restore_pending.load();
    if (!shape.all_zero) {
        reset_watch.zeros_confirmed.store(false);
    }
    const int64_t now = clock->now().count();
    const bool periodic_due = now >= reset_watch.next_periodic_check_ns.load();
    const bool suspicion_due = suspicious && now >= reset_watch.next_suspicion_check_ns.load();

    const auto skip = [this] {
        std::lock_guard<std::mutex> lock(bus_mutex);
        ++diagnostics.reset_records_skipped;
        return false;
    };
    const auto skipIfImpossible = [this, impossible, &shape, &skip] {
        const bool unconfirmed_zeros = shape.all_zero && !reset_watch.zeros_confirmed.load();
        return impossible || unconfirmed_zeros ? skip() : true;
    };
    if (!periodic_due && !suspicion_due) {
        return skipIfImpossible();
    }
    std::unique_lock<std::recursive_mutex> sequence(sequence_mutex, std::try_to_lock);
    // Another thread runs a sequence, or this thread reads from inside one.
    if (!sequence.owns_lock() || sequence_owner.load() == std::this_thread::get_id()) {
        return skipIfImpossible();
    }
    reset_watch.next_periodic_check_ns.store(now + ticks(PERIODIC_STATE_CHECK));
    reset_watch.next_suspicion_check_ns.store(now + ticks(SUSPICION_CHECK_INTERVAL));

    std::lock_guard<std::mutex> lock(bus_mutex);
    // Stable while the sequence lock is held: only sequences change the record.
    const RecordedConfig recorded = snapshotConfig();
    switch (reconcileLocked(recorded)) {
        case ChipCheck::Configured:
            if (shape.all_zero) {
                reset_watch.zeros_confirmed.store(true);
            }
            break;
        case ChipCheck::Unknown:
            if (shape.all_zero) {
                ++diagnostics.reset_records_skipped;
                return false;
            }
            break;
        case ChipCheck::Reset:
            reset_watch.zeros_confirmed.store(false);
            ++diagnostics.reset_records_skipped;
            return false;
        case ChipCheck::ChangedOutside:
            // Taken in other units or placement: not what the caller asked for.
            return false;
    }
    if (impossible) {
        ++diagnostics.reset_records_skipped;
        return false;
    }
    return true;
}

}  // namespace tarvik
