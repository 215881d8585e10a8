// SPDX-License-Identifier: MIT
// Output registers: the motion model encoded as the datasheet describes, per operating
// mode, unit selection and axis placement; frozen bytes for exact decoding tests.
#include <cmath>
#include <string>
#include <utility>

#include "bno055sim/motion_scripts.hpp"
#include "chip_fixture.hpp"

namespace simtest {
namespace {

using Bytes = std::vector<uint8_t>;
using bno055sim::motionScript;
using bno055sim::MotionSegment;
// Runs a virtual chip through its bus registers and checks that the output block holds the bytes
// the motion model should give. A test sets an orientation, motion or script on the chip, picks
// units and mode with start(), moves the shared virtual clock on, then compares raw bytes or
// signed 16-bit words. Units and axis maps take writes in CONFIGMODE only, so a test that changes
// them midway goes back there first. Later tests replace the model's values with frozen bytes or
// hold the whole block, then check what releases them.
constexpr double kPi = 3.14159265358979323846;

// Tests here can compare whole bytes because the chip has exact sensors. A test that calls
// makeChip({}) gives that up and needs tolerances.
class OutputTest : public ChipTest {
  protected:
    // The datasheet's encodings are checked on the body's exact values: no noise, offsets
    // or warm-up.
    OutputTest() : ChipTest(bno055sim::exactSensors()) {}

    // Windows orientation and SI units, as a driver configures the chip, then a mode.
    void start(uint8_t unit_sel = 0x00, uint8_t mode = kNdof) {
        // UNIT_SEL comes before the mode because it is ignored outside CONFIGMODE. So start()
        // needs the chip in CONFIGMODE, as after power-on, a finished boot or
        // enterMode(kConfigMode).
        write8(kUnitSel, unit_sel);
        enterMode(mode);
        // The mode took effect 7 ms after the write, so 27 ms after it the clock stands on
        // an update of NDOF's 100 Hz outputs: a motion set now is sampled after whole periods.
        clock.advance(7ms);
    }
};

TEST_F(OutputTest, ChipLyingFlatAndStillReportsGravityFieldAndIdentity) {
    start();
    // One burst holds all outputs at fixed byte offsets: accelerometer 0, magnetometer 6,
    // gyroscope 12, Euler angles 18, quaternion 24, linear acceleration 32, gravity 38 and
    // temperature 44. The slices in later tests rely on this layout.
    const Bytes all = read(kAccData, 45);
    // Words are little-endian, so D5 03 is 0x03D5 = 981.
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 6), (Bytes{0x00, 0x00, 0x00, 0x00, 0xD5, 0x03}))
        << "9.81 m/s² up is 981 cm/s²";
    // 40 01 is 0x0140 = 320 = 20 x 16, and 80 FD is 0xFD80 = -640 = -40 x 16.
    EXPECT_EQ(Bytes(all.begin() + 6, all.begin() + 12), (Bytes{0x00, 0x00, 0x40, 0x01, 0x80, 0xFD}))
        << "20 µT north along +y, 40 µT down at 1/16 µT";
    EXPECT_EQ(Bytes(all.begin() + 12, all.begin() + 24), Bytes(12, 0)) << "no rate, no angles";
    EXPECT_EQ(Bytes(all.begin() + 24, all.begin() + 32),
              (Bytes{0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}))
        << "identity quaternion, 1 = 2^14";
    EXPECT_EQ(Bytes(all.begin() + 32, all.begin() + 38), Bytes(6, 0)) << "no linear acceleration";
    EXPECT_EQ(Bytes(all.begin() + 38, all.begin() + 44),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0xD5, 0x03}));
    EXPECT_EQ(all[44], 0x19) << "25 °C";
}

TEST_F(OutputTest, TurningAtTenDegreesPerSecondForTwoSecondsGivesHeadingTwenty) {
    start();
    // The third value is the heading rate in dps; the last three are linear acceleration in m/s²
    // along x, y and z.
    chip->setMotion({0.0, 0.0, 10.0, 0.0, 0.0, 0.0});
    clock.advance(2s);
    EXPECT_EQ(read(kGyrData, 6), (Bytes{0x00, 0x00, 0x00, 0x00, 0x60, 0xFF}))
        << "-160 = -10 dps: the heading grows clockwise, against the right hand about +z";
    EXPECT_EQ(read(kEulHeading, 6), (Bytes{0x40, 0x01, 0x00, 0x00, 0x00, 0x00})) << "320 = 20°";
    // A turn of -20° about z: cos 10° = 0.98481 -> 16135, -sin 10° = -0.17365 -> -2845
    EXPECT_EQ(read(kQuaData, 8), (Bytes{0x07, 0x3F, 0x00, 0x00, 0x00, 0x00, 0xE3, 0xF4}));
    // North seen from a body turned right: (-20 sin h, 20 cos h, -40) µT, where the 20 Hz
    // magnetometer's latest sample, 20 ms older than the fusion's, has h = 19.8°.
    const Bytes mag = read(kMagData, 6);
    // 320 sin 19.8° = 108.4, while a sample at 20° would give -109. This axis alone shows the
    // older sample, as y rounds to 301 at either angle.
    EXPECT_EQ(int16At(mag, 0), -108);
    EXPECT_EQ(int16At(mag, 2), 301);
    EXPECT_EQ(int16At(mag, 4), -640);
}

TEST_F(OutputTest, NewMotionStartsFromTheOrientationReached) {
    start();
    chip->setMotion({0.0, 0.0, 10.0, 0.0, 0.0, 0.0});
    clock.advance(1s);
    // Stopping the turn must keep the 10° already reached, not fall back to the heading at which
    // the last motion began.
    chip->setMotion({});
    clock.advance(5s);
    EXPECT_EQ(read(kEulHeading, 2), (Bytes{0xA0, 0x00})) << "stays at 10° = 160";
}

TEST_F(OutputTest, AMotionScriptPlaysItsSegmentsInTurnAndLoops) {
    start();
    // +10 dps for 2 s, then -10 dps for 1 s: each 3 s round leaves the heading 10° further.
    MotionSegment left;
    left.seconds = 2.0;
    left.motion.heading_rate_dps = 10.0;
    MotionSegment back;
    back.seconds = 1.0;
    back.motion.heading_rate_dps = -10.0;
    chip->setMotionScript({left, back});
    clock.advance(2500ms);
    EXPECT_EQ(read(kEulHeading, 2), (Bytes{0xF0, 0x00})) << "20° - 5° = 15° = 240";
    EXPECT_EQ(read(kGyrData + 4, 2), (Bytes{0xA0, 0x00}))
        << "heading falling at 10 dps: +160 about z in the second segment";
    clock.advance(11500ms);  // 14 s: four whole rounds (40°), then 2 s of the first segment
    EXPECT_EQ(read(kEulHeading, 2), (Bytes{0xC0, 0x03})) << "60° = 960";
    chip->setMotion({});
    // Three seconds is one whole round, so a script still playing would have carried the heading
    // on to 70° = 1120.
    clock.advance(3s);
    EXPECT_EQ(read(kEulHeading, 2), (Bytes{0xC0, 0x03})) << "setMotion ends the script";
}

TEST_F(OutputTest, TheTourComesBackToWhereItStartedAfterEachRound) {
    start();
    const std::vector<MotionSegment> tour = motionScript("tour");
    double round = 0.0;
    for (const MotionSegment& segment : tour) round += segment.seconds;
    chip->setMotionScript(tour);
    // The sum of the segments is in floating-point seconds and the clock takes whole nanoseconds,
    // hence the cast. Over three rounds, an error made in each round would add up.
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(round * 3)));
    const Bytes quat = read(kQuaData, 8);
    // q and -q are the same rotation, so w may read -16384. As the quaternion has unit length, w
    // within 2 LSB of full scale also bounds the other parts: the rotation left is at most about
    // 1.8°.
    EXPECT_NEAR(std::abs(int16At(quat, 0)), 16384, 2) << "the identity, up to sign";
    EXPECT_THROW(motionScript("cartwheel"), std::invalid_argument);
    // An empty script and one with only a zero-length segment both have a round of 0 s, which
    // leaves nothing to loop over.
    EXPECT_THROW(chip->setMotionScript({}), std::invalid_argument);
    const MotionSegment instant{0.0, {}};
    EXPECT_THROW(chip->setMotionScript({instant}), std::invalid_argument);
}

TEST_F(OutputTest, MotionAndOrientationMustBeUsable) {
    // A quaternion of length zero describes no rotation, and a NaN or infinite value would spread
    // into the outputs computed from it, so all three calls must throw.
    EXPECT_THROW(chip->setOrientation(0.0, 0.0, 0.0, 0.0), std::invalid_argument);
    EXPECT_THROW(chip->setOrientation(NAN, 0.0, 0.0, 1.0), std::invalid_argument);
    EXPECT_THROW(chip->setMotion({0.0, INFINITY, 0.0, 0.0, 0.0, 0.0}), std::invalid_argument);
    start();
    // Checked after the refused calls: each must leave the earlier orientation and motion as they
    // were. 0x4000 = 16384 is w = 1.
    EXPECT_EQ(read(kQuaData, 2), (Bytes{0x00, 0x40})) << "the identity is kept";
}

TEST_F(OutputTest, PitchedNinetyDegreesNoseUpGravityMovesToY) {
    start();
    // A quaternion holds the half angle: cos 45° = sin 45° = sqrt(0.5) turns the body by 90°. The
    // reads below see the new orientation without moving the clock, the 20 Hz magnetometer's
    // included.
    const double h = std::sqrt(0.5);
    chip->setOrientation(h, h, 0.0, 0.0);  // +90° about x: +y points to the sky
    EXPECT_EQ(read(kGrvData, 6), (Bytes{0x00, 0x00, 0xD5, 0x03, 0x00, 0x00}));
    EXPECT_EQ(read(kAccData, 6), (Bytes{0x00, 0x00, 0xD5, 0x03, 0x00, 0x00}));
    EXPECT_EQ(read(kEulPitch, 2), (Bytes{0xA0, 0x05})) << "1440 = 90°, Windows sign";
    EXPECT_EQ(read(kEulRoll, 2), (Bytes{0x00, 0x00}));
    const Bytes mag = read(kMagData, 6);
    EXPECT_EQ(int16At(mag, 0), 0);
    EXPECT_EQ(int16At(mag, 2), -640) << "down is now along -y";
    EXPECT_EQ(int16At(mag, 4), -320) << "north is now along -z";
}

TEST_F(OutputTest, PitchSignFollowsTheOrientationConvention) {
    // Half of the 30° turn, in radians, as the quaternion needs it.
    const double half = 15.0 * kPi / 180.0;
    chip->setOrientation(std::cos(half), std::sin(half), 0.0, 0.0);  // 30° about x, nose up
    start(0x00);
    EXPECT_EQ(read(kEulPitch, 2), (Bytes{0xE0, 0x01})) << "Windows: +480";
    const Bytes gravity = read(kGrvData, 6);
    EXPECT_EQ(int16At(gravity, 2), 490) << "9.81 sin 30° on the raised +y";
    EXPECT_EQ(int16At(gravity, 4), 849) << "9.81 cos 30°";
    // Back to CONFIGMODE first, or the UNIT_SEL write in start() would be ignored and the pitch
    // would keep its Windows sign. The orientation stays as set across the mode changes.
    enterMode(kConfigMode);
    start(0x80);
    EXPECT_EQ(read(kEulPitch, 2), (Bytes{0x20, 0xFE})) << "Android (power-on): -480";
}

TEST_F(OutputTest, LinearAccelerationAddsToGravity) {
    start();
    chip->setMotion({0.0, 0.0, 0.0, 1.5, -2.0, 0.25});
    const Bytes lia = read(kLiaData, 6);
    // 1.5 m/s² at 0.01 m/s² per LSB. With the body flat, gravity adds only to z, so x and y read
    // the same in both outputs.
    EXPECT_EQ(int16At(lia, 0), 150);
    EXPECT_EQ(int16At(lia, 2), -200);
    EXPECT_EQ(int16At(lia, 4), 25);
    const Bytes acc = read(kAccData, 6);
    EXPECT_EQ(int16At(acc, 0), 150);
    EXPECT_EQ(int16At(acc, 2), -200);
    EXPECT_EQ(int16At(acc, 4), 1006) << "980.665 + 25 cm/s²";
}

TEST_F(OutputTest, OtherUnitSelectionsScaleAsTheDatasheetSays) {
    start(0x07);  // mg, rad/s, radians
    // With UNIT_SEL 0x00 the same turn would read 981, -160 and 320, so each check below fails if
    // its own unit bit is not applied.
    chip->setMotion({0.0, 0.0, 10.0, 0.0, 0.0, 0.0});
    clock.advance(2s);
    EXPECT_EQ(int16At(read(kAccData, 6), 4), 1000) << "1 g = 1000 mg";
    EXPECT_EQ(int16At(read(kGyrData, 6), 4), -157) << "-10 dps about z = -0.1745 rad/s x 900";
    EXPECT_EQ(int16At(read(kEulHeading, 2), 0), 314) << "20° = 0.3491 rad x 900";
}

TEST_F(OutputTest, TemperatureIsASignedByte) {
    start();
    chip->setTemperature(-25);
    // Two's complement: 256 - 25 = 231 = 0xE7.
    EXPECT_EQ(read8(kTemp), 0xE7);
}

TEST_F(OutputTest, AxisRemapAndSignApplyToVectorOutputs) {
    const double h = std::sqrt(0.5);
    chip->setOrientation(h, h, 0.0, 0.0);  // gravity (0, 981, 0), field (0, -640, -320)
    // Two bits choose the source of each output axis, x in the lowest pair: 0x21 is 10 00 01, so z
    // from Z, y from X and x from Y. The write comes before start() because the register is locked
    // outside CONFIGMODE.
    write8(kAxisMapConfig, 0x21);          // x and y swapped
    start();
    EXPECT_EQ(read(kAccData, 6), (Bytes{0xD5, 0x03, 0x00, 0x00, 0x00, 0x00}));
    const Bytes mag = read(kMagData, 6);
    EXPECT_EQ(int16At(mag, 0), -640);
    EXPECT_EQ(int16At(mag, 2), 0);
    EXPECT_EQ(int16At(mag, 4), -320);
    enterMode(kConfigMode);
    write8(kAxisMapSign, 0x04);  // x negated: P0
    enterMode(kNdof);
    // The swap still holds, so x carries the body's y, +981, and the sign bit turns it into -981.
    EXPECT_EQ(int16At(read(kGrvData, 6), 0), -981);
    enterMode(kConfigMode);
    write8(kAxisMapConfig, 0x00);  // x, y and z all from X: refused, P0's map stays
    write8(kAxisMapSign, 0x00);
    enterMode(kNdof);
    // Had 0x00 been accepted, every axis would carry the body's x, which is 0 here. Reading 981 on
    // x shows that the swap stayed while the sign write took effect.
    EXPECT_EQ(read(kAccData, 6), (Bytes{0xD5, 0x03, 0x00, 0x00, 0x00, 0x00}));
}

// One row for each operating mode, with the output groups that must be non-zero in it. The fusion
// flag stands for Euler angles, quaternion, linear acceleration and gravity together.
struct ModeOutputs {
    const char* name;
    uint8_t mode;
    bool accel, mag, gyro, fusion;
};

class ModeOutputTest : public OutputTest, public ::testing::WithParamInterface<ModeOutputs> {};

// The range from first to first + count must lie inside the buffer, as the index is not checked.
bool anyNonZero(const Bytes& all, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) {
        if (all[i] != 0) return true;
    }
    return false;
}

TEST_P(ModeOutputTest, FillsOnlyTheOutputsOfItsSensors) {
    const ModeOutputs& m = GetParam();
    // A tilted body that turns and accelerates keeps each running group away from all zeros. Flat
    // and still, the gyroscope and the Euler angles would read zero in a mode that does fill them.
    chip->setOrientation(0.9, 0.2, 0.3, 0.25);
    chip->setMotion({5.0, -7.0, 11.0, 1.0, 1.0, 1.0});
    start(0x00, m.mode);
    const Bytes all = read(kAccData, 45);
    EXPECT_EQ(anyNonZero(all, 0, 6), m.accel);
    EXPECT_EQ(anyNonZero(all, 6, 6), m.mag);
    EXPECT_EQ(anyNonZero(all, 12, 6), m.gyro);
    // Bytes 18 to 43: 6 for Euler angles, 8 for the quaternion, 6 for linear acceleration and 6
    // for gravity.
    EXPECT_EQ(anyNonZero(all, 18, 26), m.fusion);
    // Temperature belongs to no sensor group: it is filled in every mode except CONFIGMODE.
    EXPECT_EQ(all[44], m.mode == kConfigMode ? 0 : 25);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeOutputTest,
    ::testing::Values(ModeOutputs{"CONFIGMODE", 0x00, false, false, false, false},
                      ModeOutputs{"ACCONLY", 0x01, true, false, false, false},
                      ModeOutputs{"MAGONLY", 0x02, false, true, false, false},
                      ModeOutputs{"GYROONLY", 0x03, false, false, true, false},
                      ModeOutputs{"ACCMAG", 0x04, true, true, false, false},
                      ModeOutputs{"ACCGYRO", 0x05, true, false, true, false},
                      ModeOutputs{"MAGGYRO", 0x06, false, true, true, false},
                      ModeOutputs{"AMG", 0x07, true, true, true, false},
                      ModeOutputs{"IMU", 0x08, true, false, true, true},
                      ModeOutputs{"COMPASS", 0x09, true, true, false, true},
                      ModeOutputs{"M4G", 0x0A, true, true, false, true},
                      ModeOutputs{"NDOF_FMC_OFF", 0x0B, true, true, true, true},
                      ModeOutputs{"NDOF", 0x0C, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputTest, QuaternionStaysUnitWhileTurning) {
    start();
    chip->setMotion({33.0, -21.0, 47.0, 0.0, 0.0, 0.0});
    for (int i = 0; i < 20; ++i) {
        // 137 ms is no multiple of the 10 ms output period, so the reads fall at different points
        // between updates.
        clock.advance(137ms);
        const Bytes q = read(kQuaData, 8);
        double norm = 0.0;
        for (int k = 0; k < 4; ++k) norm += std::pow(int16At(q, 2 * k) / 16384.0, 2);
        // Rounding each part to 1/16384 shifts the squared length by about 1.2e-4 at most, well
        // inside the bound.
        EXPECT_NEAR(norm, 1.0, 1e-3);
    }
}

TEST_F(OutputTest, FrozenBytesAreReturnedExactlyInEveryMode) {
    // Little-endian 1000, 0 and -1000, values that the flat, still model would not give.
    const Bytes accel{0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC};
    chip->setOutputBytes(kAccData, accel);
    chip->setOutputBytes(kTemp, {0xE7});
    EXPECT_EQ(read(kAccData, 6), accel) << "even in CONFIGMODE";
    start();
    const Bytes all = read(kAccData, 45);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 6), accel);
    EXPECT_EQ(all[44], 0xE7);
    EXPECT_EQ(int16At(all, 10), -640) << "unfrozen registers follow the model";
    chip->unfreezeOutputs();
    EXPECT_EQ(int16At(read(kAccData, 6), 4), 981);
}

// Parts whose outputs stop updating while the chip still answers: every output register
// holds, in every mode, until a reset of either kind or unfreeze.
TEST_F(OutputTest, HeldOutputsStayUntilAResetOrUnfreeze) {
    enum class Release { RstSys, BrownOut, Unfreeze };
    const std::pair<Release, const char*> cases[] = {
        {Release::RstSys, "RST_SYS"},
        {Release::BrownOut, "brown-out"},
        {Release::Unfreeze, "unfreeze"},
    };
    for (const auto& [release, name] : cases) {
        SCOPED_TRACE(name);
        // Each case gets a fresh chip with default options, so sensor noise and offsets are
        // present, unlike in the fixture's own chip.
        makeChip({});
        start();
        chip->setMotion({0.0, 0.0, 10.0, 0.0, 0.0, 0.0});
        clock.advance(500ms);
        chip->holdOutputs();
        const Bytes held = read(kAccData, 45);
        clock.advance(2s);
        EXPECT_EQ(read(kAccData, 45), held) << "the chip turned on, its outputs did not";
        enterMode(kConfigMode);
        EXPECT_EQ(read(kAccData, 45), held) << "CONFIGMODE's zeros do not show either";
        enterMode(kNdof);
        switch (release) {
            case Release::RstSys:
                write8(kSysTrigger, 0x20);
                break;
            case Release::BrownOut:
                chip->resetNow();
                break;
            case Release::Unfreeze:
                chip->unfreezeOutputs();
                break;
        }
        clock.advance(1s);  // past any boot
        // A reset leaves the chip in CONFIGMODE with power-on units, so start() must run again.
        // After an unfreeze the chip is still in NDOF. The turn itself outlives a reset, since
        // setMotion() is not called again.
        if (release != Release::Unfreeze) {
            EXPECT_EQ(read(kAccData, 45), Bytes(45, 0)) << "reset: CONFIGMODE's zeros";
            start();
        }
        clock.advance(100ms);
        const Bytes moving = read(kGyrData, 6);
        // Within the zero-rate offset of an uncalibrated gyroscope (1 dps) and its noise.
        EXPECT_NEAR(int16At(moving, 4), -160, 24) << "the gyroscope follows the turn again";
        EXPECT_NE(read(kEulHeading, 2), Bytes(held.begin() + 18, held.begin() + 20));
    }
}

TEST_F(OutputTest, FrozenBytesMustLieInTheOutputRegisters) {
    EXPECT_THROW(chip->setOutputBytes(0x07, {0x00}), std::out_of_range);
    // The output registers run from 0x08 to 0x34, which is 45 bytes. Six bytes from 0x30 would end
    // at 0x35, one too far, and 0x07 above is one too low.
    EXPECT_THROW(chip->setOutputBytes(0x30, Bytes(6, 0)), std::out_of_range);
    EXPECT_NO_THROW(chip->setOutputBytes(0x08, Bytes(45, 0)));
}

}  // namespace
}  // namespace simtest
