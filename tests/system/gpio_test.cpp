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
constexpr int kIrqPin = 17;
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
    const std::string pin = std::string(kGpio) + "/gpio17";
    ASSERT_EQ(writeFile(std::string(kGpio) + "/export", "17"), 0);
    EXPECT_EQ(writeFile(std::string(kGpio) + "/export", "17"), EBUSY);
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
    EXPECT_EQ(rearm(value), "1\n") << "the chip's INT line is latched high";
    EXPECT_FALSE(edgePending(value, 50ms));

    control("irq-hz 50");
    EXPECT_TRUE(edgePending(value, kEdgeLimit)) << "periodic pulses";
    control("irq-hz 0");

    ASSERT_EQ(writeFile(std::string(kGpio) + "/unexport", "17"), 0);
    EXPECT_EQ(::access((pin + "/direction").c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    char byte;
    ::lseek(value, 0, SEEK_SET);
    EXPECT_EQ(::read(value, &byte, 1), -1);
    EXPECT_EQ(errno, ENODEV) << "an open value file of an unexported pin";
    ::close(value);
    EXPECT_EQ(writeFile(std::string(kGpio) + "/unexport", "17"), EINVAL);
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
    EXPECT_EQ(lines, (std::vector<std::string>{"export \"17\"", "gpio17/direction \"in\"",
                                               "gpio17/edge \"rising\"", "unexport \"17\""}));
}

}  // namespace
}  // namespace tarvik_system
