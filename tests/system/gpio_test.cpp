// SPDX-License-Identifier: MIT
// The sysfs GPIO tree and the interrupt worker. The driver's worker always uses
// /sys/class/gpio, so these tests run a copy of this test program under
// `bno055-sim run --gpio`, which gives it a private mount namespace with the virtual tree
// there; the GpioInside tests are that inner half and run only when started so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bno055.hpp"
#include "control_client.hpp"
#include "sim_process.hpp"

namespace tarvik_system {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGpio = "/sys/class/gpio";
// bno055-sim's tree numbers GPIOs as current kernels do: gpiochip512, so BCM 17 is 529.
constexpr int kIrqPin = 529;
constexpr const char* kIrqLine = "pinctrl-bcm2711:17";
constexpr auto kEdgeLimit = 5s;

// --- inner half: runs inside the simulator's mount namespace ---

std::string control(const std::string& line) {
    const char* socket = std::getenv(kControlVariable);
    if (socket == nullptr) {
        throw std::runtime_error("not started by bno055-sim run");
    }
    return bno055sim::tool::sendControlCommand(socket, line);
}

// Writes like `echo -n TEXT > PATH`; returns 0 or the errno.
int writeFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = written < 0 ? errno : 0;
    ::close(fd);
    return error;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// poll() on a value file for an edge; true when POLLPRI (with POLLERR) came.
bool edgePending(int fd, std::chrono::milliseconds wait) {
    pollfd watched{fd, POLLPRI | POLLERR, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
    return ready > 0 && (watched.revents & POLLPRI) != 0 && (watched.revents & POLLERR) != 0;
}

std::string rearm(int fd) {
    char text[8] = {};
    ::lseek(fd, 0, SEEK_SET);
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

TEST(GpioInside, DISABLED_TreeBehavesLikeSysfs) {
    const std::string chip = std::string(kGpio) + "/gpiochip512";
    EXPECT_EQ(readFile(chip + "/base"), "512\n");
    EXPECT_EQ(readFile(chip + "/label"), "pinctrl-bcm2711\n");
    EXPECT_EQ(readFile(chip + "/ngpio"), "58\n");
    EXPECT_EQ(writeFile(chip + "/base", "0"), EACCES);
    EXPECT_EQ(tarvik::resolveGpioLine(kIrqLine), kIrqPin);
    EXPECT_EQ(tarvik::resolveGpioLine("pinctrl-bcm2711:58"), std::nullopt) << "beyond ngpio";
    EXPECT_EQ(tarvik::resolveGpioLine("pinctrl-bcm2835:17"), std::nullopt) << "no such chip";
    // The number a user knows from the pin-out belongs to no GPIO chip any more.
    EXPECT_EQ(writeFile(std::string(kGpio) + "/export", "17"), EINVAL);

    const std::string pin = std::string(kGpio) + "/gpio529";
    ASSERT_EQ(writeFile(std::string(kGpio) + "/export", "529"), 0);
    EXPECT_EQ(writeFile(std::string(kGpio) + "/export", "529"), EBUSY);
    EXPECT_EQ(readFile(pin + "/direction"), "in\n");
    ASSERT_EQ(writeFile(pin + "/edge", "rising"), 0);
    EXPECT_EQ(readFile(pin + "/edge"), "rising\n");

    const int value = ::open((pin + "/value").c_str(), O_RDONLY);
    ASSERT_GE(value, 0);
    EXPECT_TRUE(edgePending(value, 0ms)) << "a fresh value file reports an event until read";
    EXPECT_EQ(rearm(value), "0\n");
    EXPECT_FALSE(edgePending(value, 50ms));

    control("irq");
    EXPECT_TRUE(edgePending(value, kEdgeLimit));
    EXPECT_TRUE(edgePending(value, 0ms)) << "the event stays until the file is read again";
    EXPECT_EQ(rearm(value), "0\n") << "the test pulse is over";
    EXPECT_FALSE(edgePending(value, 50ms));

    control("irq-hz 50");
    EXPECT_TRUE(edgePending(value, kEdgeLimit)) << "periodic pulses";
    control("irq-hz 0");
    rearm(value);

    // The chip's own INT: any-motion (39 mg, one sample, x/y/z) enabled and routed, the
    // body turning. The line rises and stays high: nobody writes RST_INT here.
    for (const char* line : {"poke 1 0x11 5", "poke 1 0x12 0x1c", "poke 1 0x10 0x40",
                             "poke 1 0x0f 0x40", "poke 0 0x3d 0x0c", "motion 360 0 0"}) {
        ASSERT_EQ(control(line), "ok") << line;
    }
    EXPECT_TRUE(edgePending(value, kEdgeLimit)) << "any-motion raises INT";
    EXPECT_EQ(rearm(value), "1\n") << "the chip's INT line is latched high";
    control("motion 0 0 0");
    EXPECT_FALSE(edgePending(value, 200ms)) << "no second edge before RST_INT";
    EXPECT_EQ(control("peek 0 0x37"), "ok 0x40");

    ASSERT_EQ(writeFile(std::string(kGpio) + "/unexport", "529"), 0);
    EXPECT_EQ(::access((pin + "/direction").c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    char byte;
    ::lseek(value, 0, SEEK_SET);
    EXPECT_EQ(::read(value, &byte, 1), -1);
    EXPECT_EQ(errno, ENODEV) << "an open value file of an unexported pin";
    ::close(value);
    EXPECT_EQ(writeFile(std::string(kGpio) + "/unexport", "529"), EINVAL);
}

TEST(GpioInside, DISABLED_InterruptWorkerReadsOncePerEdge) {
    const char* i2c = std::getenv(kI2cVariable);
    ASSERT_NE(i2c, nullptr);
    tarvik::BNO055 device(0x28, i2c);
    // ACC_DATA_X = 0x03E8: 10.0 m/s² (1 m/s² = 100 LSB).
    control("output 0x08 0xE8 0x03 0x00 0x00 0x00 0x00");
    std::mutex mutex;
    int readings = 0;
    float last_x = 0.0f;
    ASSERT_TRUE(
        device.startInterruptDrivenReading(kIrqPin, [&](const tarvik::BNO055::RawSensorData& data) {
            std::lock_guard<std::mutex> lock(mutex);
            ++readings;
            last_x = data.accel.x;
        }));
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return readings;
    };
    // Pulses before the worker waits on the value file are absorbed by its first read:
    // pulse until the first reading arrives.
    const auto give_up = std::chrono::steady_clock::now() + kEdgeLimit;
    while (count() == 0 && std::chrono::steady_clock::now() < give_up) {
        control("irq");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(count(), 0) << "no reading after edges for 5 s";
    std::this_thread::sleep_for(200ms);
    for (int edge = 1; edge <= 3; ++edge) {
        const int before = count();
        control("irq");
        const auto limit = std::chrono::steady_clock::now() + kEdgeLimit;
        while (count() == before && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(count(), before + 1) << "edge " << edge << " gives exactly one reading";
    }
    device.stopInterruptDrivenReading();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NEAR(last_x, 10.0f, 1e-4f);
}

// The whole path as on a board: the driver enables any-motion, the worker waits on the line
// named by its chip's label and offset, and readings come only while the chip moves, each
// one clearing the latch so the next event raises INT again.
TEST(GpioInside, DISABLED_MotionInterruptDeliversOnlyWhileMoving) {
    const char* i2c = std::getenv(kI2cVariable);
    ASSERT_NE(i2c, nullptr);
    tarvik::BNO055 device(0x28, i2c);
    ASSERT_TRUE(device.begin(tarvik::OpMode::NDOF));
    tarvik::InterruptConfig config;
    config.accel_any_motion_threshold = 5;  // 39 mg: a turn of 360 dps moves gravity 63 mg
    config.accel_any_motion_duration = 0;
    config.enabled = config.routed = static_cast<uint8_t>(tarvik::InterruptSource::AccelAnyMotion);
    ASSERT_TRUE(device.configureInterrupts(config));

    std::mutex mutex;
    int readings = 0;
    uint8_t sources_seen = 0;
    ASSERT_TRUE(device.startInterruptReading(
        kIrqLine, [&](const tarvik::BNO055::RawSensorData&, uint8_t sources) {
            std::lock_guard<std::mutex> lock(mutex);
            ++readings;
            sources_seen |= sources;
        }));
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return readings;
    };
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(), 0) << "a still chip raises no interrupt";

    control("motion 360 0 0");
    const auto limit = std::chrono::steady_clock::now() + kEdgeLimit;
    while (count() < 5 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(count(), 5) << "one edge per RST_INT while moving";
    control("motion 0 0 0");
    std::this_thread::sleep_for(300ms);
    const int after_motion = count();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(), after_motion) << "still again: no more edges";
    device.stopInterruptDrivenReading();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(sources_seen, static_cast<uint8_t>(tarvik::InterruptSource::AccelAnyMotion));
}

// --- outer half: starts the inner tests under bno055-sim run --gpio ---

SimSpec insideSpec(const std::string& test) {
    SimSpec spec;
    spec.i2c = true;
    spec.gpio = true;
    spec.command = {SYSTEM_TESTS_PATH, "--gtest_also_run_disabled_tests",
                    "--gtest_filter=GpioInside.DISABLED_" + test};
    return spec;
}

void expectInnerTestPassed(SimProcess& sim) {
    const int status = sim.waitForExit();
    EXPECT_EQ(status, 0) << sim.output();
    // A filter that matched nothing would also exit 0.
    EXPECT_NE(sim.output().find("[  PASSED  ] 1 test."), std::string::npos) << sim.output();
}

TEST(GpioTree, BehavesLikeSysfsInAPrivateNamespace) {
    SimProcess sim(insideSpec("TreeBehavesLikeSysfs"));
    REQUIRE_SIM_READY(sim);
    expectInnerTestPassed(sim);
    EXPECT_EQ(::access("/sys/class/gpio/export", F_OK), -1)
        << "the tree must stay inside the command's namespace";
}

TEST(InterruptWorker, ExportsWaitsForEdgesAndUnexports) {
    SimProcess sim(insideSpec("InterruptWorkerReadsOncePerEdge"));
    REQUIRE_SIM_READY(sim);
    expectInnerTestPassed(sim);
    // The exact texts, without line ends, in order.
    std::ifstream log(sim.gpioLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"export \"529\"", "gpio529/direction \"in\"",
                                               "gpio529/edge \"rising\"", "unexport \"529\""}));
}

TEST(InterruptWorker, DeliversMotionInterruptsOnALineNamedByItsChip) {
    SimProcess sim(insideSpec("MotionInterruptDeliversOnlyWhileMoving"));
    REQUIRE_SIM_READY(sim);
    expectInnerTestPassed(sim);
}

}  // namespace
}  // namespace tarvik_system
