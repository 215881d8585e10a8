// SPDX-License-Identifier: MIT
// The UART link never loses step with the chip: after one malformed answer of any kind
// (a wrong length or header, an answer cut short, a late one, noise before the header, a
// status refusing the request) at most the call that met it fails, every later call gets
// the answer to its own request, and a chip refusal is named in the log.
#include <pthread.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bno055.hpp"
#include "bno055_impl.hpp"
#include "log_capture.hpp"
#include "sim_process.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using tarvik::BNO055;
using tarvik::LogLevel;
using tarvik::OpMode;

constexpr float kTolerance = 1e-3f;
// Long enough that the late answers below come well inside the window the link keeps
// open after a timeout (one more timeout), even on a busy machine.
constexpr double kAnswerTimeoutS = 0.2;

// Two vectors read with requests of the same length (6 registers), so an answer taken
// for the wrong request would pass the length check. Datasheet encodings: Euler angles
// 16 LSB per degree (heading 90°, roll 45°, pitch -30°), gravity 100 LSB per m/s².
constexpr const char* kEulerBytes = "output 0x1A 0xA0 0x05 0xD0 0x02 0x20 0xFE";
constexpr const char* kGravityBytes = "output 0x2E 0x64 0x00 0xC8 0x00 0x2C 0x01";
constexpr float kDegree = 3.14159265f / 180.0f;

struct Fixture {
    SimProcess sim{specFor(Link::Uart)};
    std::optional<BNO055> device;
    std::shared_ptr<tarvik_test::LogCapture> log = std::make_shared<tarvik_test::LogCapture>();

    void open(double timeout_s = kAnswerTimeoutS) {
        BNO055::UARTConfig config;
        config.device = sim.uartPath();
        config.timeout_s = timeout_s;
        device.emplace(config);
        device->setLogger(tarvik_test::LogCapture::loggerFor(log));
        // The refusal tests count each warning of a call; repeats stay unfolded.
        tarvik::detail::ImplAccess::setLogFolding(*device, false);
        sim.query(kEulerBytes);
        sim.query(kGravityBytes);
    }

    void expectEuler(const tarvik::Vector3& euler) const {
        EXPECT_NEAR(euler.x, 45.0f * kDegree, kTolerance) << "roll";
        EXPECT_NEAR(euler.y, -30.0f * kDegree, kTolerance) << "pitch";
        EXPECT_NEAR(euler.z, 90.0f * kDegree, kTolerance) << "heading";
    }

    void expectGravity(const tarvik::Vector3& gravity) const {
        EXPECT_NEAR(gravity.x, 1.0f, kTolerance);
        EXPECT_NEAR(gravity.y, 2.0f, kTolerance);
        EXPECT_NEAR(gravity.z, 3.0f, kTolerance);
    }

    // Reads the two vectors in turn, `rounds` times, without pause: every reading must be
    // the one asked for, and none may fail.
    void expectInStep(int rounds) {
        const uint32_t failures_before = device->getDiagnostics().read_failures;
        for (int round = 0; round < rounds; ++round) {
            const std::optional<tarvik::Vector3> gravity = device->getGravityNoexcept();
            ASSERT_TRUE(gravity.has_value()) << "round " << round;
            expectGravity(*gravity);
            const std::optional<tarvik::Vector3> euler = device->getEulerAnglesNoexcept();
            ASSERT_TRUE(euler.has_value()) << "round " << round;
            expectEuler(*euler);
        }
        EXPECT_EQ(device->getDiagnostics().read_failures, failures_before)
            << "a call after the one that met the fault failed";
    }
};

struct Malformed {
    const char* name;
    const char* fault;   // control command that breaks the next answer(s)
    bool call_may_fail;  // the call that meets it may fail (else its retry must win)
};

class MalformedAnswer : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedAnswer, FailsAtMostTheCallThatMetItAndTheLineStaysInStep) {
    Fixture rig;
    REQUIRE_SIM_READY(rig.sim);
    rig.open();
    ASSERT_TRUE(rig.device->getEulerAnglesNoexcept().has_value()) << "healthy before the fault";
    rig.sim.query("clear-stats");
    rig.sim.query(GetParam().fault);

    const std::optional<tarvik::Vector3> hit = rig.device->getEulerAnglesNoexcept();

    if (hit) {
        rig.expectEuler(*hit);  // never another request's registers
    } else {
        EXPECT_TRUE(GetParam().call_may_fail) << "its retries should have won";
    }
    EXPECT_GE(rig.device->getDiagnostics().read_failures, 1u) << "the fault reached the driver";
    rig.expectInStep(20);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MalformedAnswer,
    ::testing::Values(Malformed{"WrongLength", "wrong-length 1", false},
                      Malformed{"WrongHeader", "fail 1 wrong-header reads", false},
                      Malformed{"Truncated", "fail 1 truncated reads", false},
                      Malformed{"NoiseBeforeTheHeader", "uart-noise 1", false},
                      Malformed{"LateBeyondTheTimeout", "uart-late 300 1", false},
                      // Every attempt of the call, its reopen included, answered late.
                      Malformed{"LateForAWholeCall", "uart-late 300 6", true},
                      Malformed{"WrongLengthForAWholeCall", "wrong-length 6", true},
                      Malformed{"WrongHeaderForAWholeCall", "fail 6 wrong-header reads", true},
                      Malformed{"NoResponseForAWholeCall", "fail 6 nak reads", true}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return info.param.name; });

struct Late {
    const char* name;
    const char* fault;  // control command that delays the next answer(s)
};

class LateAnswer : public ::testing::TestWithParam<Late> {};

// An answer that comes after the driver gave up on it, however late (here up to three and
// a half answer timeouts, past the window the line keeps open after a timeout), is never
// taken for the answer to a later request of the same length: gravity and the Euler
// angles are both six registers, and every reading must be the one that was asked for.
TEST_P(LateAnswer, IsNeverTakenForALaterRequestOfTheSameLength) {
    Fixture rig;
    REQUIRE_SIM_READY(rig.sim);
    rig.open(0.1);
    ASSERT_TRUE(rig.device->getGravityNoexcept().has_value()) << "healthy before the fault";
    rig.sim.query(GetParam().fault);

    // Readings may fail while the late answers come in; none may be another's registers.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        if (const std::optional<tarvik::Vector3> gravity = rig.device->getGravityNoexcept()) {
            rig.expectGravity(*gravity);
        }
        if (const std::optional<tarvik::Vector3> euler = rig.device->getEulerAnglesNoexcept()) {
            rig.expectEuler(*euler);
        }
    }
    EXPECT_GE(rig.device->getDiagnostics().read_failures, 1u) << "the delay reached the driver";
    rig.expectInStep(10);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, LateAnswer,
    ::testing::Values(Late{"WithinTheWindowAfterTheTimeout", "uart-late 150 1"},
                      Late{"PastTheWindow", "uart-late 350 1"},
                      Late{"EveryAttemptOfACallPastTheWindow", "uart-late 350 6"},
                      Late{"ManyCallsPastTheWindow", "uart-late 250 12"}),
    [](const ::testing::TestParamInfo<Late>& info) { return info.param.name; });

struct Refusal {
    const char* name;
    unsigned status;
    const char* text;  // how the warning names it
    // EE 01 acknowledges a write: on a write it is success, not a refusal.
    bool refuses_writes = true;
};

class ChipRefusal : public ::testing::TestWithParam<Refusal> {};

// Every status the chip may answer instead of data or an acknowledgement: the attempt is
// retried under the usual policy and the status is named in a warning of its own, beside
// the unchanged retry message.
TEST_P(ChipRefusal, IsRetriedNamedAndLeavesTheLineInStep) {
    const Refusal& refusal = GetParam();
    Fixture rig;
    REQUIRE_SIM_READY(rig.sim);
    rig.open();
    char status[8];
    std::snprintf(status, sizeof(status), "0x%02X", refusal.status);
    const std::string named = std::string("UART status ") + status + ": " + refusal.text;

    // A register write (OPR_MODE) refused once: retried and done.
    const int named_on_writes = refusal.refuses_writes ? 1 : 0;

    if (refusal.refuses_writes) {
        rig.sim.query(std::string("fail 1 status ") + status + " writes");
    }
    rig.device->setMode(OpMode::AccOnly);
    EXPECT_EQ(peek(rig.sim, 0x3D), 0x01u) << "OPR_MODE written";
    EXPECT_EQ(rig.device->getDiagnostics().write_failures, static_cast<uint32_t>(named_on_writes));
    EXPECT_EQ(rig.log->count(LogLevel::Warning, "I2C/UART write failed, retrying..."),
              named_on_writes);
    EXPECT_EQ(rig.log->count(LogLevel::Warning, named), named_on_writes);

    // A single-register read (TEMP) refused once: retried, named, correct.
    rig.sim.query("temperature 23");
    rig.sim.query(std::string("fail 1 status ") + status + " reads");
    const std::optional<int8_t> temperature = rig.device->getTemperatureNoexcept();
    ASSERT_TRUE(temperature.has_value());
    EXPECT_EQ(*temperature, 23);
    EXPECT_EQ(rig.log->count(LogLevel::Warning, "I2C/UART read failed, retrying..."), 1);
    EXPECT_EQ(rig.log->count(LogLevel::Warning, named), named_on_writes + 1);

    // A burst refused once: retried without a message, as the measurement path is.
    rig.sim.query(std::string("fail 1 status ") + status + " reads");
    const std::optional<tarvik::Vector3> euler = rig.device->getEulerAnglesNoexcept();
    ASSERT_TRUE(euler.has_value());
    rig.expectEuler(*euler);
    rig.expectInStep(5);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ChipRefusal,
    // datasheet 4.7. BUS_OVER_RUN_ERROR (0x07) is no failed attempt but a busy chip, asked
    // again within the attempt (uart_busy_test.cpp).
    ::testing::Values(Refusal{"WriteSuccessToARead", 0x01, "WRITE_SUCCESS", false},
                      Refusal{"ReadFail", 0x02, "READ_FAIL"},
                      Refusal{"WriteFail", 0x03, "WRITE_FAIL"},
                      Refusal{"InvalidAddress", 0x04, "REGMAP_INVALID_ADDRESS"},
                      Refusal{"WriteDisabled", 0x05, "REGMAP_WRITE_DISABLED"},
                      Refusal{"WrongStartByte", 0x06, "WRONG_START_BYTE"},
                      Refusal{"MaxLength", 0x08, "MAX_LENGTH_ERROR"},
                      Refusal{"MinLength", 0x09, "MIN_LENGTH_ERROR"},
                      Refusal{"ReceiveCharacterTimeout", 0x0A, "RECEIVE_CHARACTER_TIMEOUT"},
                      Refusal{"UndefinedStatus", 0x42, "unknown status"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// A signal for the process (a profiler's timer, a child's end) is no fault of the line:
// the wait for the answer goes on and the reading is not lost.
TEST(UartAnswerWait, GoesOnThroughSignals) {
    Fixture rig;
    REQUIRE_SIM_READY(rig.sim);
    rig.open();
    struct sigaction handler {};
    handler.sa_handler = [](int) {};  // no SA_RESTART: poll returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
    rig.sim.query("uart-delay 100 50");
    std::atomic<bool> reading{true};
    const pthread_t reader = ::pthread_self();
    std::thread signaller([&] {
        while (reading) {
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const std::optional<tarvik::Vector3> euler = rig.device->getEulerAnglesNoexcept();

    reading = false;
    signaller.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(euler.has_value());
    rig.expectEuler(*euler);
    EXPECT_EQ(rig.device->getDiagnostics().read_failures, 0u);
}

// A write of RST_SYS gets no status from a real chip: it goes out once, is not waited
// for and counts as done; the chip answers again once it has booted.
TEST(UartReset, GoesOutOnceWithoutWaitingForAStatus) {
    SimProcess sim(specFor(Link::Uart, {"--realistic-uart"}));
    REQUIRE_SIM_READY(sim);
    BNO055::UARTConfig config;
    config.device = sim.uartPath();
    config.timeout_s = 5.0;  // a wait for the status would show as seconds
    BNO055 device(config);
    BNO055::Impl& impl = tarvik::detail::ImplAccess::impl(device);
    ASSERT_TRUE(impl.open_i2c());
    sim.query("clear-log");

    const auto start = std::chrono::steady_clock::now();
    const bool written =
        impl.attemptWrite8(tarvik::reg::SYS_TRIGGER, tarvik::reg::SYS_TRIGGER_RST_SYS);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(written);
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "waited for a status that never comes";
    // The chip answers again after its boot (400 ms here): the line is in step.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(writes(sim), std::vector<std::string>{"w0:3f:20"});
    EXPECT_EQ(field(sim.query("counts"), "resets"), "1");
    uint8_t id = 0;
    ASSERT_TRUE(impl.attemptRead8(tarvik::reg::CHIP_ID, id));
    EXPECT_EQ(id, 0xA0);
}

}  // namespace
}  // namespace tarvik_system
