// SPDX-License-Identifier: MIT
#include "bno055sim/replay.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "bno055sim/virtual_chip.hpp"
#include "chip_registers.hpp"

namespace bno055sim {

// Plays a recording back as register values: an elapsed time is scaled by the speed, mapped to the
// step in force then, and that step's bytes are returned or laid over a block read. playRecording
// first pokes the recorded configuration into a chip and then hands it the player. The recording
// is not changed after construction, so lookups depend on the elapsed time alone.
ReplayPlayer::ReplayPlayer(Recording recording, ReplayOptions options)
    : recording_(std::move(recording)), options_(options) {
    // Written as a negated comparison so that NaN is refused as well as zero and negative speeds.
    if (!(options_.speed > 0.0) || !std::isfinite(options_.speed)) {
        throw std::invalid_argument("the replay speed must be a positive number");
    }
    if (recording_.steps.empty()) throw std::invalid_argument("a recording without steps");
    // The last step lasts one period of the recorded rate, as the others did.
    pass_s_ = recording_.steps.back().t + 1.0 / recording_.header.rate_hz;
}

const RecordedStep& ReplayPlayer::stepAt(std::chrono::nanoseconds elapsed) const {
    double t = std::chrono::duration<double>(elapsed).count() * options_.speed;
    // A time before the start counts as 0. With a pass of 10 s and speed 2, 12 s elapsed give 24
    // s, which wraps to 4 s.
    if (options_.loop) t = std::fmod(std::max(t, 0.0), pass_s_);
    const auto& steps = recording_.steps;
    // Finds the first step later than t, so the one before it is in force; a step whose time
    // equals t counts as begun. Before the first step the first is used, and without looping the
    // last step stays in force after the end.
    const auto after =
        std::upper_bound(steps.begin(), steps.end(), t,
                         [](double time, const RecordedStep& s) { return time < s.t; });
    return after == steps.begin() ? steps.front() : *(after - 1);
}

namespace {

std::optional<uint8_t> recordedByte(const RecordedStep& step, unsigned reg) {
    if (reg >= kRecordedOutputFirst && reg < kRecordedOutputFirst + kRecordedOutputSize) {
        return step.outputs[reg - kRecordedOutputFirst];
    }
    if (reg >= kRecordedStatusFirst && reg < kRecordedStatusFirst + kRecordedStatusSize) {
        return step.status[reg - kRecordedStatusFirst];
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint8_t> ReplayPlayer::registerAt(std::chrono::nanoseconds elapsed,
                                                uint8_t reg) const {
    return recordedByte(stepAt(elapsed), reg);
}

void ReplayPlayer::overlay(std::chrono::nanoseconds elapsed, uint8_t first, uint8_t* bytes,
                           std::size_t n) const {
    // One lookup serves the whole block, so a burst does not mix two steps. Bytes without a
    // recorded register keep what the caller put there.
    const RecordedStep& step = stepAt(elapsed);
    for (std::size_t i = 0; i < n; ++i) {
        // Addresses wrap after 0xFF as the chip's auto-increment does.
        if (const auto byte = recordedByte(step, (first + i) & 0xFFu)) bytes[i] = *byte;
    }
}

void playRecording(VirtualChip& chip, std::shared_ptr<const ReplayPlayer> player) {
    namespace p0 = chipmap::page0;
    const RecordingHeader& header = player->recording().header;
    chip.poke(0, chipmap::PAGE_ID, 0);
    for (std::size_t i = 0; i < header.offsets.size(); ++i) {
        chip.poke(0, static_cast<uint8_t>(p0::ACC_OFFSET_X_LSB + i), header.offsets[i]);
    }
    chip.poke(0, p0::UNIT_SEL, header.unit_sel);
    chip.poke(0, p0::AXIS_MAP_CONFIG, header.axis_map_config);
    chip.poke(0, p0::AXIS_MAP_SIGN, header.axis_map_sign);
    chip.poke(0, p0::SYS_TRIGGER, header.sys_trigger);
    chip.poke(0, p0::PWR_MODE, header.pwr_mode);
    chip.poke(0, p0::OPR_MODE, header.opr_mode);
    // Comes last because `header` refers into the player, which this call gives away.
    chip.setReplay(std::move(player));
}

}  // namespace bno055sim
