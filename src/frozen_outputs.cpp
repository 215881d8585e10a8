// SPDX-License-Identifier: MIT
// Frozen outputs, from the read path: after begin(), in an operating mode at normal power,
// every reading that carries raw sensor bytes feeds the watch (frozen_watch.hpp). Outputs
// found frozen are counted and logged once, and the chip is reset as begin() would reset
// it, except that the offsets it has learned since are read first and written back with
// the rest of the recorded configuration: a reset must not cost the calibration.
//
// Like the reset watch, the recovery only try-locks the sequence lock, so a reader never
// waits for a sequence; while another thread runs one, the next frozen reading tries
// again. CONFIGMODE (and suspend, which the driver enters through it) holds the outputs
// on purpose and is never watched.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"
#include "sequence_lock.hpp"

namespace tarvik {

using namespace timing;

bool BNO055::Impl::admitRawOutputs(const detail::RawSensorBytes& raw) {
    const bool carries_raw = raw.accel != nullptr || raw.mag != nullptr || raw.gyro != nullptr;
    if (!carries_raw || !frozen_outputs.enabled.load() || !reset_watch.armed.load() ||
        reset_watch.restore_pending.load() || sequence_owner.load() == std::this_thread::get_id()) {
        return true;
    }
    const uint8_t mode = currentMode();
    if (mode == CONFIG_MODE) {
        return true;
    }
    const std::chrono::nanoseconds now = clock->now();
    std::chrono::nanoseconds unchanged_for{};
    int samples = 0;
    {
        std::lock_guard<std::mutex> lock(frozen_outputs.mutex);
        if (!frozen_outputs.watch.observe(now, mode, raw)) {
            return true;
        }
        unchanged_for = frozen_outputs.watch.unchangedFor(now);
        samples = frozen_outputs.watch.unchangedSamples();
    }
    std::unique_lock<std::recursive_mutex> sequence(sequence_mutex, std::try_to_lock);
    if (!sequence.owns_lock()) {
        return true;  // a sequence runs; a later reading tries again
    }
    recoverFrozenOutputs(unchanged_for, samples);
    return false;
}

void BNO055::Impl::recoverFrozenOutputs(std::chrono::nanoseconds unchanged_for, int samples) {
    SequenceLock sequence(*this);
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        ++diagnostics.frozen_outputs_detected;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "BNO055 outputs frozen: the raw sensor outputs have not changed for %.1f s "
                  "(%d samples); resetting the chip, its configuration and offsets kept",
                  std::chrono::duration<double>(unchanged_for).count(), samples);
    log(LogLevel::Warning, text);

    const uint8_t mode = currentMode();
    // What the chip has learned since its offsets were last recorded; the reset clears it.
    modes::enterConfigNoting(*this);
    sleepFor(OFFSET_ACCESS_SETTLE);
    OffsetBlock held{};
    if (readLen(reg::ACC_OFFSET_X_LSB, held.data(), static_cast<uint8_t>(held.size()),
                BLOCK_READ_RETRIES) &&
        !isAllZero(held)) {
        std::lock_guard<std::mutex> lock(state_mutex);
        config.saved_offsets = held;
        config.saved_offsets_valid = true;
    }
    recordMode(mode);
    // As in begin(): while the chip boots, a reader that reconnects must not take this reset
    // for one of the chip's own and restore the record over the start-up.
    reset_watch.armed.store(false);
    const bool restarted = restartChip(mode, "recovery from frozen outputs");
    armResetWatch();
    {
        std::lock_guard<std::mutex> lock(frozen_outputs.mutex);
        frozen_outputs.watch.recovered(clock->now());
    }
    if (restarted) {
        log(LogLevel::Info,
            "BNO055 reset after frozen outputs; configuration and offsets restored");
    }
}

void BNO055::setFrozenOutputWatch(bool enabled) noexcept {
    impl->frozen_outputs.enabled.store(enabled);
}

bool BNO055::frozenOutputWatch() const noexcept { return impl->frozen_outputs.enabled.load(); }

}  // namespace tarvik
