// SPDX-License-Identifier: MIT
// Making, moving and destroying handles, the injected link's open and close, and where the
// driver's messages go.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "log_capture.hpp"
#include "sim_rig.hpp"
#include "virtual_clock.hpp"

namespace {

using tarvik::BNO055;
using tarvik::LogLevel;
using tarvik::OpMode;
using tarvik_test::makeSimRig;
using tarvik_test::makeStartedRig;
using tarvik_test::SimRig;

// Follows a handle from construction through moves to destruction, and its messages from the
// default standard error line to installed loggers and back. The handle tests use simulated rigs
// whose trace records the link traffic and whose counters record how often the transport was
// closed or deleted. The logging tests mostly provoke the same failure by calling begin() on a
// device path that does not exist, then compare the text that reached each destination. Order
// matters in both: traces are compared whole, and each capture must start before the call whose
// output it checks.
constexpr const char* kMissingI2c = "/nonexistent/tarvik/i2c-9";

// Reaches into the implementation for the descriptor, which the tests expect to be -1 while no
// link is open.
int fdOf(BNO055& device) { return tarvik::detail::ImplAccess::impl(device).fd; }

TEST(HandleTest, ConstructionTouchesNothingAndStartsWithZeroCounters) {
    ::testing::internal::CaptureStderr();
    BNO055 i2c(0x28, kMissingI2c);
    BNO055::UARTConfig uart_config;
    uart_config.device = "/nonexistent/tarvik/ttyUSB9";
    BNO055 uart(uart_config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    for (BNO055* device : {&i2c, &uart}) {
        const tarvik::Diagnostics diagnostics = device->getDiagnostics();
        EXPECT_EQ(diagnostics.write_failures, 0u);
        EXPECT_EQ(diagnostics.read_failures, 0u);
        EXPECT_EQ(diagnostics.reconnect_attempts, 0u);
        EXPECT_EQ(fdOf(*device), -1);
    }
}

// A failed open leaves nothing to close, yet the handle still owns the injected transport and has
// to delete it. Hence the expected counts of zero closes and one deletion.
TEST(HandleTest, TransportThatWillNotOpenStaysClosedQuietlyAndIsStillDeleted) {
    SimRig rig = makeSimRig();
    rig.chip->setLinkPresent(false);

    EXPECT_FALSE(rig.device.begin(OpMode::NDOF));

    EXPECT_EQ(fdOf(rig.device), -1);
    EXPECT_TRUE(rig.log->entries().empty());
    // The whole trace is this one line: a single open attempt, with no register access after it.
    EXPECT_EQ(tarvik_test::joinLines(rig.trace->lines()), "open failed\n");
    { BNO055 dying = std::move(rig.device); }
    EXPECT_EQ(rig.calls->closes.load(), 0);
    EXPECT_EQ(rig.calls->close_without_open.load(), 0);
    EXPECT_EQ(rig.calls->destroyed.load(), 1);
}

// Moving the handle into a local of an inner block ends its life there, while the rig's trace,
// counters and chip remain available for the checks.
TEST(HandleTest, DestructionClosesAnOpenTransportOnceAndSendsNothingToTheChip) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    { BNO055 dying = std::move(rig.device); }
    EXPECT_EQ(tarvik_test::joinLines(rig.trace->lines()), "close\n");
    EXPECT_EQ(rig.calls->closes.load(), 1);
    EXPECT_EQ(rig.calls->destroyed.load(), 1);
    EXPECT_TRUE(rig.log->entries().empty());
    // The chip keeps its mode.
    EXPECT_EQ(rig.chip->peek(0, tarvik_test::datasheet::OPR_MODE),
              tarvik_test::datasheet::MODE_NDOF);
}

TEST(HandleTest, MovedFromHandleIsDestroyedWithoutTouchingTheLink) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Lives outside the inner block, so the link outlasts both the rig's handle and `source`,
    // which it passes through on the way here.
    std::optional<BNO055> target;
    {
        BNO055 source = std::move(rig.device);
        target.emplace(std::move(source));
    }  // `source`, now empty, is destroyed here
    EXPECT_EQ(rig.calls->closes.load(), 0);
    EXPECT_EQ(rig.calls->destroyed.load(), 0);
    // Has to be checked before the temperature read below, which adds a line of its own to the
    // trace.
    EXPECT_TRUE(rig.trace->lines().empty());

    // A successful read shows that the link arrived intact after two moves.
    EXPECT_TRUE(target->getTemperatureNoexcept().has_value());
}

// Two rigs keep the two links apart: the first must show one close and one deletion, the second no
// deletion. The read after the assignment must then appear in the second trace, although it is
// made through the first rig's handle.
TEST(HandleTest, MoveAssignmentReleasesTheTargetsFormerLinkAndTakesOverTheSource) {
    SimRig first = makeStartedRig(OpMode::NDOF);
    SimRig second = makeStartedRig(OpMode::NDOF);

    first.device = std::move(second.device);

    EXPECT_EQ(first.calls->closes.load(), 1);
    EXPECT_EQ(first.calls->destroyed.load(), 1);
    EXPECT_EQ(second.calls->destroyed.load(), 0);
    ASSERT_TRUE(first.device.getTemperatureNoexcept().has_value());
    EXPECT_TRUE(first.trace->lines() == std::vector<std::string>{"close"});
    EXPECT_EQ(tarvik_test::joinLines(second.trace->lines()),
              tarvik_test::rd(tarvik_test::datasheet::TEMP) + "\n");
}

TEST(HandleTest, SelfMoveAssignmentLeavesTheHandleWorking) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Going through a reference keeps compilers from warning about a plain self-move. An
    // assignment that released its own link before taking over the source would lose the transport
    // here.
    BNO055& alias = rig.device;
    rig.device = std::move(alias);

    EXPECT_EQ(rig.calls->closes.load(), 0);
    EXPECT_EQ(rig.calls->destroyed.load(), 0);
    EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value());
}

TEST(LoggingTest, DefaultLineGoesToStandardErrorWithPrefixTagAndNewline) {
    BNO055 device(0x28, kMissingI2c);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        std::string("[tarvik::BNO055] [ERROR] Failed to open I2C device: ") + kMissingI2c + "\n");
}

TEST(LoggingTest, DefaultLineTagsInfoAndWarning) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // The rig starts with a capturing logger; an empty one restores the default line, which this
    // test reads from standard error.
    rig.device.setLogger({});

    ::testing::internal::CaptureStderr();
    // Exactly one read fails with a NAK, so the first attempt logs the warning and the retry
    // delivers the temperature.
    rig.chip->failNext(1, {bno055sim::BusResult::Nak, 0x07, bno055sim::Fault::Applies::Reads});
    EXPECT_TRUE(rig.device.getTemperatureNoexcept().has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tarvik::BNO055] [WARNING] I2C/UART read failed, retrying...\n");

    // Built without the capturing logger, so the default line is already in place. With the link
    // absent reset() fails, but its INFO line has been written by then.
    SimRig closed = makeSimRig({}, /*capture_log=*/false);
    closed.chip->setLinkPresent(false);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(closed.device.reset());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tarvik::BNO055] [INFO] Performing hardware reset...\n");
}

TEST(LoggingTest, InstalledLoggerReplacesTheDefaultLineAndEmptyLoggerBringsItBack) {
    BNO055 device(0x28, kMissingI2c);
    // The same failure twice within a second would be folded into one line and a count.
    tarvik::detail::ImplAccess::setLogFolding(device, false);
    // Shared ownership keeps the captured entries readable after the device has given up the
    // logger, as the last check needs.
    auto capture = std::make_shared<tarvik_test::LogCapture>();
    device.setLogger(tarvik_test::LogCapture::loggerFor(capture));

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(capture->entries().size(), 1u);
    EXPECT_EQ(capture->entries()[0].level, LogLevel::Error);
    EXPECT_EQ(capture->entries()[0].text, std::string("Failed to open I2C device: ") + kMissingI2c);

    device.setLogger({});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        std::string("[tarvik::BNO055] [ERROR] Failed to open I2C device: ") + kMissingI2c + "\n");
    // Still one entry: the second failure went to standard error alone.
    EXPECT_EQ(capture->entries().size(), 1u);
}

// Repeated lines are folded per destination. A logger installed after a line went elsewhere
// gets that line the next time it comes, and the copies counted for the logger given up
// go to it, not to its successor. Three failing begin() calls, each after a change.
TEST(LoggingTest, EachNewLoggerGetsTheNextLineAtOnceAndTheOldOneItsCount) {
    BNO055 device(0x28, kMissingI2c);
    // Folding stays on; the virtual clock keeps every call within one second.
    tarvik::detail::ImplAccess::setClock(device, std::make_shared<tarvik_test::VirtualClock>());
    const std::string error = std::string("Failed to open I2C device: ") + kMissingI2c;
    const std::string default_line = "[tarvik::BNO055] [ERROR] " + error + "\n";
    auto first = std::make_shared<tarvik_test::LogCapture>();
    auto second = std::make_shared<tarvik_test::LogCapture>();

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_FALSE(device.begin(OpMode::NDOF));  // the same line again: only counted
    device.setLogger(tarvik_test::LogCapture::loggerFor(first));
    // The capture ends only after setLogger(), because the change of logger is what writes out the
    // pending count, and it goes to the old destination.
    const std::string before_first = ::testing::internal::GetCapturedStderr();
    // rfind() with position 0 can match only at the start, so this is a prefix test. It pins the
    // first line and the count of 1 but leaves the duration that follows open.
    EXPECT_EQ(before_first.rfind(default_line + "[tarvik::BNO055] [ERROR] " + error +
                                     " (repeated 1 times in the last ",
                                 0),
              0u)
        << before_first;

    EXPECT_FALSE(device.begin(OpMode::NDOF));
    // The same text went to standard error within this second, yet it arrives here in full and
    // without a count.
    EXPECT_EQ(first->lines(), std::vector<std::string>{"ERROR " + error});

    device.setLogger(tarvik_test::LogCapture::loggerFor(second));
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_EQ(second->lines(), std::vector<std::string>{"ERROR " + error});

    ::testing::internal::CaptureStderr();
    device.setLogger({});
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    // The default destination printed this line earlier in the same virtual second, but coming
    // back to it counts as a new start. The exact match also rules out a leftover count.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), default_line);
    // One entry each: neither logger had a repeat folded, so neither was sent a count when it was
    // replaced.
    EXPECT_EQ(first->entries().size(), 1u);
    EXPECT_EQ(second->entries().size(), 1u);
}

}  // namespace
