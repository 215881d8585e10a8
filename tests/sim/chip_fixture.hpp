// SPDX-License-Identifier: MIT
// A virtual chip on a virtual clock, and small helpers to talk to it the way a bus does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bno055sim/virtual_chip.hpp"

namespace simtest {

using namespace std::chrono_literals;
using bno055sim::BusResult;

// Datasheet addresses, written out here on purpose: the tests check the model's map.
constexpr uint8_t kChipId = 0x00;
constexpr uint8_t kPageId = 0x07;
constexpr uint8_t kAccData = 0x08;
constexpr uint8_t kMagData = 0x0E;
constexpr uint8_t kGyrData = 0x14;
constexpr uint8_t kEulHeading = 0x1A;
constexpr uint8_t kEulRoll = 0x1C;
constexpr uint8_t kEulPitch = 0x1E;
constexpr uint8_t kQuaData = 0x20;
constexpr uint8_t kLiaData = 0x28;
constexpr uint8_t kGrvData = 0x2E;
constexpr uint8_t kTemp = 0x34;
constexpr uint8_t kCalibStat = 0x35;
constexpr uint8_t kUnitSel = 0x3B;
constexpr uint8_t kOprMode = 0x3D;
constexpr uint8_t kPwrMode = 0x3E;
constexpr uint8_t kSysTrigger = 0x3F;
constexpr uint8_t kAxisMapConfig = 0x41;
constexpr uint8_t kAxisMapSign = 0x42;
constexpr uint8_t kOffsets = 0x55;
constexpr uint8_t kAccConfig = 0x08;  // page 1
constexpr uint8_t kGyrConfig0 = 0x0A;
constexpr uint8_t kGyrConfig1 = 0x0B;
constexpr uint8_t kConfigMode = 0x00;
constexpr uint8_t kAmg = 0x07;
constexpr uint8_t kImu = 0x08;
constexpr uint8_t kCompass = 0x09;
constexpr uint8_t kM4g = 0x0A;
constexpr uint8_t kNdofFmcOff = 0x0B;
constexpr uint8_t kNdof = 0x0C;

// A clock that moves only when the test says so; safe to read from any thread.
class VirtualClock {
  public:
    std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(ns_.load()); }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
    bno055sim::TimeSource source() {
        return [this] { return now(); };
    }

  private:
    std::atomic<int64_t> ns_{1'000'000'000};
};

class ChipTest : public ::testing::Test {
  protected:
    explicit ChipTest(bno055sim::ChipOptions options = {}) { makeChip(options); }

    void makeChip(bno055sim::ChipOptions options) {
        chip = std::make_shared<bno055sim::VirtualChip>(options, clock.source());
    }

    std::vector<uint8_t> read(uint8_t reg, std::size_t n) {
        std::vector<uint8_t> out(n);
        EXPECT_EQ(chip->read(reg, out.data(), n).result, BusResult::Ok) << "read at " << +reg;
        return out;
    }
    uint8_t read8(uint8_t reg) { return read(reg, 1)[0]; }
    BusResult write(uint8_t reg, std::vector<uint8_t> data) {
        return chip->write(reg, data.data(), data.size()).result;
    }
    void write8(uint8_t reg, uint8_t value) {
        EXPECT_EQ(write(reg, {value}), BusResult::Ok) << "write at " << +reg;
    }
    // Enters a mode and waits out the switching time generously.
    void enterMode(uint8_t mode) {
        write8(kOprMode, mode);
        clock.advance(20ms);
    }

    VirtualClock clock;
    std::shared_ptr<bno055sim::VirtualChip> chip;
};

// Little-endian signed 16-bit value at `index` of `bytes`.
inline int16_t int16At(const std::vector<uint8_t>& bytes, std::size_t index) {
    return static_cast<int16_t>(bytes[index] | bytes[index + 1] << 8);
}

}  // namespace simtest
