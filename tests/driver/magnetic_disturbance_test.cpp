// SPDX-License-Identifier: MIT
// The magnetic disturbance check: an extra field along, against or across the Earth's is
// flagged within its windows once a reference is learned, and before that when it leaves
// the Earth's range; the noise of a still chip, a slow turn and ten minutes of the virtual
// chip's tour never raise the flag; the reference never learns from a disturbance.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bno055.hpp"
#include "bno055sim/motion_scripts.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::CalibrationStatus;
using tarvik::MagneticCause;
using tarvik::MagneticDisturbance;
using tarvik::MagneticDisturbanceCheck;
using tarvik::MagneticSample;
using tarvik::Vector3;
using namespace std::chrono_literals;

constexpr double kGravity = 9.80665;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
constexpr CalibrationStatus kCalibrated{3, 3, 3, 3};
// The datasheet's worst typical magnetometer noise and the accelerometer's, per axis.
constexpr double kMagNoiseUt = 0.6;
constexpr double kAccelNoise = 0.0012 * kGravity;

// A vector in the east-north-up world frame.
struct World {
    double east = 0.0;
    double north = 0.0;
    double up = 0.0;
};

World operator+(const World& a, const World& b) {
    return {a.east + b.east, a.north + b.north, a.up + b.up};
}
World scaled(const World& v, double factor) {
    return {v.east * factor, v.north * factor, v.up * factor};
}
double length(const World& v) {
    return std::sqrt(v.east * v.east + v.north * v.north + v.up * v.up);
}

// The Earth's field of central Europe, as the virtual chip models it: 20 µT north and
// 40 µT down (44.7 µT, dip 63.4 degrees).
constexpr World kEarth{0.0, 20.0, -40.0};

// The attitude of the chip as it names its angles: heading clockwise from north, then
// roll about the turned y axis, then pitch about the turned x axis.
struct Attitude {
    double heading_deg = 0.0;
    double roll_deg = 0.0;
    double pitch_deg = 0.0;
};

// A world vector in the chip's axes: the transpose of Rz(-heading) Ry(roll) Rx(pitch).
Vector3 inChipAxes(const World& v, const Attitude& attitude) {
    const double h = -attitude.heading_deg * kRadiansPerDegree;
    const double r = attitude.roll_deg * kRadiansPerDegree;
    const double p = attitude.pitch_deg * kRadiansPerDegree;
    // Undo the heading (about z), then the roll (about y), then the pitch (about x).
    const double x1 = std::cos(h) * v.east + std::sin(h) * v.north;
    const double y1 = -std::sin(h) * v.east + std::cos(h) * v.north;
    const double z1 = v.up;
    const double x2 = std::cos(r) * x1 - std::sin(r) * z1;
    const double z2 = std::sin(r) * x1 + std::cos(r) * z1;
    const double y3 = std::cos(p) * y1 + std::sin(p) * z2;
    const double z3 = -std::sin(p) * y1 + std::cos(p) * z2;
    return {static_cast<float>(x2), static_cast<float>(y3), static_cast<float>(z3)};
}

// Readings of a chip in `field`, with the datasheet's noise when a generator is given.
class Scene {
  public:
    explicit Scene(unsigned seed = 0, bool noisy = false) : random_(seed), noisy_(noisy) {}

    World field = kEarth;
    Attitude attitude;
    double rate_dps = 0.0;  // the turn's rate, as the gyroscope reads it
    bool fused = true;      // the fused gravity, or the accelerometer alone (raw modes)

    MagneticSample sample() {
        MagneticSample s;
        s.field = noisy(inChipAxes(field, attitude), kMagNoiseUt);
        const Vector3 up = inChipAxes({0.0, 0.0, kGravity}, attitude);
        s.accel = noisy(up, kAccelNoise);
        s.gravity = fused ? up : Vector3{};
        s.rate = {0.0f, 0.0f, static_cast<float>(rate_dps * kRadiansPerDegree)};
        return s;
    }

  private:
    Vector3 noisy(Vector3 v, double sigma) {
        if (!noisy_) return v;
        std::normal_distribution<double> noise(0.0, sigma);
        v.x += static_cast<float>(noise(random_));
        v.y += static_cast<float>(noise(random_));
        v.z += static_cast<float>(noise(random_));
        return v;
    }

    std::mt19937_64 random_;
    bool noisy_;
};

// Feeds a check at a steady rate, as the fusion's 20 Hz magnetometer gives fresh fields.
class Feed {
  public:
    explicit Feed(MagneticDisturbanceCheck& check, std::optional<CalibrationStatus> levels)
        : check_(check), levels_(levels) {}

    // Feeds `duration` of readings; `each` sees every finding with its time.
    template <typename Each>
    void run(Scene& scene, std::chrono::nanoseconds duration, Each each,
             std::chrono::nanoseconds period = 50ms) {
        const std::chrono::nanoseconds end = now_ + duration;
        for (; now_ < end; now_ += period) {
            if (scene.rate_dps != 0.0) {
                scene.attitude.heading_deg +=
                    scene.rate_dps * std::chrono::duration<double>(period).count();
            }
            each(check_.update(scene.sample(), levels_, now_), now_);
        }
    }
    void run(Scene& scene, std::chrono::nanoseconds duration) {
        run(scene, duration, [](const MagneticDisturbance&, std::chrono::nanoseconds) {});
    }
    std::chrono::nanoseconds now() const { return now_; }

  private:
    MagneticDisturbanceCheck& check_;
    std::optional<CalibrationStatus> levels_;
    std::chrono::nanoseconds now_{0};
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// When the flag first showed `wanted` within `duration` of feeding `scene`, in seconds
// from the start of the feed; empty when it never did.
std::optional<double> timeUntil(Feed& feed, Scene& scene, bool wanted,
                                std::chrono::nanoseconds duration,
                                MagneticDisturbance* first = nullptr) {
    const std::chrono::nanoseconds start = feed.now();
    std::optional<double> at;
    feed.run(scene, duration, [&](const MagneticDisturbance& found, std::chrono::nanoseconds t) {
        if (!at && found.disturbed == wanted) {
            at = seconds(t - start);
            if (first != nullptr) *first = found;
        }
    });
    return at;
}

World along(double ut) { return scaled(kEarth, ut / length(kEarth)); }

struct Case {
    const char* name;
    World extra;
    bool learned;  // the magnetometer's level 3 was given, so the check learned the field
    bool flagged;
    MagneticCause cause;
    const char* text;  // how the flag's finding reads, when flagged
};

TEST(MagneticDisturbanceCheckTest, ExtraFieldsAreFlaggedAsTheyChangeStrengthOrDip) {
    // Across the field in the vertical plane: north-and-up, at right angles to north-down.
    const World across_up = scaled(World{0.0, 40.0, 20.0}, 30.0 / std::sqrt(2000.0));
    const std::vector<Case> cases = {
        {"the Earth's field, learned", {}, true, false, MagneticCause::None, ""},
        {"the Earth's field, nothing learned", {}, false, false, MagneticCause::None, ""},
        {"+5 µT along, within the tolerance", along(5.0), true, false, MagneticCause::None, ""},
        {"+30 µT along", along(30.0), true, true, MagneticCause::StrengthChanged,
         "field 74.7 µT, learned 44.7 µT"},
        {"+30 µT against", along(-30.0), true, true, MagneticCause::StrengthChanged,
         "field 14.7 µT, learned 44.7 µT"},
        {"+30 µT across, to the east",
         {30.0, 0.0, 0.0},
         true,
         true,
         MagneticCause::StrengthChanged,
         "field 53.9 µT, learned 44.7 µT"},
        {"+30 µT across, north and up", across_up, true, true, MagneticCause::StrengthChanged,
         "field 53.9 µT, learned 44.7 µT"},
        // The same strength pointing 26.6 instead of 63.4 degrees down: only the dip shows it.
        {"the field turned up, strength kept",
         {0.0, 20.0, 20.0},
         true,
         true,
         MagneticCause::DipChanged,
         "dip 26.6°, learned 63.4°"},
        {"+30 µT along, nothing learned", along(30.0), false, true,
         MagneticCause::OutsideEarthRange, "field 74.7 µT, outside the Earth's 22-67 µT"},
        {"+30 µT against, nothing learned", along(-30.0), false, true,
         MagneticCause::OutsideEarthRange, "field 14.7 µT, outside the Earth's 22-67 µT"},
        // 53.9 µT is an Earth's strength: without a reference the check cannot see it.
        {"+30 µT across, nothing learned", {30.0, 0.0, 0.0}, false, false, MagneticCause::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MagneticDisturbanceCheck check;
        Feed feed(check, c.learned ? std::optional<CalibrationStatus>(kCalibrated) : std::nullopt);
        Scene scene;
        scene.attitude = {35.0, 10.0, -5.0};
        EXPECT_FALSE(timeUntil(feed, scene, true, 3s)) << "the Earth's field alone";
        EXPECT_EQ(check.result().reference_ut.has_value(), c.learned);

        scene.field = kEarth + c.extra;
        MagneticDisturbance raised;
        const std::optional<double> rose = timeUntil(feed, scene, true, 3s, &raised);
        EXPECT_EQ(rose.has_value(), c.flagged);
        EXPECT_EQ(check.result().cause, c.cause);
        if (!c.flagged || !rose) continue;
        // Fresh fields every 50 ms: the readings have failed for 0.3 s at the seventh.
        EXPECT_NEAR(*rose, 0.30, 0.001);
        EXPECT_TRUE(raised.failed);
        EXPECT_EQ(tarvik::magneticDisturbanceText(raised), c.text);
        EXPECT_STRNE(raised.reason, "");

        scene.field = kEarth;
        const std::optional<double> fell = timeUntil(feed, scene, false, 3s);
        ASSERT_TRUE(fell.has_value());
        EXPECT_NEAR(*fell, 1.0, 0.001) << "passing readings for 1 s lower it";
    }
}

TEST(MagneticDisturbanceCheckTest, AStillChipsNoiseNeverFailsAReading) {
    struct Place {
        const char* name;
        World field;
        bool fused;
    };
    // An hour at 20 Hz for each: central Europe, and a weak field near the magnetic
    // equator (25 µT, horizontal), with the fused gravity and with the accelerometer alone.
    const std::vector<Place> places = {
        {"central Europe, fused gravity", kEarth, true},
        {"central Europe, accelerometer", kEarth, false},
        {"magnetic equator, fused gravity", {0.0, 25.0, 0.0}, true},
        {"magnetic equator, accelerometer", {0.0, 25.0, 0.0}, false},
    };
    unsigned seed = 20261217;
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        MagneticDisturbanceCheck check;
        Feed feed(check, kCalibrated);
        Scene scene(seed++, true);
        scene.field = place.field;
        scene.fused = place.fused;
        scene.attitude = {200.0, -20.0, 15.0};
        long failed = 0;
        long flagged = 0;
        feed.run(scene, std::chrono::hours(1),
                 [&](const MagneticDisturbance& found, std::chrono::nanoseconds) {
                     failed += found.failed ? 1 : 0;
                     flagged += found.disturbed ? 1 : 0;
                 });
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(flagged, 0);
        const MagneticDisturbance& last = check.result();
        ASSERT_TRUE(last.reference_ut.has_value()) << "the check did judge against a reference";
        EXPECT_NEAR(*last.reference_ut, length(place.field), 0.1);
        ASSERT_TRUE(last.reference_dip_deg.has_value());
        const double dip = std::asin(-place.field.up / length(place.field)) / kRadiansPerDegree;
        EXPECT_NEAR(*last.reference_dip_deg, dip, 0.2);
    }
}

TEST(MagneticDisturbanceCheckTest, TurningSlowlyOrFastTiltedNeverRaisesTheFlag) {
    // The strength and the dip do not depend on the heading, whatever the tilt; a turn
    // between the field's sample and gravity's is allowed for at the gyroscope's rate.
    for (const double rate_dps : {10.0, -45.0, 400.0}) {
        SCOPED_TRACE(rate_dps);
        MagneticDisturbanceCheck check;
        Feed feed(check, kCalibrated);
        Scene scene(7, true);
        scene.attitude = {0.0, 30.0, -20.0};
        scene.rate_dps = rate_dps;
        EXPECT_FALSE(timeUntil(feed, scene, true, std::chrono::minutes(3)));
        EXPECT_TRUE(check.result().reference_dip_deg.has_value());
    }
}

TEST(MagneticDisturbanceCheckTest, ThePastLevelsDecideWhetherReadingsAreJudgedAndLearned) {
    MagneticDisturbanceCheck check;
    Scene scene;
    const World magnet = along(100.0);

    // An uncalibrated magnetometer still carries its own offsets: not judged at all.
    scene.field = kEarth + magnet;
    const MagneticDisturbance uncalibrated =
        check.update(scene.sample(), CalibrationStatus{3, 3, 3, 2}, 0s);
    EXPECT_FALSE(uncalibrated.disturbed);
    EXPECT_FALSE(uncalibrated.failed);
    EXPECT_EQ(uncalibrated.cause, MagneticCause::NotCalibrated);
    // The level given once stays in force for readings without levels.
    for (auto t = 50ms; t < 2s; t += 50ms) {
        EXPECT_EQ(check.update(scene.sample(), std::nullopt, t).cause,
                  MagneticCause::NotCalibrated);
    }

    // Level 3 from then on: the 144.7 µT field is judged (the Earth's range) ...
    check.update(scene.sample(), kCalibrated, 2s);
    EXPECT_TRUE(check.result().failed);
    EXPECT_EQ(check.result().cause, MagneticCause::OutsideEarthRange);
    // ... and the Earth's field, given no more levels, is learned.
    scene.field = kEarth;
    for (auto t = 2050ms; t < 5s; t += 50ms) check.update(scene.sample(), std::nullopt, t);
    ASSERT_TRUE(check.result().reference_ut.has_value());
    EXPECT_NEAR(*check.result().reference_ut, 44.72, 0.01);

    // A reading without a field (a mode without the magnetometer) is not judged and lowers
    // the flag.
    scene.field = kEarth + magnet;
    for (std::chrono::milliseconds t = 5s; t < 6s; t += 50ms)
        check.update(scene.sample(), std::nullopt, t);
    ASSERT_TRUE(check.result().disturbed);
    const MagneticDisturbance empty = check.update(MagneticSample{}, std::nullopt, 6s);
    EXPECT_FALSE(empty.disturbed);
    EXPECT_EQ(empty.cause, MagneticCause::NoField);

    // Never given a level, a check judges the Earth's range only and learns nothing.
    MagneticDisturbanceCheck unaware;
    scene.field = kEarth;
    for (std::chrono::milliseconds t = 0s; t < 30s; t += 50ms)
        unaware.update(scene.sample(), std::nullopt, t);
    EXPECT_FALSE(unaware.result().reference_ut.has_value());
    EXPECT_FALSE(unaware.result().disturbed);
}

TEST(MagneticDisturbanceCheckTest, TheReferenceNeverLearnsFromADisturbance) {
    MagneticDisturbanceCheck check;
    Feed feed(check, kCalibrated);
    Scene scene(11, true);
    feed.run(scene, 5s);
    ASSERT_TRUE(check.result().reference_ut.has_value());

    // Ten minutes beside a magnet that adds 20 µT: the flag stays up throughout and the
    // reference stays the Earth's.
    scene.field = kEarth + along(20.0);
    long lowered_after_rise = 0;
    bool risen = false;
    feed.run(scene, 10min, [&](const MagneticDisturbance& found, std::chrono::nanoseconds) {
        risen = risen || found.disturbed;
        lowered_after_rise += risen && !found.disturbed ? 1 : 0;
    });
    EXPECT_TRUE(risen);
    EXPECT_EQ(lowered_after_rise, 0);
    ASSERT_TRUE(check.result().reference_ut.has_value());
    EXPECT_NEAR(*check.result().reference_ut, 44.72, 0.2);

    scene.field = kEarth;
    const std::optional<double> fell = timeUntil(feed, scene, false, 3s);
    ASSERT_TRUE(fell.has_value());
    EXPECT_LE(*fell, 1.05);
}

TEST(MagneticDisturbanceCheckTest, ASlowChangeOfTheSurroundingsIsFollowed) {
    // 4 µT over ten minutes (a walk across a building): every reading stays within the
    // tolerance of a reference that follows it.
    MagneticDisturbanceCheck check;
    Feed feed(check, kCalibrated);
    Scene scene(13, true);
    feed.run(scene, 5s);
    long flagged = 0;
    for (int minute = 1; minute <= 10; ++minute) {
        scene.field = kEarth + along(0.4 * minute);
        feed.run(scene, 1min, [&](const MagneticDisturbance& found, std::chrono::nanoseconds) {
            flagged += found.disturbed ? 1 : 0;
        });
    }
    EXPECT_EQ(flagged, 0);
    EXPECT_NEAR(*check.result().reference_ut, 44.72 + 4.0, 0.5);
}

TEST(MagneticDisturbanceCheckTest, ASingleReadingIsJudgedAloneWithoutWindows) {
    const MagneticDisturbanceCheck::Timing alone{0ns, 0ns};
    Scene scene;
    MagneticDisturbanceCheck earth(alone);
    EXPECT_FALSE(earth.update(scene.sample(), kCalibrated, 0s).disturbed);
    scene.field = kEarth + along(30.0);
    MagneticDisturbanceCheck magnet(alone);
    const MagneticDisturbance found = magnet.update(scene.sample(), std::nullopt, 0s);
    EXPECT_TRUE(found.disturbed);
    EXPECT_EQ(found.cause, MagneticCause::OutsideEarthRange);
    EXPECT_NEAR(found.field_ut, 74.72, 0.01);
    EXPECT_FALSE(found.reference_ut.has_value());
    ASSERT_TRUE(found.dip_deg.has_value());
    EXPECT_NEAR(*found.dip_deg, 63.43, 0.01);
    // And the next one that passes lowers it at once.
    scene.field = kEarth;
    EXPECT_FALSE(magnet.update(scene.sample(), std::nullopt, 1ms).disturbed);
}

// --- Through the virtual chip, in-process, on the virtual clock ---

// Reads the full burst every 20 ms, the levels once a second, and feeds a check with them.
class ChipWatch {
  public:
    explicit ChipWatch(tarvik_test::SimRig& rig) : rig_(rig) {}

    // When the flag first showed `wanted` within `duration`, in seconds; empty if never.
    std::optional<double> timeUntil(bool wanted, std::chrono::nanoseconds duration) {
        const std::chrono::nanoseconds start = rig_.clock->now();
        std::optional<double> at;
        readFor(duration, [&](const MagneticDisturbance& found) {
            if (!at && found.disturbed == wanted) at = seconds(rig_.clock->now() - start);
        });
        return at;
    }

    template <typename Each>
    void readFor(std::chrono::nanoseconds duration, Each each) {
        const std::chrono::nanoseconds end = rig_.clock->now() + duration;
        while (rig_.clock->now() < end) {
            rig_.clock->advance(20ms);
            std::optional<CalibrationStatus> levels;
            if (rig_.clock->now() - levels_read_ >= 1s) {
                levels = rig_.device.getCalibrationStatus();
                levels_read_ = rig_.clock->now();
            }
            const auto reading = rig_.device.getAllDataNoexcept();
            ASSERT_TRUE(reading.has_value());
            ++readings_;
            each(check_.update(*reading, levels, rig_.clock->now()));
            if (readings_ % 1000 == 0) rig_.clearRecords();  // the trace would grow
        }
    }

    const MagneticDisturbanceCheck& check() const { return check_; }

  private:
    tarvik_test::SimRig& rig_;
    MagneticDisturbanceCheck check_;
    std::chrono::nanoseconds levels_read_{-1'000'000'000'000};
    long readings_ = 0;
};

bno055sim::ChipOptions calibratedPartWithNoise() {
    bno055sim::ChipOptions options;
    options.calibrated = true;
    return options;
}

TEST(MagneticDisturbanceOnTheChipTest,
     ThirtyMicroteslaAreFlaggedWithinTwoSecondsAndClearWithinThree) {
    struct Extra {
        const char* name;
        World field;
    };
    const std::vector<Extra> extras = {
        {"along the Earth's field", along(30.0)},
        {"against it", along(-30.0)},
        {"to the east, across it", {30.0, 0.0, 0.0}},
        {"straight up", {0.0, 0.0, 30.0}},
    };
    for (const Extra& extra : extras) {
        SCOPED_TRACE(extra.name);
        tarvik_test::SimRig rig =
            tarvik_test::makeStartedRig(tarvik::OpMode::NDOF, calibratedPartWithNoise());
        rig.chip->setMotion({0.0, 0.0, 20.0, 0.0, 0.0, 0.0});  // turning slowly
        ChipWatch watch(rig);
        EXPECT_FALSE(watch.timeUntil(true, 5s)) << "the Earth's field alone";
        ASSERT_TRUE(watch.check().result().reference_ut.has_value());

        rig.chip->setMagneticDisturbance(extra.field.east, extra.field.north, extra.field.up);
        const std::optional<double> rose = watch.timeUntil(true, 5s);
        ASSERT_TRUE(rose.has_value());
        EXPECT_LE(*rose, 2.0);

        rig.chip->setMagneticDisturbance(0.0, 0.0, 0.0);
        const std::optional<double> fell = watch.timeUntil(false, 5s);
        ASSERT_TRUE(fell.has_value());
        EXPECT_LE(*fell, 3.0);
        EXPECT_FALSE(watch.timeUntil(true, 5s)) << "and it stays down";
    }
}

TEST(MagneticDisturbanceOnTheChipTest, TenMinutesOfTheTourWithNoiseNeverRaiseTheFlag) {
    tarvik_test::SimRig rig =
        tarvik_test::makeStartedRig(tarvik::OpMode::NDOF, calibratedPartWithNoise());
    rig.chip->setMotionScript(bno055sim::motionScript("tour"));
    ChipWatch watch(rig);
    long judged = 0;
    long failed = 0;
    long flagged = 0;
    watch.readFor(10min, [&](const MagneticDisturbance& found) {
        judged +=
            found.cause != MagneticCause::NoField && found.cause != MagneticCause::NotCalibrated
                ? 1
                : 0;
        failed += found.failed ? 1 : 0;
        flagged += found.disturbed ? 1 : 0;
    });
    EXPECT_EQ(flagged, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(judged, 30000) << "every reading was judged";
    ASSERT_TRUE(watch.check().result().reference_ut.has_value());
    EXPECT_NEAR(*watch.check().result().reference_ut, 44.72, 0.5);
    ASSERT_TRUE(watch.check().result().reference_dip_deg.has_value());
    EXPECT_NEAR(*watch.check().result().reference_dip_deg, 63.43, 1.0);
}

}  // namespace
