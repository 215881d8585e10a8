// SPDX-License-Identifier: MIT
// The chip's interrupts as the datasheet gives them (3.8): motion engines fed by the motion
// model, INT_STA that clears on read, and an INT pin that rises only for an enabled and
// routed source and stays high until RST_INT.
#include <map>

#include "chip_fixture.hpp"

namespace simtest {
namespace {

// Datasheet addresses and bits, written out on purpose.
constexpr uint8_t kIntSta = 0x37;
constexpr uint8_t kRstInt = 0x40;  // SYS_TRIGGER bit 6
constexpr uint8_t kIntMsk = 0x0F;  // page 1 from here on
constexpr uint8_t kIntEn = 0x10;
constexpr uint8_t kAccAmThres = 0x11;
constexpr uint8_t kAccIntSettings = 0x12;
constexpr uint8_t kAccHgDuration = 0x13;
constexpr uint8_t kAccHgThres = 0x14;
constexpr uint8_t kAccNmThres = 0x15;
constexpr uint8_t kAccNmSet = 0x16;
constexpr uint8_t kGyrIntSetting = 0x17;
constexpr uint8_t kGyrHrZSet = 0x1C;
constexpr uint8_t kGyrDurZ = 0x1D;
constexpr uint8_t kGyrAmThres = 0x1E;
constexpr uint8_t kGyrAmSet = 0x1F;
constexpr uint8_t kAccNm = 0x80;
constexpr uint8_t kAccAm = 0x40;
constexpr uint8_t kAccHighG = 0x20;
constexpr uint8_t kGyrHighRate = 0x08;
constexpr uint8_t kGyrAm = 0x04;
constexpr uint8_t kAllSources = kAccNm | kAccAm | kAccHighG | kGyrHighRate | kGyrAm;

bno055sim::Motion roll(double dps) {
    bno055sim::Motion motion;
    motion.roll_rate_dps = dps;
    return motion;
}

class InterruptTest : public ChipTest {
  protected:
    InterruptTest() {
        chip->setInterruptListener([this](bool high) { ++(high ? rises : falls); });
    }

    // Writes page-1 registers in CONFIGMODE (where the thresholds take writes), then runs
    // NDOF, which runs both sensors the engines watch.
    void configure(const std::map<uint8_t, uint8_t>& page1) {
        enterMode(kConfigMode);
        write8(kPageId, 1);
        for (const auto& [reg, value] : page1) write8(reg, value);
        write8(kPageId, 0);
        enterMode(kNdof);
    }

    // Lets time pass as a host that only waits for INT sees it.
    void run(std::chrono::nanoseconds duration) {
        for (auto left = duration; left > 0ns; left -= 10ms) {
            clock.advance(std::min<std::chrono::nanoseconds>(left, 10ms));
            chip->updateInterrupts();
        }
    }

    void resetInterrupt() { write8(kSysTrigger, kRstInt); }

    int rises = 0;
    int falls = 0;
};

// Any-motion on all three axes at 39 mg (5 LSB at ±4 g) after one slope point: a roll at
// 360 dps turns gravity by 63 mg per 10 ms sample.
const std::map<uint8_t, uint8_t> kAnyMotion = {
    {kAccAmThres, 5}, {kAccIntSettings, 0x1C}, {kIntEn, kAccAm}, {kIntMsk, kAccAm}};

TEST_F(InterruptTest, NoSourceEnabledAndRoutedNeverRaisesThePin) {
    struct Case {
        const char* name;
        std::map<uint8_t, uint8_t> page1;
        uint8_t recorded;  // what INT_STA holds after the motion
    };
    const Case cases[] = {
        {"power-on registers", {}, 0},
        {"sources enabled, none routed",
         {{kAccAmThres, 5}, {kAccIntSettings, 0xFC}, {kGyrIntSetting, 0x3F}, {kIntEn, kAllSources}},
         kAccAm | kGyrHighRate},
        {"routed but not enabled",
         {{kAccAmThres, 5}, {kAccIntSettings, 0x1C}, {kIntMsk, kAllSources}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip->resetNow();
        clock.advance(1s);
        rises = 0;
        configure(c.page1);
        chip->setMotion(roll(360));
        run(2s);
        chip->setMotion({});
        run(2s);
        EXPECT_EQ(rises, 0);
        EXPECT_FALSE(chip->interruptLineHigh());
        EXPECT_EQ(read8(kIntSta) & c.recorded, c.recorded);
    }
}

TEST_F(InterruptTest, AnyMotionRaisesThePinOnlyWhileMovingAndItStaysHighUntilRstInt) {
    configure(kAnyMotion);
    run(3s);
    EXPECT_EQ(rises, 0) << "a still chip has no motion to report";

    chip->setMotion(roll(360));
    run(50ms);
    EXPECT_EQ(rises, 1);
    chip->setMotion({});
    run(1s);
    // Latched: high with no motion left, and no second edge without RST_INT.
    EXPECT_TRUE(chip->interruptLineHigh());
    EXPECT_EQ(rises, 1);
    EXPECT_EQ(falls, 0);

    // INT_STA names the source and clears when read; the pin does not follow it.
    EXPECT_EQ(read8(kIntSta), kAccAm);
    EXPECT_EQ(read8(kIntSta), 0);
    EXPECT_TRUE(chip->interruptLineHigh());

    resetInterrupt();
    EXPECT_EQ(falls, 1);
    EXPECT_FALSE(chip->interruptLineHigh());
    run(2s);
    EXPECT_EQ(rises, 1) << "still again: no new edge after RST_INT";

    // Moving again: an edge after each RST_INT.
    chip->setMotion(roll(360));
    for (int edge = 2; edge <= 4; ++edge) {
        run(20ms);
        EXPECT_EQ(rises, edge);
        resetInterrupt();
    }
}

TEST_F(InterruptTest, RstIntAlsoClearsTheStatus) {
    configure(kAnyMotion);
    chip->setMotion(roll(360));
    run(50ms);
    chip->setMotion({});
    resetInterrupt();
    EXPECT_EQ(read8(kIntSta), 0);
}

TEST_F(InterruptTest, EachEngineFiresForItsMotionOnly) {
    struct Case {
        const char* name;
        std::map<uint8_t, uint8_t> page1;
        uint8_t source;
        bno055sim::Motion quiet;   // must not fire
        bno055sim::Motion firing;  // must fire within `within`
        std::chrono::milliseconds within;
        // Fires again after RST_INT while the motion lasts; the others fire once per
        // excursion (or stretch of stillness).
        bool repeats;
    };
    bno055sim::Motion upward;  // 10 m/s² up on top of gravity: z reads about 2 g
    upward.linear_accel_z = 10.0;
    bno055sim::Motion heading_turn;
    heading_turn.heading_rate_dps = 100.0;
    const Case cases[] = {
        // 1.5 g (96 LSB of 15.63 mg) on z for 2 ms (one sample): gravity alone stays below.
        {"high-g",
         {{kAccHgThres, 96}, {kAccHgDuration, 0}, {kAccIntSettings, 0x80}},
         kAccHighG,
         {},
         upward,
         20ms,
         false},
        // Above 62.5 dps on z ((0 + 1) x 62.5) for 2.5 ms: 30 dps does not do it.
        {"gyro high rate",
         {{kGyrHrZSet, 0}, {kGyrDurZ, 0}, {kGyrIntSetting, 0x20}},
         kGyrHighRate,
         roll(30),
         heading_turn,
         20ms,
         false},
        // Slow motion (ACC_NM_SET bit 0 clear): the any-motion rule with its own threshold.
        {"slow motion",
         {{kAccNmThres, 5}, {kAccNmSet, 0x00}, {kAccIntSettings, 0x1C}},
         kAccNm,
         roll(10),
         roll(360),
         50ms,
         true},
        // No motion: still for 1 s (duration code 0) on every axis.
        {"no motion",
         {{kAccNmThres, 5}, {kAccNmSet, 0x01}, {kAccIntSettings, 0x1C}},
         kAccNm,
         roll(360),
         {},
         1100ms,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip->resetNow();
        clock.advance(1s);
        // Flat, so that a roll turns gravity through the chip's y and z axes.
        chip->setOrientation(1, 0, 0, 0);
        auto page1 = c.page1;
        page1[kIntEn] = c.source;
        page1[kIntMsk] = c.source;
        configure(page1);
        rises = 0;
        chip->setMotion(c.quiet);
        run(3s);
        EXPECT_EQ(rises, 0);
        chip->setMotion(c.firing);
        run(c.within);
        EXPECT_EQ(rises, 1);
        EXPECT_EQ(read8(kIntSta), c.source);
        resetInterrupt();
        run(2s);
        EXPECT_EQ(rises, c.repeats ? 2 : 1);
    }
}

TEST_F(InterruptTest, GyroAnyMotionSeesAChangingRateNotASteadyOne) {
    // Roll turns the chip about its y axis: GYR_INT_SETTING bit 1 watches y.
    configure({{kGyrAmThres, 4},
               {kGyrAmSet, 0x00},
               {kGyrIntSetting, 0x02},
               {kIntEn, kGyrAm},
               {kIntMsk, kGyrAm}});
    chip->setMotion(roll(500));
    run(2s);
    EXPECT_EQ(rises, 0) << "a steady rotation has no slope";

    // A roll speeding up by 10 dps every 10 ms (above the 4 dps threshold) for 0.1 s:
    // more than the 4 slope points GYR_AM_SET 0 asks for.
    std::vector<bno055sim::MotionSegment> ramp;
    for (int step = 0; step < 10; ++step) ramp.push_back({0.01, roll(10.0 * step)});
    ramp.push_back({5.0, {}});
    chip->setMotionScript(ramp);
    run(200ms);
    EXPECT_EQ(rises, 1);
    EXPECT_EQ(read8(kIntSta), kGyrAm);
}

TEST_F(InterruptTest, EnginesRestInConfigModeAndAResetClearsEverything) {
    configure(kAnyMotion);
    enterMode(kConfigMode);
    chip->setMotion(roll(360));
    run(1s);
    EXPECT_EQ(rises, 0) << "CONFIGMODE runs no sensor";

    enterMode(kNdof);
    run(50ms);
    ASSERT_EQ(rises, 1);
    chip->resetNow();
    EXPECT_EQ(falls, 1);
    EXPECT_FALSE(chip->interruptLineHigh());
    clock.advance(1s);
    EXPECT_EQ(read8(kIntSta), 0);
    write8(kPageId, 1);
    EXPECT_EQ(read8(kIntEn), 0);
    EXPECT_EQ(read8(kIntMsk), 0);
    EXPECT_EQ(read8(kAccAmThres), 0x14);
    write8(kPageId, 0);
    enterMode(kNdof);
    run(1s);
    EXPECT_EQ(rises, 1) << "the reset disabled every source";
}

TEST_F(InterruptTest, EnablesTakeWritesInAnyModeThresholdsOnlyInConfigMode) {
    enterMode(kNdof);
    write8(kPageId, 1);
    write8(kIntEn, kAccAm);
    write8(kIntMsk, kAccAm);
    write8(kAccAmThres, 0x33);
    EXPECT_EQ(read8(kIntEn), kAccAm);
    EXPECT_EQ(read8(kIntMsk), kAccAm);
    EXPECT_EQ(read8(kAccAmThres), 0x14);
    write8(kPageId, 0);
}

TEST_F(InterruptTest, TestPulseGoesUpAndDownAndRecordsNoSource) {
    chip->pulseInterrupt();
    EXPECT_EQ(rises, 1);
    EXPECT_EQ(falls, 1);
    EXPECT_EQ(read8(kIntSta), 0);

    // A line the chip holds high has no edge to give.
    configure(kAnyMotion);
    chip->setMotion(roll(360));
    run(50ms);
    ASSERT_EQ(rises, 2);
    chip->pulseInterrupt();
    EXPECT_EQ(rises, 2);
    EXPECT_TRUE(chip->interruptLineHigh());
}

}  // namespace
}  // namespace simtest
