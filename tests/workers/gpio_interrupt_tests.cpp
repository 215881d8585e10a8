// SPDX-License-Identifier: MIT
// The interrupt worker's sysfs GPIO path against the virtual /sys/class/gpio of bno055-sim:
// the exact texts it writes, the wait after the export, one reading per edge, none without
// edges, and a stop bounded by the poll time-out. The readings come over the simulator's
// i2c-dev file. Runs only inside `bno055-sim run --gpio` (run_gpio_worker_tests.sh):
//
//   bno055-sim run --gpio --i2c DIR/i2c --control DIR/ctl --gpio-log DIR/gpio.log --
//       worker_gpio_tests --i2c DIR/i2c --control DIR/ctl --gpio-log DIR/gpio.log
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bno055.hpp"
#include "bno055_impl.hpp"
#include "control_client.hpp"
#include "log_capture.hpp"
#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using tarvik::BNO055;
using tarvik::LogLevel;

// The pin bno055-sim wires to the chip's INT line by default.
constexpr int IRQ_PIN = 17;
constexpr uint8_t CHIP_ADDRESS = 0x28;
constexpr const char* GPIO_EXPORT = "/sys/class/gpio/export";
constexpr const char* GPIO_UNEXPORT = "/sys/class/gpio/unexport";
constexpr const char* VALUE_FILE_GONE =
    "GPIO value sysfs file is gone (pin unexported or removed); interrupt monitoring ends";

void writeGpioFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
    close(fd);
}

struct SimulatorPaths {
    std::string i2c;
    std::string control;
    std::string gpio_log;
    bool complete() const { return !i2c.empty() && !control.empty() && !gpio_log.empty(); }
};

SimulatorPaths& simulatorPaths() {
    static SimulatorPaths paths;
    return paths;
}

// The real clock, with every sleep the driver asks for written down.
class RecordingClock final : public tarvik::detail::Clock {
  public:
    void sleepFor(std::chrono::nanoseconds duration) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeps_.push_back(duration);
        }
        real_.sleepFor(duration);
    }
    std::chrono::nanoseconds now() override { return real_.now(); }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }

  private:
    tarvik::detail::SystemClock real_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

class GpioInterrupt : public testing::Test {
  protected:
    void SetUp() override {
        const SimulatorPaths& paths = simulatorPaths();
        if (!paths.complete() || access(GPIO_EXPORT, W_OK) != 0) {
            GTEST_SKIP() << "needs the virtual GPIO tree and chip of bno055-sim; run "
                            "run_gpio_worker_tests.sh (bno055-sim run --gpio --i2c DIR/i2c "
                            "--control DIR/ctl --gpio-log DIR/gpio.log -- worker_gpio_tests "
                            "--i2c DIR/i2c --control DIR/ctl --gpio-log DIR/gpio.log)";
        }
        control("irq-hz 0");
        control("output 0x08 0xE8 0x03 0x00 0x00 0x18 0xFC");
        log_offset_ = gpioLogSize();
        device_ = std::make_unique<BNO055>(CHIP_ADDRESS, paths.i2c);
        device_->setLogger(LogCapture::loggerFor(log_));
        tarvik::detail::ImplAccess::setClock(*device_, clock_);
    }

    void TearDown() override {
        device_.reset();
        if (simulatorPaths().complete()) {
            control("irq-hz 0");
        }
    }

    static void control(const std::string& line) {
        const std::string reply =
            bno055sim::tool::sendControlCommand(simulatorPaths().control, line);
        ASSERT_EQ(reply.rfind("ok", 0), 0u) << line << ": " << reply;
    }

    static std::size_t gpioLogSize() {
        std::ifstream log(simulatorPaths().gpio_log, std::ios::ate);
        return log ? static_cast<std::size_t>(log.tellg()) : 0;
    }

    // The writes to the GPIO tree since the test began, one `<file> "<text>"` line each.
    std::vector<std::string> gpioWrites() const {
        std::ifstream log(simulatorPaths().gpio_log);
        log.seekg(static_cast<std::streamoff>(log_offset_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    bool gpioWritten(const std::string& line) const {
        for (const std::string& written : gpioWrites()) {
            if (written == line) {
                return true;
            }
        }
        return false;
    }

    bool start() {
        return device_->startInterruptDrivenReading(IRQ_PIN, [this](const auto& data) {
            std::lock_guard<std::mutex> lock(mutex_);
            readings_.push_back(data);
        });
    }

    int readings() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(readings_.size());
    }

    // Waits until the worker has prepared the pin (its last write is the edge).
    void waitUntilPinPrepared() {
        ASSERT_TRUE(waitUntil([&] { return gpioWritten("gpio17/edge \"rising\""); }));
    }

    // Pulses INT until a reading arrives: from then on the worker is waiting for edges.
    void waitUntilWaitingForEdges() {
        waitUntilPinPrepared();
        for (int pulse = 0; pulse < 50 && readings() == 0; ++pulse) {
            control("irq");
            waitUntil([&] { return readings() > 0; }, 200ms);
        }
        ASSERT_GT(readings(), 0);
    }

    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
    std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
    std::unique_ptr<BNO055> device_;
    std::size_t log_offset_ = 0;
    mutable std::mutex mutex_;
    std::vector<BNO055::RawSensorData> readings_;
};

TEST_F(GpioInterrupt, Pin17IsExportedConfiguredAndUnexportedWithExactTexts) {
    ASSERT_TRUE(start());
    waitUntilPinPrepared();
    device_->stopInterruptDrivenReading();

    EXPECT_EQ(gpioWrites(), (std::vector<std::string>{
                                "export \"17\"",
                                "gpio17/direction \"in\"",
                                "gpio17/edge \"rising\"",
                                "unexport \"17\"",
                            }));
    // The only wait is the one that lets the exported pin's files appear.
    EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
    EXPECT_EQ(log_->count(LogLevel::Info, "Hardware interrupt waiting thread stopped."), 1);
    EXPECT_EQ(log_->count(LogLevel::Error,
                          "Failed to open GPIO value sysfs file for interrupt monitoring"),
              0);
}

TEST_F(GpioInterrupt, PinExportedBeforeTheStartStaysExportedAfterTheStop) {
    // A boot script exported the pin, so the driver's own export is refused with EBUSY.
    writeGpioFile(GPIO_EXPORT, "17");
    ASSERT_TRUE(start());
    waitUntilWaitingForEdges();
    device_->stopInterruptDrivenReading();

    EXPECT_EQ(gpioWrites(), (std::vector<std::string>{
                                "export \"17\"",
                                "export \"17\" EBUSY",
                                "gpio17/direction \"in\"",
                                "gpio17/edge \"rising\"",
                            }));
    EXPECT_EQ(access("/sys/class/gpio/gpio17/value", R_OK), 0);
    // The export file opened, so the worker still let the pin settle.
    EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
    writeGpioFile(GPIO_UNEXPORT, "17");
}

TEST_F(GpioInterrupt, ValueFileThatVanishesEndsTheWorkerWithOneError) {
    ASSERT_TRUE(start());
    waitUntilWaitingForEdges();
    const int before = readings();
    const auto read_failures = device_->getDiagnostics().read_failures;

    // Someone else unexports the pin under the running worker.
    writeGpioFile(GPIO_UNEXPORT, "17");
    ASSERT_TRUE(waitUntil([&] { return log_->count(LogLevel::Error, VALUE_FILE_GONE) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log_->count(LogLevel::Error, VALUE_FILE_GONE), 1);
    EXPECT_EQ(readings(), before);  // no reading made up from the vanished file
    EXPECT_EQ(device_->getDiagnostics().read_failures, read_failures);
    EXPECT_EQ(log_->count(LogLevel::Info, "Hardware interrupt waiting thread stopped."), 1);

    // The worker ended by itself; the pin was not the driver's to unexport any more, and a
    // new start exports and prepares it again.
    device_->stopInterruptDrivenReading();
    EXPECT_EQ(gpioWrites().back(), "unexport \"17\"");
    ASSERT_TRUE(start());
    const auto edgeWrites = [&] {
        int count = 0;
        for (const std::string& line : gpioWrites()) {
            count += line == "gpio17/edge \"rising\"" ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return edgeWrites() == 2; }));
    for (int pulse = 0; pulse < 50 && readings() == before; ++pulse) {
        control("irq");
        waitUntil([&] { return readings() > before; }, 200ms);
    }
    EXPECT_GT(readings(), before);
    device_->stopInterruptDrivenReading();
    EXPECT_EQ(gpioWrites().back(), "unexport \"17\"");
}

TEST_F(GpioInterrupt, WithoutEdgesNothingIsReadAndStopEndsWithinAPollTimeout) {
    ASSERT_TRUE(start());
    waitUntilPinPrepared();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(readings(), 0);
    EXPECT_EQ(device_->getDiagnostics().read_failures, 0u);

    const auto stop_began = std::chrono::steady_clock::now();
    device_->stopInterruptDrivenReading();
    const auto stop_took = std::chrono::steady_clock::now() - stop_began;
    // The poll waits 100 ms at most; a generous bound still tells it from an endless wait.
    EXPECT_LT(stop_took, 2s) << "stop took "
                             << std::chrono::duration<double, std::milli>(stop_took).count()
                             << " ms";
    EXPECT_TRUE(gpioWritten("unexport \"17\""));
}

TEST_F(GpioInterrupt, EachEdgeGivesExactlyOneReading) {
    ASSERT_TRUE(start());
    waitUntilWaitingForEdges();
    const int before = readings();

    constexpr int EDGES = 5;
    for (int edge = 1; edge <= EDGES; ++edge) {
        control("irq");
        ASSERT_TRUE(waitUntil([&] { return readings() >= before + edge; })) << "edge " << edge;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(readings(), before + EDGES);
    device_->stopInterruptDrivenReading();

    std::lock_guard<std::mutex> lock(mutex_);
    // Acceleration bytes E8 03 00 00 18 FC: (10.0, 0.0, -10.0) m/s².
    EXPECT_FLOAT_EQ(readings_.back().accel.x, 10.0f);
    EXPECT_FLOAT_EQ(readings_.back().accel.y, 0.0f);
    EXPECT_FLOAT_EQ(readings_.back().accel.z, -10.0f);
}

}  // namespace
}  // namespace tarvik_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tarvik_test::SimulatorPaths& paths = tarvik_test::simulatorPaths();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--i2c") {
            paths.i2c = argv[i + 1];
        } else if (option == "--control") {
            paths.control = argv[i + 1];
        } else if (option == "--gpio-log") {
            paths.gpio_log = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
