// SPDX-License-Identifier: MIT
// A magnetic disturbance of the surroundings: a field given in the east-north-up world is
// added to the Earth's, so the magnetometer sees it turn with the chip; the fused outputs
// stay the body's; it survives a reset of the chip, as the body's motion does.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "chip_fixture.hpp"

namespace simtest {
namespace {

using Bytes = std::vector<uint8_t>;

class MagneticDisturbanceTest : public ChipTest {
  protected:
    MagneticDisturbanceTest() : ChipTest(bno055sim::exactSensors()) {}

    void start() {
        write8(kUnitSel, 0x00);
        enterMode(kNdof);
    }
    // The field as the next 20 Hz magnetometer sample has it, in 1/16 µT counts.
    std::vector<int> fieldCounts() {
        clock.advance(60ms);
        const Bytes mag = read(kMagData, 6);
        return {int16At(mag, 0), int16At(mag, 2), int16At(mag, 4)};
    }
};

TEST_F(MagneticDisturbanceTest, TheExtraFieldIsAddedInTheWorldFrameAndTurnsWithTheChip) {
    struct Case {
        double heading_deg;
        double east, north, up;  // µT
        std::vector<int> counts;
    };
    // Heading 90: +y points east, +x south. The Earth's 20 µT north and 40 µT down are
    // 320 and -640 counts.
    const std::vector<Case> cases = {
        {0.0, 0.0, 0.0, 0.0, {0, 320, -640}},      {0.0, 10.0, 0.0, 0.0, {160, 320, -640}},
        {90.0, 10.0, 0.0, 0.0, {-320, 160, -640}}, {90.0, 0.0, -5.0, 0.0, {-240, 0, -640}},
        {0.0, 0.0, 0.0, 30.0, {0, 320, -160}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading_deg);
        chip->holdAttitude(0.0, 0.0, c.heading_deg);
        chip->setMagneticDisturbance(c.east, c.north, c.up);
        EXPECT_EQ(fieldCounts(), c.counts) << c.east << " " << c.north << " " << c.up;
    }
    chip->setMagneticDisturbance(0.0, 0.0, 0.0);
    EXPECT_EQ(fieldCounts(), (std::vector<int>{0, 320, -640})) << "0 0 0 ends it";
}

TEST_F(MagneticDisturbanceTest, TheFusionIgnoresItAndAResetKeepsIt) {
    start();
    chip->holdAttitude(10.0, -20.0, 135.0);
    fieldCounts();
    const Bytes fused = read(kEulHeading, 26);  // Euler, quaternion, linear, gravity
    chip->setMagneticDisturbance(0.0, 0.0, 100.0);
    const std::vector<int> disturbed = fieldCounts();
    EXPECT_EQ(read(kEulHeading, 26), fused);

    chip->resetNow();
    clock.advance(std::chrono::milliseconds(chip->options().boot_time) + 10ms);
    start();
    EXPECT_EQ(fieldCounts(), disturbed) << "the surroundings are not the chip's";

    EXPECT_THROW(chip->setMagneticDisturbance(NAN, 0.0, 0.0), std::invalid_argument);
    EXPECT_THROW(chip->setMagneticDisturbance(0.0, 0.0, INFINITY), std::invalid_argument);
    EXPECT_EQ(fieldCounts(), disturbed) << "a refused value changes nothing";
}

}  // namespace
}  // namespace simtest
