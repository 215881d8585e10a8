// SPDX-License-Identifier: MIT
// The chip's motion interrupts (datasheet 3.8): the InterruptConfig record checked and
// encoded into the page-1 registers INT_MSK .. GYR_AM_SET, written as part of the recorded
// configuration, and the acknowledgement the interrupt worker gives after each edge.
//
// The INT pin is latched: it rises on an event of a source enabled in INT_EN and routed
// in INT_MSK and stays high until the host writes RST_INT, so a host that does not clear
// it sees one edge and then nothing.
#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"
#include "sequence_lock.hpp"

namespace tarvik {

using namespace timing;

namespace {

// INT_MSK .. GYR_AM_SET, in register order.
using InterruptBlock = std::array<uint8_t, reg::INTERRUPT_BLOCK_LEN>;

constexpr uint8_t AXES_MAX = 0x07;
constexpr uint8_t ACC_AM_DURATION_MAX = 0x03;
constexpr uint8_t ACC_NM_DURATION_MAX = 0x3F;
constexpr uint8_t GYR_HR_THRESHOLD_MAX = 0x1F;
constexpr uint8_t GYR_HR_HYSTERESIS_MAX = 0x03;
constexpr uint8_t GYR_AM_FIELD_MAX = 0x03;
constexpr int ACC_MOTION_AXES_SHIFT = 2;
constexpr int ACC_HIGH_G_AXES_SHIFT = 5;
constexpr int ACC_NM_DURATION_SHIFT = 1;
constexpr uint8_t ACC_NM_SET_NO_MOTION = 0x01;
constexpr int GYR_HIGH_RATE_AXES_SHIFT = 3;
constexpr int GYR_HR_HYSTERESIS_SHIFT = 5;
constexpr int GYR_AM_AWAKE_SHIFT = 2;
// GYR_HR_X_SET, GYR_DUR_X, then the same pair for y and z.
constexpr uint8_t GYR_HIGH_RATE_REGISTERS_PER_AXIS = 2;

void requireAtMost(uint8_t value, uint8_t most, const char* field) {
    if (value > most) {
        throw std::invalid_argument(std::string("InterruptConfig::") + field + " is " +
                                    std::to_string(value) + ", at most " + std::to_string(most));
    }
}

void requireSources(uint8_t value, const char* field) {
    if ((value & ~reg::INT_SOURCE_BITS) != 0) {
        throw std::invalid_argument(std::string("InterruptConfig::") + field +
                                    " holds bits that are no InterruptSource");
    }
}

void check(const InterruptConfig& c) {
    requireSources(c.enabled, "enabled");
    requireSources(c.routed, "routed");
    requireAtMost(c.accel_motion_axes, AXES_MAX, "accel_motion_axes");
    requireAtMost(c.accel_high_g_axes, AXES_MAX, "accel_high_g_axes");
    requireAtMost(c.accel_any_motion_duration, ACC_AM_DURATION_MAX, "accel_any_motion_duration");
    requireAtMost(c.accel_no_motion_duration, ACC_NM_DURATION_MAX, "accel_no_motion_duration");
    requireAtMost(c.gyro_any_motion_axes, AXES_MAX, "gyro_any_motion_axes");
    requireAtMost(c.gyro_high_rate_axes, AXES_MAX, "gyro_high_rate_axes");
    requireAtMost(c.gyro_any_motion_samples, GYR_AM_FIELD_MAX, "gyro_any_motion_samples");
    requireAtMost(c.gyro_any_motion_awake, GYR_AM_FIELD_MAX, "gyro_any_motion_awake");
    for (std::size_t axis = 0; axis < 3; ++axis) {
        requireAtMost(c.gyro_high_rate_threshold[axis], GYR_HR_THRESHOLD_MAX,
                      "gyro_high_rate_threshold");
        requireAtMost(c.gyro_high_rate_hysteresis[axis], GYR_HR_HYSTERESIS_MAX,
                      "gyro_high_rate_hysteresis");
    }
}

InterruptBlock encode(const InterruptConfig& c) {
    InterruptBlock block{};
    const auto at = [&block](uint8_t reg) -> uint8_t& { return block[reg - reg::INT_MSK]; };
    at(reg::INT_MSK) = c.routed;
    at(reg::INT_EN) = c.enabled;
    at(reg::ACC_AM_THRES) = c.accel_any_motion_threshold;
    at(reg::ACC_INT_SETTINGS) = static_cast<uint8_t>(
        c.accel_any_motion_duration | (c.accel_motion_axes << ACC_MOTION_AXES_SHIFT) |
        (c.accel_high_g_axes << ACC_HIGH_G_AXES_SHIFT));
    at(reg::ACC_HG_DURATION) = c.accel_high_g_duration;
    at(reg::ACC_HG_THRES) = c.accel_high_g_threshold;
    at(reg::ACC_NM_THRES) = c.accel_no_motion_threshold;
    at(reg::ACC_NM_SET) =
        static_cast<uint8_t>((c.accel_no_motion_duration << ACC_NM_DURATION_SHIFT) |
                             (c.accel_slow_motion ? 0 : ACC_NM_SET_NO_MOTION));
    at(reg::GYR_INT_SETTING) = static_cast<uint8_t>(
        c.gyro_any_motion_axes | (c.gyro_high_rate_axes << GYR_HIGH_RATE_AXES_SHIFT));
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto threshold =
            static_cast<uint8_t>(reg::GYR_HR_X_SET + axis * GYR_HIGH_RATE_REGISTERS_PER_AXIS);
        at(threshold) =
            static_cast<uint8_t>(c.gyro_high_rate_threshold[axis] |
                                 (c.gyro_high_rate_hysteresis[axis] << GYR_HR_HYSTERESIS_SHIFT));
        at(static_cast<uint8_t>(threshold + 1)) = c.gyro_high_rate_duration[axis];
    }
    at(reg::GYR_AM_THRES) = c.gyro_any_motion_threshold;
    at(reg::GYR_AM_SET) = static_cast<uint8_t>(c.gyro_any_motion_samples |
                                               (c.gyro_any_motion_awake << GYR_AM_AWAKE_SHIFT));
    return block;
}

}  // namespace

bool BNO055::Impl::writeInterruptSettingsLocked(const InterruptConfig& settings) {
    const InterruptBlock block = encode(settings);
    const auto writeBlock = [&](uint8_t first, std::size_t count) {
        return writeLocked(first, block.data() + (first - reg::INT_MSK),
                           static_cast<uint8_t>(count));
    };
    const uint8_t page1 = reg::PAGE_1;
    bool written = writeLocked(reg::PAGE_ID, &page1, 1);
    if (written) {
        sleepFor(PAGE1_SETTLE);
        // Thresholds first, so that no source fires on the old ones once enabled.
        written = writeBlock(reg::ACC_AM_THRES, reg::INTERRUPT_SETTINGS_LEN) &&
                  writeBlock(reg::INT_MSK, reg::INTERRUPT_BLOCK_LEN - reg::INTERRUPT_SETTINGS_LEN);
        sleepFor(PAGE1_SETTLE);
    }
    if (written) {
        InterruptBlock readBack{};
        written =
            readLocked(reg::INT_MSK, readBack.data(), static_cast<uint8_t>(readBack.size())) &&
            readBack == block;
    }
    // Page 0 again whatever happened: every other register access assumes it.
    const uint8_t page0 = reg::PAGE_0;
    const bool back_on_page0 = writeLocked(reg::PAGE_ID, &page0, 1);
    sleepFor(REGISTER_SETTLE);
    return written && back_on_page0;
}

std::optional<uint8_t> BNO055::Impl::acknowledgeInterrupt() {
    uint8_t sources = 0;
    const bool read = read8(reg::INT_STA, sources, REGISTER_READ_RETRIES);
    // RST_INT shares SYS_TRIGGER with the clock source, which must stay as recorded.
    const uint8_t clock_source =
        snapshotConfig().ext_crystal ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE;
    write8(reg::SYS_TRIGGER, clock_source | reg::SYS_TRIGGER_RST_INT, REGISTER_WRITE_RETRIES);
    if (!read) {
        return std::nullopt;
    }
    return sources;
}

bool BNO055::configureInterrupts(const InterruptConfig& config) {
    check(config);
    SequenceLock sequence(*impl);
    {
        std::lock_guard<std::mutex> lock(impl->state_mutex);
        impl->config.interrupts = config;
        impl->config.interrupts_configured = true;
    }
    // The thresholds take writes in CONFIGMODE only.
    const uint8_t previous_mode = modes::enterConfigNoting(*impl);
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(impl->bus_mutex);
        written = impl->open_i2c() && impl->writeInterruptSettingsLocked(config);
    }
    modes::switchTo(*impl, previous_mode);
    if (!written) {
        impl->log(LogLevel::Error,
                  "Interrupt settings could not be written to the chip; a reconnection or "
                  "begin() writes them again");
    }
    return written;
}

InterruptConfig BNO055::getInterruptConfig() const {
    std::lock_guard<std::mutex> lock(impl->state_mutex);
    return impl->config.interrupts;
}

}  // namespace tarvik
