// SPDX-License-Identifier: MIT
// The body carrying the chip: held still at an attitude named as the chip names its Euler
// angles, and the chip mounted on it so that writing the mounting's placement makes every
// output follow the body.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "bno055sim/mounting.hpp"
#include "chip_fixture.hpp"

namespace simtest {
namespace {

using bno055sim::Mounting;
using bno055sim::parseMounting;
using Bytes = std::vector<uint8_t>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kGravity = 9.80665;
constexpr uint8_t kWindowsSi = 0x00;
// Datasheet encodings: 16 LSB per degree, 100 LSB per m/s², 16 LSB per dps.
constexpr double kLsbPerDegree = 16.0;
constexpr double kLsbPerMs2 = 100.0;

double radians(double degrees) { return degrees * kPi / 180.0; }

struct Attitude {
    double roll, pitch, heading;
};

// Gravity as an accelerometer on the body reads it (up is +1 g): the world's up seen in
// body axes after heading, then roll about y, then pitch about x.
std::vector<double> bodyGravity(const Attitude& a) {
    return {-kGravity * std::sin(radians(a.roll)),
            kGravity * std::cos(radians(a.roll)) * std::sin(radians(a.pitch)),
            kGravity * std::cos(radians(a.roll)) * std::cos(radians(a.pitch))};
}

// Datasheet 3.4: output axis i of a placement reads sign_i times chip axis source_i. A chip
// mounted as `m` has the body's axis i along its axis source_i (with sign_i), so its own
// axis source_i reads sign_i times the body's axis i.
std::vector<double> chipAxes(const std::vector<double>& body, const Mounting& m) {
    std::vector<double> chip(3);
    for (int axis = 0; axis < 3; ++axis) {
        const int source = (m.axis_map_config >> (2 * axis)) & 0x03;
        const bool negative = ((m.axis_map_sign >> (2 - axis)) & 0x01) != 0;
        chip[source] = negative ? -body[axis] : body[axis];
    }
    return chip;
}

class MountingTest : public ChipTest {
  protected:
    // The exact values of the modelled body, to compare with the datasheet's encodings.
    MountingTest() : ChipTest(bno055sim::exactSensors()) {}

    void startNdof() {
        write8(kUnitSel, kWindowsSi);
        enterMode(kNdof);
        clock.advance(7ms);
    }
    void place(const Mounting& m) {
        enterMode(kConfigMode);
        write8(kAxisMapConfig, m.axis_map_config);
        write8(kAxisMapSign, m.axis_map_sign);
        startNdof();
    }
    void expectVector(uint8_t reg, const std::vector<double>& expected, double lsb_per_unit,
                      const std::string& what) {
        const Bytes bytes = read(reg, 6);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(int16At(bytes, 2 * axis), expected[axis] * lsb_per_unit, 1.0)
                << what << ", axis "
                << "xyz"[axis];
        }
    }
    void expectEuler(const Attitude& a, const std::string& what) {
        EXPECT_NEAR(int16At(read(kEulRoll, 2), 0), a.roll * kLsbPerDegree, 1.0) << what;
        EXPECT_NEAR(int16At(read(kEulPitch, 2), 0), a.pitch * kLsbPerDegree, 1.0) << what;
        EXPECT_NEAR(int16At(read(kEulHeading, 2), 0), a.heading * kLsbPerDegree, 1.0) << what;
    }
};

TEST(MountingText, NamesTheDatasheetPlacementsAndExplicitMaps) {
    struct Case {
        const char* text;
        uint8_t config, sign;
        const char* map;
    };
    // Datasheet Table 3-37, then explicit maps in any case, order and spacing.
    const Case cases[] = {
        {"P0", 0x21, 0x04, "x=-y,y=x,z=z"},
        {"p1", 0x24, 0x00, "x=x,y=y,z=z"},
        {"P2", 0x24, 0x06, "x=-x,y=-y,z=z"},
        {"P3", 0x21, 0x02, "x=y,y=-x,z=z"},
        {"P4", 0x24, 0x03, "x=x,y=-y,z=-z"},
        {"P5", 0x21, 0x01, "x=y,y=x,z=-z"},
        {"P6", 0x21, 0x07, "x=-y,y=-x,z=-z"},
        {"P7", 0x24, 0x05, "x=-x,y=y,z=-z"},
        {"x=x,y=z,z=-y", 0x18, 0x01, "x=x,y=z,z=-y"},
        {" Z=+X, x = Y ,y=z", 0x09, 0x00, "x=y,y=z,z=x"},
    };
    for (const Case& c : cases) {
        const Mounting m = parseMounting(c.text);
        EXPECT_EQ(m.axis_map_config, c.config) << c.text;
        EXPECT_EQ(m.axis_map_sign, c.sign) << c.text;
        EXPECT_EQ(bno055sim::mountingMap(m), c.map) << c.text;
    }
}

TEST(MountingText, RefusesWhatNoMountingIsAndSaysWhy) {
    const std::pair<const char*, const char*> cases[] = {
        {"P8", "not P0..P7"},
        {"upright", "not P0..P7"},
        {"x=y,y=y,z=z", "used once"},
        {"x=x,x=y,z=z", "given twice"},
        {"x=-x,y=y,z=z", "left-handed"},
        {"x=y,y=x,z=z", "left-handed"},
        {"x=x,y=y", "all three"},
        {"x=w,y=y,z=z", "e.g. x=-y,y=x,z=z"},
    };
    for (const auto& [text, why] : cases) {
        try {
            parseMounting(text);
            ADD_FAILURE() << text << " was taken";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(why), std::string::npos)
                << text << ": " << error.what();
        }
    }
}

TEST_F(MountingTest, AnAttitudeIsHeldAsTheChipNamesItsAngles) {
    struct Case {
        const char* name;
        Attitude attitude;
    };
    const Case cases[] = {
        {"pitch +30 raises the front, +y", {0, 30, 0}},
        {"roll +20 lowers the right side, +x", {20, 0, 0}},
        {"heading 90: +y to the east", {0, 0, 90}},
        {"all three", {-25, 40, 250}},
    };
    startNdof();
    for (const Case& c : cases) {
        chip->holdAttitude(c.attitude.roll, c.attitude.pitch, c.attitude.heading);
        clock.advance(1s);  // still: nothing changes with time
        expectEuler(c.attitude, c.name);
        expectVector(kGrvData, bodyGravity(c.attitude), kLsbPerMs2, c.name);
        EXPECT_EQ(read(kGyrData, 6), Bytes(6, 0)) << c.name << ": the body does not turn";
    }
    chip->holdAttitude(0, 30, 0);
    EXPECT_EQ(read(kGrvData, 6), (Bytes{0x00, 0x00, 0xEA, 0x01, 0x51, 0x03}))
        << "front raised by 30 degrees: gravity y = 9.81 sin 30 = 4.90 m/s² (490), z = 8.49 (849)";
}

TEST_F(MountingTest, AnAttitudeEndsAMotion) {
    chip->setMotion({10.0, 20.0, 30.0, 1.0, 0.0, 0.0});
    startNdof();
    clock.advance(2s);
    chip->holdAttitude(0, 0, 0);
    clock.advance(3s);
    expectEuler({0, 0, 0}, "held level");
    EXPECT_EQ(read(kGyrData, 6), Bytes(6, 0));
    EXPECT_EQ(read(kLiaData, 6), Bytes(6, 0)) << "no linear acceleration either";
}

std::vector<Mounting> mountings() {
    std::vector<Mounting> all;
    for (const char* text : {"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "x=x,y=z,z=-y",
                             "x=z,y=x,z=y", "x=-z,y=-y,z=-x"}) {
        all.push_back(parseMounting(text));
    }
    return all;
}

TEST_F(MountingTest, WithItsPlacementWrittenAMountedChipFollowsTheBody) {
    const Attitude attitude{20, 30, 40};
    for (const Mounting& m : mountings()) {
        const std::string name = bno055sim::mountingMap(m);
        chip->setMounting(m);
        EXPECT_EQ(bno055sim::mountingMap(chip->mounting()), name);
        chip->holdAttitude(attitude.roll, attitude.pitch, attitude.heading);
        place(Mounting{});
        expectVector(kAccData, chipAxes(bodyGravity(attitude), m), kLsbPerMs2,
                     name + ", power-on placement: gravity in the chip's own axes");
        place(m);
        expectEuler(attitude, name + ", its placement written");
        expectVector(kGrvData, bodyGravity(attitude), kLsbPerMs2, name + ", its placement");
        // Motions move the body: turning right at 30 dps for a second.
        chip->holdAttitude(0, 0, 40);
        chip->setMotion({0.0, 0.0, 30.0, 0.0, 0.0, 0.0});
        clock.advance(1s);
        expectEuler({0, 0, 70}, name + ", the body turned right");
        expectVector(kGyrData, {0.0, 0.0, -30.0}, kLsbPerDegree, name + ", turning right");
        chip->setMotion({});
    }
}

TEST_F(MountingTest, SetOrientationStillGivesTheChipsOwnOrientation) {
    chip->setMounting(parseMounting("P4"));  // upside down about x
    chip->setOrientation(1, 0, 0, 0);
    startNdof();
    expectVector(kGrvData, {0.0, 0.0, kGravity}, kLsbPerMs2, "the chip itself lies face up");
    place(parseMounting("P4"));
    expectVector(kGrvData, {0.0, 0.0, -kGravity}, kLsbPerMs2, "so the body is upside down");
}

TEST_F(MountingTest, AMountingTheChipRefusesOrAMirrorIsNoMounting) {
    EXPECT_THROW(chip->setMounting({0x00, 0x00}), std::invalid_argument) << "x used three times";
    EXPECT_THROW(chip->setMounting({0x24, 0x01}), std::invalid_argument) << "z mirrored";
    EXPECT_THROW(chip->holdAttitude(0, NAN, 0), std::invalid_argument);
    EXPECT_EQ(chip->mounting().axis_map_config, 0x24) << "the refused ones changed nothing";
}

}  // namespace
}  // namespace simtest
