// SPDX-License-Identifier: MIT
// Playing a recording back through the virtual chip: the recorded register images at their
// recorded times, from the moment the replay is installed (VirtualChip::setReplay).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <memory>

#include "bno055sim/recording.hpp"

namespace bno055sim {

class VirtualChip;

struct ReplayOptions {
    bool loop = false;   // start over after the last step (else the last step stays)
    double speed = 1.0;  // 2: twice as fast as recorded
};

class ReplayPlayer {
  public:
    // Throws std::invalid_argument for a speed that is not a positive finite number.
    ReplayPlayer(Recording recording, ReplayOptions options);

    const Recording& recording() const { return recording_; }

    // The step in effect `elapsed` after the start: the last one recorded at or before that
    // time (the first before it begins).
    const RecordedStep& stepAt(std::chrono::nanoseconds elapsed) const;

    // The byte register `reg` of page 0 holds at `elapsed` in the recording, for the
    // registers a recording carries (outputs, CALIB_STAT, SYS_CLK_STATUS, SYS_STATUS,
    // SYS_ERR); empty for the others, which stay the chip's own.
    std::optional<uint8_t> registerAt(std::chrono::nanoseconds elapsed, uint8_t reg) const;

    // Puts the recorded bytes over `n` registers of page 0 read from `first` on, all from
    // the one step in effect at `elapsed` (a burst holds values of one instant).
    void overlay(std::chrono::nanoseconds elapsed, uint8_t first, uint8_t* bytes,
                 std::size_t n) const;

    // Seconds of recording one pass plays: the last step's time plus one step.
    double passSeconds() const { return pass_s_; }

  private:
    Recording recording_;
    ReplayOptions options_;
    double pass_s_;
};

// Sets the chip up as the recording found it (operating and power mode, units, axis
// placement, clock source and offset block, written straight into its registers) and plays
// the recording from now on.
void playRecording(VirtualChip& chip, std::shared_ptr<const ReplayPlayer> player);

}  // namespace bno055sim
