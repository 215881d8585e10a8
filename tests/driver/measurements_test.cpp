// SPDX-License-Identifier: MIT
// Turning the chip's output registers into engineering units. Expected values are written
// in the units the datasheet gives for each register (0.01 m/s², 1/16 µT, 1/16 degree,
// 2^-14), never with the driver's own scale factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datasheet.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::BNO055;
using tarvik::OpMode;
using tarvik::Quaternion;
using tarvik::Vector3;
using tarvik_test::joinLines;
using tarvik_test::makeStartedRig;
using tarvik_test::rdBlock;
using tarvik_test::SimRig;
using tarvik_test::TransportCall;
using namespace tarvik_test::datasheet;

constexpr double kPi = 3.14159265358979323846;
// The angular rate and Euler getters answer in radians while their registers count sixteenths of a
// degree, so expectations are written in degrees and converted here. The bytes 0x40, 0x0B give
// 0x0B40 = 2880, 2880 / 16 = 180 degrees, expected as 3.14159.
constexpr double radians(double degrees) { return degrees * kPi / 180.0; }

// The tolerance is absolute (1e-5) up to a magnitude of 1 and relative above it, because a float's
// rounding error grows with its value: -327.68 may be off by about 0.0033. It stays below one step
// of each register: the finest, 1/16384 = 0.000061, is still told apart from zero.
void expectNear(float actual, double expected, const char* what) {
    EXPECT_NEAR(actual, expected, 1e-5 * std::max(1.0, std::fabs(expected))) << what;
}

// Compares each component on its own, so a failure names the axis. For Euler angles x, y and z
// stand for roll, pitch and heading.
void expectVector(const Vector3& actual, const Vector3& expected) {
    expectNear(actual.x, expected.x, "x");
    expectNear(actual.y, expected.y, "y");
    expectNear(actual.z, expected.z, "z");
}

// Compares the sign as well: q and -q describe the same rotation, but here they count as
// different, since the test is about decoding bytes.
void expectQuaternion(const Quaternion& actual, const Quaternion& expected) {
    expectNear(actual.w, expected.w, "w");
    expectNear(actual.x, expected.x, "x");
    expectNear(actual.y, expected.y, "y");
    expectNear(actual.z, expected.z, "z");
}

// A started chip whose output registers hold `bytes` from `reg` on.
SimRig rigWithOutputs(uint8_t reg, const std::vector<uint8_t>& bytes) {
    // The tests compare the whole trace with their own reads, so they rely on the trace being
    // empty once the rig is started and the bytes are set.
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setOutputBytes(reg, bytes);
    return rig;
}

// A started chip whose link refuses every read.
SimRig rigThatCannotRead() {
    // The fault is set after the chip has started, so the start-up runs over a working link. It
    // matches both single-register and block reads, because the temperature is read as one
    // register and the other quantities as blocks. Other kinds of call are not matched.
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.faults->set([](const TransportCall& call) {
        return call.kind == TransportCall::Kind::Read8 || call.kind == TransportCall::Kind::ReadLen;
    });
    return rig;
}

// One row per quantity: the bytes placed in the registers, the vector they must decode to, and the
// three getters that must agree on it. The first register serves twice, as the place the bytes are
// written to and as the address expected in the trace.
struct VectorReading {
    const char* name;
    uint8_t first_register;
    std::vector<uint8_t> bytes;
    Vector3 expected;
    Vector3 (BNO055::*plain)();
    // Since C++17 noexcept is part of a function pointer's type, so a getter that loses its
    // noexcept no longer fits this table and the build fails. The same holds for or_default; plain
    // has no such demand, as it reports failure by throwing.
    std::optional<Vector3> (BNO055::*no_throw)() noexcept;
    Vector3 (BNO055::*or_default)() noexcept;
    const char* failure_message;
};

class VectorReadingTest : public ::testing::TestWithParam<VectorReading> {};

// Calls the throwing, the optional and the defaulting getter in turn on one rig whose registers do
// not change, so all three must give the same vector.
TEST_P(VectorReadingTest, AllThreeFlavoursDecodeSixBytesFromTheFirstRegister) {
    const VectorReading& reading = GetParam();
    SimRig rig = rigWithOutputs(reading.first_register, reading.bytes);

    expectVector((rig.device.*reading.plain)(), reading.expected);
    const std::optional<Vector3> no_throw = (rig.device.*reading.no_throw)();
    ASSERT_TRUE(no_throw.has_value());
    expectVector(*no_throw, reading.expected);
    expectVector((rig.device.*reading.or_default)(), reading.expected);

    // Three identical lines mean that each getter did exactly one six-byte block read. Reading
    // axis by axis, which could mix two moments, or answering from a cached value would change the
    // trace.
    const std::string read = rdBlock(reading.first_register, 6);
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({read, read, read}));
}

// Runs the same rows over a link that refuses reads; the bytes and the expected vector of the row
// are not used here.
TEST_P(VectorReadingTest, FailedReadThrowsReturnsNothingOrZero) {
    const VectorReading& reading = GetParam();
    SimRig rig = rigThatCannotRead();

    try {
        (rig.device.*reading.plain)();
        // Reached when the getter returns instead of throwing. Without it a getter that swallowed
        // the error would pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const tarvik::IMUError& error) {
        // The text is compared in full, so rewording a message in the driver means changing the
        // row too.
        EXPECT_STREQ(error.what(), reading.failure_message);
    }
    EXPECT_FALSE((rig.device.*reading.no_throw)().has_value());
    expectVector((rig.device.*reading.or_default)(), Vector3{0, 0, 0});
}

// Each row runs through both tests above. The lambda at the end names the tests after the rows, so
// a name must be unique and hold just letters, digits or underscores. Bytes are low byte first and
// signed: 0x18, 0xFC is 0xFC18 = -1000, or -10 m/s². The gravity row's 0x8000 is the lowest 16-bit
// value, -32768, and checks that the sign survives at the limit.
INSTANTIATE_TEST_SUITE_P(
    EveryVectorQuantity, VectorReadingTest,
    ::testing::Values(
        // 1 LSB = 0.01 m/s²: 0x03E8 = 1000, 0xFC18 = -1000.
        VectorReading{"Acceleration",
                      ACC_DATA_X_LSB,
                      {0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC},
                      {10.0f, 0.0f, -10.0f},
                      &BNO055::getAccelerometer,
                      &BNO055::getAccelerometerNoexcept,
                      &BNO055::getAccelerometerOrDefault,
                      "Failed to read accelerometer data"},
        // 1 LSB = 1/16 µT.
        VectorReading{"MagneticField",
                      MAG_DATA_X_LSB,
                      {0x10, 0x00, 0xF0, 0xFF, 0x00, 0x00},
                      {1.0f, -1.0f, 0.0f},
                      &BNO055::getMagnetometer,
                      &BNO055::getMagnetometerNoexcept,
                      &BNO055::getMagnetometerOrDefault,
                      "Failed to read magnetometer data"},
        // 1 LSB = 1/16 dps: 16 is one degree per second.
        VectorReading{"AngularRate",
                      GYR_DATA_X_LSB,
                      {0x10, 0x00, 0xE0, 0xFF, 0x40, 0x0B},
                      {float(radians(1.0)), float(radians(-2.0)), float(radians(180.0))},
                      &BNO055::getGyroscope,
                      &BNO055::getGyroscopeNoexcept,
                      &BNO055::getGyroscopeOrDefault,
                      "Failed to read gyroscope data"},
        // Heading 320/16 = 20°, roll 0, pitch 0.
        VectorReading{"EulerHeadingOnly",
                      EUL_HEADING_LSB,
                      {0x40, 0x01, 0x00, 0x00, 0x00, 0x00},
                      {0.0f, 0.0f, float(radians(20.0))},
                      &BNO055::getEulerAngles,
                      &BNO055::getEulerAnglesNoexcept,
                      &BNO055::getEulerAnglesOrDefault,
                      "Failed to read euler angles"},
        // Registers hold heading 180°, roll 45°, pitch -30°; stored as roll, pitch, heading.
        VectorReading{"EulerOrder",
                      EUL_HEADING_LSB,
                      {0x40, 0x0B, 0xD0, 0x02, 0x20, 0xFE},
                      {float(radians(45.0)), float(radians(-30.0)), float(radians(180.0))},
                      &BNO055::getEulerAngles,
                      &BNO055::getEulerAnglesNoexcept,
                      &BNO055::getEulerAnglesOrDefault,
                      "Failed to read euler angles"},
        VectorReading{"LinearAcceleration",
                      LIA_DATA_X_LSB,
                      {0x64, 0x00, 0x9C, 0xFF, 0x01, 0x00},
                      {1.0f, -1.0f, 0.01f},
                      &BNO055::getLinearAcceleration,
                      &BNO055::getLinearAccelerationNoexcept,
                      &BNO055::getLinearAccelerationOrDefault,
                      "Failed to read linear acceleration data"},
        // 0x03D4 = 980: 9.80 m/s² straight down the z axis.
        VectorReading{"Gravity",
                      GRV_DATA_X_LSB,
                      {0x00, 0x00, 0x00, 0x80, 0xD4, 0x03},
                      {0.0f, -327.68f, 9.8f},
                      &BNO055::getGravity,
                      &BNO055::getGravityNoexcept,
                      &BNO055::getGravityOrDefault,
                      "Failed to read gravity data"}),
    [](const ::testing::TestParamInfo<VectorReading>& info) { return info.param.name; });

struct QuaternionCase {
    std::vector<uint8_t> bytes;
    Quaternion expected;
};

// Low byte first, 0x00, 0x20 is 0x2000 = 8192, and 8192 / 16384 = 0.5; 0x00, 0xE0 is -8192, or
// -0.5. The last case holds the smallest steps and both ends, and is far from unit length: the
// components must come back as stored, not normalised.
TEST(QuaternionReadingTest, EightBytesInOrderWXYZScaledByTwoToTheMinusFourteen) {
    const QuaternionCase cases[] = {
        {{0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {1.0f, 0.0f, 0.0f, 0.0f}},
        {{0x00, 0x20, 0x00, 0xE0, 0x00, 0x10, 0x00, 0xF0}, {0.5f, -0.5f, 0.25f, -0.25f}},
        {{0x01, 0x00, 0xFF, 0xFF, 0x00, 0xC0, 0xFF, 0x7F},
         {1.0f / 16384, -1.0f / 16384, -1.0f, 32767.0f / 16384}},
    };
    for (const QuaternionCase& c : cases) {
        // A fresh rig for each case keeps the trace down to the three reads of that case.
        SimRig rig = rigWithOutputs(QUA_DATA_W_LSB, c.bytes);
        expectQuaternion(rig.device.getQuaternion(), c.expected);
        const std::optional<Quaternion> no_throw = rig.device.getQuaternionNoexcept();
        ASSERT_TRUE(no_throw.has_value());
        expectQuaternion(*no_throw, c.expected);
        expectQuaternion(rig.device.getQuaternionOrDefault(), c.expected);
        const std::string read = rdBlock(QUA_DATA_W_LSB, 8);
        EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({read, read, read}));
    }
}

// The fallback is the identity rather than four zeros, so a caller that uses it after a failed
// read still holds a valid rotation, namely none. The values are constants without scaling, hence
// the exact comparisons.
TEST(QuaternionReadingTest, FailedReadThrowsReturnsNothingOrTheIdentity) {
    SimRig rig = rigThatCannotRead();
    try {
        rig.device.getQuaternion();
        ADD_FAILURE() << "no exception";
    } catch (const tarvik::IMUError& error) {
        EXPECT_STREQ(error.what(), "Failed to read quaternion data");
    }
    EXPECT_FALSE(rig.device.getQuaternionNoexcept().has_value());
    const Quaternion fallback = rig.device.getQuaternionOrDefault();
    EXPECT_EQ(fallback.w, 1.0f);
    EXPECT_EQ(fallback.x, 0.0f);
    EXPECT_EQ(fallback.y, 0.0f);
    EXPECT_EQ(fallback.z, 0.0f);
}

TEST(TemperatureReadingTest, SingleRegisterTakenAsASignedByte) {
    // Above 0x7F the byte stands for its value less 256: 0xE7 is 231 - 256 = -25. The cases 0x80
    // and 0x7F are the two ends of the range, and 0xFF would read as 255 if the sign were lost.
    const std::pair<uint8_t, int> cases[] = {
        {0xE7, -25}, {0x19, 25}, {0xFF, -1}, {0x80, -128}, {0x7F, 127}};
    for (const auto& [byte, celsius] : cases) {
        SimRig rig = rigWithOutputs(TEMP, {byte});
        EXPECT_EQ(rig.device.getTemperature(), celsius);
        EXPECT_EQ(rig.device.getTemperatureNoexcept(), std::optional<int8_t>(celsius));
        EXPECT_EQ(rig.device.getTemperatureOrDefault(), celsius);
        const std::string read = tarvik_test::rd(TEMP);
        EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({read, read, read}));
    }
}

// Zero is also what a real 0 °C gives, so a caller that must notice a failed read needs one of the
// other two getters.
TEST(TemperatureReadingTest, FailedReadThrowsReturnsNothingOrZero) {
    SimRig rig = rigThatCannotRead();
    try {
        rig.device.getTemperature();
        ADD_FAILURE() << "no exception";
    } catch (const tarvik::IMUError& error) {
        EXPECT_STREQ(error.what(), "Failed to get temperature");
    }
    EXPECT_FALSE(rig.device.getTemperatureNoexcept().has_value());
    EXPECT_EQ(rig.device.getTemperatureOrDefault(), 0);
}

// Registers 0x08..0x34 of one moment, every field distinct so a misplaced field shows.
const std::vector<uint8_t> kBurst = {
    0x64, 0x00, 0x38, 0xFF, 0x2C, 0x01,              // accel 100, -200, 300: 1, -2, 3 m/s²
    0x10, 0x00, 0x20, 0x00, 0xD0, 0xFF,              // mag 16, 32, -48: 1, 2, -3 µT
    0x10, 0x00, 0xE0, 0xFF, 0x30, 0x00,              // gyro 16, -32, 48: 1, -2, 3 dps
    0xA0, 0x05,                                      // heading 1440: 90°
    0xA0, 0x00,                                      // roll 160: 10°
    0xC0, 0xFE,                                      // pitch -320: -20°
    0x00, 0x20, 0x00, 0x20, 0x00, 0xE0, 0x00, 0x20,  // quaternion 0.5, 0.5, -0.5, 0.5
    0x32, 0x00, 0xCE, 0xFF, 0x96, 0x00,              // linear 50, -50, 150: 0.5, -0.5, 1.5 m/s²
    0x00, 0x00, 0x01, 0x00, 0xD5, 0x03,              // gravity 0, 1, 981: 0, 0.01, 9.81 m/s²
    0xE7,                                            // temperature -25 °C
};

TEST(BurstReadingTest, FullBurstFillsEveryFieldFromOneTransfer) {
    // 0x08 to 0x34 inclusive is 52 - 8 + 1 = 45 registers. A byte missing from the table would
    // shift every field after it, so the test stops here rather than report many wrong fields.
    ASSERT_EQ(kBurst.size(), 45u);
    SimRig rig = rigWithOutputs(ACC_DATA_X_LSB, kBurst);

    const std::optional<BNO055::AllData> all = rig.device.getAllDataNoexcept();

    ASSERT_TRUE(all.has_value());
    expectVector(all->accel, {1.0f, -2.0f, 3.0f});
    expectVector(all->mag, {1.0f, 2.0f, -3.0f});
    expectVector(all->gyro, {float(radians(1)), float(radians(-2)), float(radians(3))});
    // The registers hold heading, roll, pitch, while the vector holds roll, pitch, heading, so the
    // 90 degrees that come first in the burst are expected last.
    expectVector(all->euler, {float(radians(10)), float(radians(-20)), float(radians(90))});
    expectQuaternion(all->quat, {0.5f, 0.5f, -0.5f, 0.5f});
    expectVector(all->linear_accel, {0.5f, -0.5f, 1.5f});
    expectVector(all->gravity, {0.0f, 0.01f, 9.81f});
    EXPECT_EQ(all->temp, -25);
    // One line for 45 bytes: all fields come from a single transfer and so belong together.
    // Separate reads per quantity would give the same values on this unchanging chip, and only the
    // trace would show them.
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({rdBlock(ACC_DATA_X_LSB, 45)}));
}

// Three sensors of three axes with two bytes each make 18 bytes, at the same offsets as in the
// full burst, so the same table serves with its remaining 27 bytes left unread.
TEST(BurstReadingTest, RawBurstIsTheFirstEighteenBytes) {
    SimRig rig = rigWithOutputs(ACC_DATA_X_LSB, kBurst);

    const BNO055::RawSensorData raw = rig.device.getRawSensorData();
    const std::optional<BNO055::RawSensorData> no_throw = rig.device.getRawSensorDataNoexcept();

    ASSERT_TRUE(no_throw.has_value());
    // Both results go through the same checks. The optional may be dereferenced here because the
    // assertion above ends the test when it is empty.
    for (const BNO055::RawSensorData* data : {&raw, &*no_throw}) {
        expectVector(data->accel, {1.0f, -2.0f, 3.0f});
        expectVector(data->mag, {1.0f, 2.0f, -3.0f});
        expectVector(data->gyro, {float(radians(1)), float(radians(-2)), float(radians(3))});
    }
    const std::string read = rdBlock(ACC_DATA_X_LSB, 18);
    EXPECT_EQ(joinLines(rig.trace->lines()), joinLines({read, read}));
}

TEST(BurstReadingTest, FailedBurstsThrowOrReturnNothing) {
    SimRig rig = rigThatCannotRead();
    try {
        rig.device.getRawSensorData();
        ADD_FAILURE() << "no exception";
    } catch (const tarvik::IMUError& error) {
        EXPECT_STREQ(error.what(), "Failed to burst-read raw sensor data");
    }
    EXPECT_FALSE(rig.device.getRawSensorDataNoexcept().has_value());
    EXPECT_FALSE(rig.device.getAllDataNoexcept().has_value());
}

// An empty angle means that it is not compared with a value; the range checks at the end of the
// loop still apply to roll and heading.
struct EulerDegreesCase {
    Quaternion q;
    std::optional<float> roll, pitch, heading;  // degrees; empty where any value is right
};

TEST(ToEulerDegreesTest, RollPitchAndHeadingInDegreesWithHeadingInZeroTo360) {
    const float h = 0.7071068f;  // cos 45° = sin 45°
    const EulerDegreesCase cases[] = {
        {{1, 0, 0, 0}, 0.0f, 0.0f, 0.0f},
        {{h, 0, 0, -h}, 0.0f, 0.0f, 270.0f},  // a turn of -90° about z reads as heading 270
        {{h, 0, 0, h}, 0.0f, 0.0f, 90.0f},
        {{h, h, 0, 0}, 90.0f, 0.0f, 0.0f},
        {{0, 0, 0, 1}, 0.0f, 0.0f, 180.0f},
        // Pitched straight up or down, s reaches ±1 and is clamped. Roll and heading are
        // then one rotation between them, so only the pitch is fixed.
        {{h, 0, h, 0}, std::nullopt, 90.0f, std::nullopt},
        {{h, 0, -h, 0}, std::nullopt, -90.0f, std::nullopt},
    };
    for (const EulerDegreesCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "q = (" << c.q.w << ", " << c.q.x << ", " << c.q.y << ", " << c.q.z << ")");
        const Vector3 degrees = tarvik::toEulerDegrees(c.q);
        if (c.roll) {
            EXPECT_NEAR(degrees.x, *c.roll, 1e-3);
        }
        if (c.pitch) {
            EXPECT_NEAR(degrees.y, *c.pitch, 1e-3);
        }
        if (c.heading) {
            EXPECT_NEAR(degrees.z, *c.heading, 1e-3);
        }
        // These bounds hold for every case, also where roll and heading are left open, and a NaN
        // fails them. Heading excludes 360 because a full turn must read as 0, while roll may be
        // either -180 or 180.
        EXPECT_GE(degrees.x, -180.0f);
        EXPECT_LE(degrees.x, 180.0f);
        EXPECT_GE(degrees.z, 0.0f);
        EXPECT_LT(degrees.z, 360.0f);
    }
}

TEST(ToEulerDegreesTest, ZeroQuaternionIsTakenAsItIsWithoutNormalising) {
    // Checked when compiling; the call inside noexcept is not executed.
    static_assert(noexcept(tarvik::toEulerDegrees(Quaternion{})));
    // Normalising would divide by a length of zero and give NaN, which is equal to nothing and
    // would fail the comparisons below.
    const Vector3 degrees = tarvik::toEulerDegrees(Quaternion{0, 0, 0, 0});
    EXPECT_EQ(degrees.x, 0.0f);
    EXPECT_EQ(degrees.y, 0.0f);
    EXPECT_EQ(degrees.z, 0.0f);
}

}  // namespace
