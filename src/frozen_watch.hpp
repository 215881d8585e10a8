// SPDX-License-Identifier: MIT
// Noticing frozen outputs: some parts stop updating their output registers (after bus
// errors, or in long runs) while the chip still answers every transfer, so every read
// succeeds with the same bytes. A reset brings them back.
//
// The sign is the raw sensor outputs. A working chip's raw samples carry noise of one or two
// LSB per axis (datasheet electrical characteristics, DS p13-16: about 1.2 mg on the
// accelerometer, 0.08 dps on the gyroscope, 0.3-0.6 uT on the magnetometer), so consecutive
// samples of even one sensor repeat all three axes only rarely: with the accelerometer's
// 1.2 LSB rms, one axis repeats its value between two independent samples with a
// probability of about 1/4, all three with about 1/60. Twenty samples in a row that all
// repeat then happen with a probability below 1e-35 on a working chip. The fused outputs
// are no sign: the quaternion may legitimately hold for several samples at rest.
//
// Readings only count as separate samples when they are at least SAMPLE_SPACING apart, the
// period of the slowest output at its default rate (the magnetometer's 20 Hz; the others
// run at 100 Hz in the fusion modes, datasheet 3.3 table 3-14), so that several reads within
// one output period, which see the same sample by design, count once. Frozen therefore
// means: the raw bytes of every sensor the mode runs unchanged over FROZEN_SAMPLES such
// samples, at least one second.
//
// A recovery that did not bring the outputs back is not repeated at once: the next one
// waits FIRST_RETRY_WAIT, doubling up to LONGEST_RETRY_WAIT, until outputs move again.
//
// Not thread-safe: the handle serialises the calls (frozen_outputs.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarvik::detail {

// The raw sensor bytes one reading carried, six each as the chip sends them; null where
// the reading had none.
struct RawSensorBytes {
    const uint8_t* accel = nullptr;
    const uint8_t* mag = nullptr;
    const uint8_t* gyro = nullptr;
};

class FrozenOutputWatch {
  public:
    static constexpr std::chrono::nanoseconds SAMPLE_SPACING = std::chrono::milliseconds(50);
    static constexpr int FROZEN_SAMPLES = 20;
    static constexpr std::chrono::nanoseconds FIRST_RETRY_WAIT = std::chrono::seconds(10);
    static constexpr std::chrono::nanoseconds LONGEST_RETRY_WAIT = std::chrono::minutes(5);

    // One successful reading in operating mode `mode` (OPR_MODE 1..12). Only the sensors the
    // mode runs are looked at; the others read zero. True when the outputs are frozen and a
    // recovery is due now.
    bool observe(std::chrono::nanoseconds now, uint8_t mode, const RawSensorBytes& raw);
    // How long the outputs have shown the same bytes, as of `now`.
    std::chrono::nanoseconds unchangedFor(std::chrono::nanoseconds now) const {
        return now - unchanged_since_;
    }
    int unchangedSamples() const { return unchanged_samples_; }
    // A recovery was made at `now`: the samples so far are forgotten, and the next recovery
    // waits unless the outputs move first.
    void recovered(std::chrono::nanoseconds now);
    // Forgets the samples (a new start-up, another mode): the next reading is a new baseline.
    void forget();

  private:
    using SensorBytes = std::array<uint8_t, 6>;
    std::array<std::optional<SensorBytes>, 3> last_{};
    uint8_t mode_ = 0;
    int unchanged_samples_ = 0;
    std::chrono::nanoseconds unchanged_since_{};
    std::chrono::nanoseconds last_counted_{};
    std::chrono::nanoseconds retry_wait_{};
    std::chrono::nanoseconds next_recovery_{};
};

}  // namespace tarvik::detail
