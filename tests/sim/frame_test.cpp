// SPDX-License-Identifier: MIT
// The orientation frame as the real chip has it (east-north-up world, heading clockwise
// from magnetic north of +y, pitch about x, roll about y, the remap applied to every
// output), and the rates at which the fusion modes refresh their outputs.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chip_fixture.hpp"
#include "chip_frame_checks.hpp"

namespace simtest {
namespace {

using Bytes = std::vector<uint8_t>;
using chipframe::Burst;
using chipframe::decode;
using chipframe::expectChipFrame;

constexpr uint8_t kWindowsSi = 0x00;
constexpr uint8_t kAndroidSi = 0x80;

// A rotation by `degrees` about a unit axis, as (w, x, y, z).
struct Turn {
    double w, x, y, z;
};
Turn turnAbout(double ax, double ay, double az, double degrees) {
    const double half = degrees * chipframe::kPi / 360.0;
    return {std::cos(half), ax * std::sin(half), ay * std::sin(half), az * std::sin(half)};
}

class FrameTest : public ChipTest {
  protected:
    // The frame's conventions are checked on the body's exact values: no noise, offsets or
    // warm-up.
    FrameTest() : ChipTest(bno055sim::exactSensors()) {}

    void start(uint8_t unit_sel = kWindowsSi, uint8_t mode = kNdof) {
        write8(kUnitSel, unit_sel);
        enterMode(mode);
        // The mode took effect 7 ms after the write, so 27 ms after it the clock stands on
        // an update of NDOF's 100 Hz outputs: a motion set now is sampled after whole periods.
        clock.advance(7ms);
    }
    void orient(const Turn& t) { chip->setOrientation(t.w, t.x, t.y, t.z); }
    double heading() { return int16At(read(kEulHeading, 2), 0) / 16.0; }
};

TEST_F(FrameTest, PlusYTowardMagneticNorthReadsHeadingZeroAndAQuarterTurnRightNinety) {
    start();
    struct Case {
        const char* name;
        double clockwise_degrees;
        Bytes heading;
    };
    const Case cases[] = {
        {"+y north", 0.0, {0x00, 0x00}},
        {"a quarter turn to the right: +y east", 90.0, {0xA0, 0x05}},
        {"+y south", 180.0, {0x40, 0x0B}},
        {"a quarter turn to the left: +y west", -90.0, {0xE0, 0x10}},
    };
    for (const Case& c : cases) {
        // Turning clockwise seen from above is a negative turn about the up axis.
        orient(turnAbout(0, 0, 1, -c.clockwise_degrees));
        EXPECT_EQ(read(kEulHeading, 2), c.heading) << c.name;
        const Bytes mag = read(kMagData, 6);
        // The field's 20 µT north part seen along the chip's x and y axes.
        const double x = -20.0 * std::sin(c.clockwise_degrees * chipframe::kPi / 180.0);
        const double y = 20.0 * std::cos(c.clockwise_degrees * chipframe::kPi / 180.0);
        EXPECT_NEAR(int16At(mag, 0), 16 * x, 0.51) << c.name;
        EXPECT_NEAR(int16At(mag, 2), 16 * y, 0.51) << c.name;
        EXPECT_EQ(int16At(mag, 4), -640) << c.name << ": 40 µT down";
    }
}

TEST_F(FrameTest, LyingFlatTheQuaternionIsTheIdentityWithXEastAndYNorth) {
    start();
    const Bytes all = read(kAccData, 45);
    EXPECT_EQ(Bytes(all.begin() + 6, all.begin() + 12), (Bytes{0x00, 0x00, 0x40, 0x01, 0x80, 0xFD}))
        << "the field along +y (20 µT = 320) and down (-40 µT = -640)";
    EXPECT_EQ(Bytes(all.begin() + 24, all.begin() + 32),
              (Bytes{0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(all.begin() + 38, all.begin() + 44),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0xD5, 0x03}))
        << "gravity +9.81 on z";
}

TEST_F(FrameTest, PitchIsTheAngleAboutXAndRollTheAngleAboutY) {
    struct Case {
        const char* name;
        Turn turn;
        uint8_t unit_sel;
        int16_t roll, pitch;  // 1/16 degree
    };
    const Case cases[] = {
        {"nose (+y) up 30 degrees, Windows", turnAbout(1, 0, 0, 30), kWindowsSi, 0, 480},
        {"nose (+y) up 30 degrees, Android", turnAbout(1, 0, 0, 30), kAndroidSi, 0, -480},
        {"upside down about x, Windows", turnAbout(1, 0, 0, 150), kWindowsSi, 0, 2400},
        {"right side (+x) down 30 degrees", turnAbout(0, 1, 0, 30), kWindowsSi, 480, 0},
        {"right side (+x) down 30 degrees, Android", turnAbout(0, 1, 0, 30), kAndroidSi, 480, 0},
        {"left side down 60 degrees", turnAbout(0, 1, 0, -60), kWindowsSi, -960, 0},
    };
    for (const Case& c : cases) {
        orient(c.turn);
        start(c.unit_sel);
        EXPECT_EQ(int16At(read(kEulRoll, 2), 0), c.roll) << c.name;
        EXPECT_EQ(int16At(read(kEulPitch, 2), 0), c.pitch) << c.name;
        EXPECT_EQ(int16At(read(kEulHeading, 2), 0), 0) << c.name;
        enterMode(kConfigMode);
    }
}

TEST_F(FrameTest, GravityAndLinearAccelerationFollowTheTilt) {
    orient(turnAbout(0, 1, 0, 30));  // +x 30 degrees below the horizon
    start();
    const Bytes gravity = read(kGrvData, 6);
    EXPECT_EQ(int16At(gravity, 0), -490) << "-9.81 sin 30°: the lowered axis reads less";
    EXPECT_EQ(int16At(gravity, 2), 0);
    EXPECT_EQ(int16At(gravity, 4), 849) << "9.81 cos 30°";
    chip->setMotion({0.0, 0.0, 0.0, 1.5, 0.0, 0.0});
    clock.advance(10ms);
    EXPECT_EQ(int16At(read(kLiaData, 6), 0), 150) << "linear = acceleration - gravity";
    EXPECT_EQ(int16At(read(kAccData, 6), 0), -340);
}

TEST_F(FrameTest, TurningRightRaisesTheHeadingWhileTheGyroscopeReadsNegativeZ) {
    start();
    chip->setMotion({0.0, 0.0, 30.0, 0.0, 0.0, 0.0});  // heading +30 dps
    clock.advance(1s);
    EXPECT_EQ(read(kGyrData, 6), (Bytes{0x00, 0x00, 0x00, 0x00, 0x20, 0xFE}))
        << "-30 dps = -480: a clockwise turn is negative about +z";
    EXPECT_EQ(read(kEulHeading, 2), (Bytes{0xE0, 0x01})) << "30 degrees = 480";
}

// The eight placements of datasheet Table 3-37 and a few explicit maps.
struct Placement {
    const char* name;
    uint8_t config, sign;
};
const Placement kPlacements[] = {
    {"P0", 0x21, 0x04},
    {"P1", 0x24, 0x00},
    {"P2", 0x24, 0x06},
    {"P3", 0x21, 0x02},
    {"P4", 0x24, 0x03},
    {"P5", 0x21, 0x01},
    {"P6", 0x21, 0x07},
    {"P7", 0x24, 0x05},
    // x from z, y from x, z from y; x from y, y from z, z from x; y and z swapped, z negated.
    {"zxy", 0x12, 0x00},
    {"yzx", 0x09, 0x00},
    {"xzy_neg_z", 0x18, 0x01},
};

struct FrameCase {
    Placement placement;
    bool android;
};

class FramePropertyTest : public FrameTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FramePropertyTest, HoldOnAChipTurningAboutAllThreeAxes) {
    const FrameCase& c = GetParam();
    write8(kAxisMapConfig, c.placement.config);
    write8(kAxisMapSign, c.placement.sign);
    ASSERT_EQ(read8(kAxisMapConfig), c.placement.config);
    orient({0.8, 0.3, -0.2, 0.45});
    chip->setMotion({23.0, -17.0, 31.0, 0.0, 0.0, 0.0});
    start(c.android ? kAndroidSi : kWindowsSi);
    for (int step = 0; step < 40; ++step) {
        clock.advance(317ms);
        expectChipFrame(decode(read(kAccData, 45)), c.android,
                        std::string(c.placement.name) + " at step " + std::to_string(step));
        if (HasFailure()) return;
    }
}

std::vector<FrameCase> frameCases() {
    std::vector<FrameCase> cases;
    for (const Placement& p : kPlacements) {
        cases.push_back({p, false});
        cases.push_back({p, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Placements, FramePropertyTest, ::testing::ValuesIn(frameCases()),
                         [](const auto& info) {
                             return std::string(info.param.placement.name) +
                                    (info.param.android ? "_Android" : "_Windows");
                         });

TEST_F(FrameTest, TheRemapTurnsEveryOutputAndTheHeadingFollowsTheRemappedY) {
    // P0 turns the axes a quarter turn: remapped x = -y, remapped y = +x. With the chip's
    // own +y to north, the remapped +y (its +x) points east: heading 90.
    write8(kAxisMapConfig, 0x21);
    write8(kAxisMapSign, 0x04);
    start();
    EXPECT_EQ(read(kEulHeading, 2), (Bytes{0xA0, 0x05})) << "90 degrees = 1440";
    const Bytes mag = read(kMagData, 6);
    EXPECT_EQ(int16At(mag, 0), -320) << "north is along the chip's +y, the remapped -x";
    EXPECT_EQ(int16At(mag, 2), 0);
    EXPECT_EQ(int16At(mag, 4), -640);
}

TEST_F(FrameTest, ARemapThatUsesAnAxisTwiceIsRefusedAndThePreviousOneKept) {
    write8(kAxisMapConfig, 0x21);
    for (const uint8_t invalid : {0x00, 0x15, 0x2A, 0x3F, 0x25}) {
        write8(kAxisMapConfig, invalid);
        EXPECT_EQ(read8(kAxisMapConfig), 0x21) << "after writing " << +invalid;
    }
}

struct RateCase {
    const char* name;
    uint8_t mode;
    std::chrono::milliseconds fusion_period;  // 0: no fused outputs
    std::chrono::milliseconds mag_period;     // 0: magnetometer off
};

class OutputRateTest : public FrameTest, public ::testing::WithParamInterface<RateCase> {};

// Whether the bytes of [first, first + count) of two bursts differ.
bool changed(const Bytes& a, const Bytes& b, std::size_t first, std::size_t count) {
    return !std::equal(a.begin() + first, a.begin() + first + count, b.begin() + first);
}

TEST_P(OutputRateTest, FusedOutputsAndTheFieldAreHeldBetweenUpdates) {
    const RateCase& c = GetParam();
    chip->setMotion({40.0, 25.0, 60.0, 0.0, 0.0, 0.0});
    write8(kUnitSel, kWindowsSi);
    write8(kOprMode, c.mode);
    const std::chrono::nanoseconds mode_start = clock.now() + 7ms;  // the switching time
    const auto burstAt = [&](std::chrono::nanoseconds since_start) {
        clock.advance(mode_start + since_start - clock.now());
        return read(kAccData, 45);
    };
    struct Group {
        const char* name;
        std::chrono::milliseconds period;
        std::size_t first, count;  // bytes of the burst
        std::chrono::milliseconds from;
    };
    const Group groups[] = {{"fused outputs", c.fusion_period, 18, 26, 0ms},
                            {"magnetometer", c.mag_period, 6, 6, 400ms}};
    for (const Group& g : groups) {
        if (g.period.count() == 0) continue;
        // Just after the third update, just before the fourth, just after it.
        const Bytes after_update = burstAt(g.from + 3 * g.period + 1ms);
        const Bytes before_next = burstAt(g.from + 4 * g.period - 1ms);
        const Bytes after_next = burstAt(g.from + 4 * g.period + 1ms);
        EXPECT_FALSE(changed(after_update, before_next, g.first, g.count))
            << c.name << ", " << g.name << ": the same sample within " << g.period.count() << " ms";
        EXPECT_TRUE(changed(after_update, after_next, g.first, g.count))
            << c.name << ", " << g.name << ": a new sample every " << g.period.count() << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(FusionModes, OutputRateTest,
                         ::testing::Values(RateCase{"IMU", kImu, 10ms, 0ms},
                                           RateCase{"COMPASS", kCompass, 50ms, 50ms},
                                           RateCase{"M4G", kM4g, 20ms, 20ms},
                                           RateCase{"NDOF_FMC_OFF", kNdofFmcOff, 10ms, 50ms},
                                           RateCase{"NDOF", kNdof, 10ms, 50ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, EveryOutputReadsZeroBackInConfigMode) {
    chip->setMotion({40.0, 25.0, 60.0, 1.0, 2.0, 3.0});
    start();
    clock.advance(100ms);
    ASSERT_NE(read(kAccData, 45), Bytes(45, 0));
    enterMode(kConfigMode);
    EXPECT_EQ(read(kAccData, 45), Bytes(45, 0));
}

TEST(UnitSelResetTest, PowerOnValueIsTheChosenOneAfterEveryReset) {
    for (const uint8_t power_on : {uint8_t{0x80}, uint8_t{0x00}}) {
        VirtualClock clock;
        bno055sim::ChipOptions options;
        options.unit_sel_reset = power_on;
        options.boot_time = 0ms;
        bno055sim::VirtualChip chip(options, clock.source());
        EXPECT_EQ(chip.peek(0, kUnitSel), power_on) << "at power-on";
        const uint8_t other = power_on ^ 0x80;
        chip.write(kUnitSel, &other, 1);
        ASSERT_EQ(chip.peek(0, kUnitSel), other);
        const uint8_t reset = 0x20;
        chip.write(kSysTrigger, &reset, 1);
        clock.advance(1ms);
        EXPECT_EQ(chip.peek(0, kUnitSel), power_on) << "after RST_SYS";
    }
    EXPECT_EQ(bno055sim::ChipOptions{}.unit_sel_reset, 0x80) << "the register map's value";
}

}  // namespace
}  // namespace simtest
