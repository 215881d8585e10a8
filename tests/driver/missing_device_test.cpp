// SPDX-License-Identifier: MIT
// A device file that is gone (a USB adapter unplugged, a link lost) and comes back: how
// often the handle tries to open it meanwhile, which lock it holds while it waits for the
// next try, and how soon it finds the file again. Virtual time, so every wait is exact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bno055_impl.hpp"
#include "pseudo_terminal.hpp"
#include "virtual_clock.hpp"

namespace {

using tarvik_test::PseudoTerminal;

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using tarvik::BNO055;
using tarvik::LogLevel;

// Virtual time that also notes, for every sleep, whether the bus lock was held meanwhile:
// another thread tries to take it while the sleeper is about to sleep.
class LockProbingClock final : public tarvik::detail::Clock {
  public:
    struct Sleep {
        nanoseconds duration;
        bool bus_lock_held;
    };

    explicit LockProbingClock(std::mutex& bus_lock) : bus_lock_(bus_lock) {}

    void sleepFor(nanoseconds duration) override {
        const bool held = std::async(std::launch::async, [this] {
                              if (!bus_lock_.try_lock()) {
                                  return true;
                              }
                              bus_lock_.unlock();
                              return false;
                          }).get();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeps_.push_back({duration, held});
        }
        time_.sleepFor(duration);
    }
    nanoseconds now() override { return time_.now(); }

    std::vector<Sleep> sleeps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }

  private:
    std::mutex& bus_lock_;
    tarvik_test::VirtualClock time_;
    mutable std::mutex mutex_;
    std::vector<Sleep> sleeps_;
};

// A directory of its own in which the device file is missing until put back.
class DeviceDirectory {
  public:
    DeviceDirectory() {
        char name[] = "/tmp/tarvik-missing-device-XXXXXX";
        if (mkdtemp(name) != nullptr) {
            directory_ = name;
        }
    }
    ~DeviceDirectory() {
        ::unlink(devicePath().c_str());
        ::rmdir(directory_.c_str());
    }
    DeviceDirectory(const DeviceDirectory&) = delete;
    DeviceDirectory& operator=(const DeviceDirectory&) = delete;

    bool ready() const { return !directory_.empty(); }
    std::string devicePath() const { return directory_ + "/device"; }

  private:
    std::string directory_;
};

enum class LinkKind { I2c, Uart };

struct MissingFileCase {
    const char* name;
    LinkKind kind;
};

class MissingDeviceFile : public ::testing::TestWithParam<MissingFileCase> {};

// The back-off before each try: 50 ms, doubling up to 250 ms, so at most four tries a second
// once the file has been gone for half a second.
constexpr nanoseconds FIRST_BACK_OFF = 50ms;
constexpr nanoseconds LONGEST_BACK_OFF = 250ms;
// The reconnection lets a dropped link settle for this long, with the bus lock held.
constexpr nanoseconds RECONNECTION_SETTLE = 100ms;

TEST_P(MissingDeviceFile, IsTriedAFewTimesASecondWithoutTheBusLockAndFoundSoonAfterItReturns) {
    DeviceDirectory directory;
    ASSERT_TRUE(directory.ready());
    const std::string path = directory.devicePath();
    const bool uart = GetParam().kind == LinkKind::Uart;
    std::unique_ptr<BNO055> device;
    if (uart) {
        BNO055::UARTConfig config;
        config.device = path;
        device = std::make_unique<BNO055>(config);
    } else {
        device = std::make_unique<BNO055>(0x28, path);
    }
    BNO055::Impl& impl = tarvik::detail::ImplAccess::impl(*device);
    auto clock = std::make_shared<LockProbingClock>(impl.bus_mutex);
    tarvik::detail::ImplAccess::setClock(*device, clock);
    // Every try is seen, unfolded.
    tarvik::detail::ImplAccess::setLogFolding(*device, false);
    const std::string missing =
        std::string(uart ? "Failed to open UART port: " : "Failed to open I2C device: ") + path;
    std::mutex seen_mutex;
    std::vector<nanoseconds> tries;
    std::optional<nanoseconds> found_at;
    device->setLogger([&](LogLevel, std::string_view text) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        if (text == missing) {
            tries.push_back(clock->now());
        } else if (text == "Failed to set I2C slave address") {
            found_at = clock->now();  // the file is there again (a plain file, no adapter)
        }
    });

    // Three seconds of a program that keeps reading: bursts and single registers.
    while (clock->now() < 3s) {
        device->getAccelerometerNoexcept();
        device->getTemperatureNoexcept();
    }
    {
        std::lock_guard<std::mutex> lock(seen_mutex);
        ASSERT_GE(tries.size(), 4u);
        nanoseconds back_off = FIRST_BACK_OFF;
        int too_soon = 0;
        std::string first_too_soon;
        for (std::size_t i = 1; i < tries.size(); ++i) {
            const nanoseconds gap = tries[i] - tries[i - 1];
            if (gap < back_off && too_soon++ == 0) {
                first_too_soon = "try " + std::to_string(i) + " came " +
                                 std::to_string(gap.count() / 1000) + " us after the one before";
            }
            back_off = std::min(2 * back_off, LONGEST_BACK_OFF);
        }
        EXPECT_EQ(too_soon, 0) << "of " << tries.size() << " tries in 3 s; " << first_too_soon;
        const auto in_last_second = std::count_if(
            tries.begin(), tries.end(), [](nanoseconds at) { return at >= 2s && at < 3s; });
        EXPECT_LE(in_last_second, 4);
    }
    // Waiting for the next try holds no lock: the only sleep with the bus lock held is the
    // settling of the link within a reconnection.
    for (const LockProbingClock::Sleep& sleep : clock->sleeps()) {
        if (sleep.bus_lock_held) {
            EXPECT_EQ(sleep.duration, RECONNECTION_SETTLE);
        }
    }

    // The file comes back: a plain file for I2C (found, then refused as no adapter), a
    // pseudo-terminal for UART (found and opened).
    PseudoTerminal pty;
    const nanoseconds returned = clock->now();
    if (uart) {
        ASSERT_TRUE(pty.ready());
        ASSERT_EQ(::symlink(pty.slavePath().c_str(), path.c_str()), 0);
    } else {
        const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
    }
    const auto found = [&] {
        std::lock_guard<std::mutex> lock(seen_mutex);
        return found_at.has_value();
    };
    while (!found() && clock->now() < returned + 2s) {
        device->getAccelerometerNoexcept();
        if (uart && impl.fd >= 0) {
            std::lock_guard<std::mutex> lock(seen_mutex);
            found_at = clock->now();
        }
    }
    ASSERT_TRUE(found()) << "the file was not opened within 2 s of its return";
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_LE(*found_at - returned, 500ms)
        << "found " << (*found_at - returned).count() / 1000000 << " ms after its return";
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const MissingFileCase& missing, std::ostream* out) { *out << missing.name; }

INSTANTIATE_TEST_SUITE_P(Links, MissingDeviceFile,
                         ::testing::Values(MissingFileCase{"I2c", LinkKind::I2c},
                                           MissingFileCase{"Uart", LinkKind::Uart}),
                         [](const ::testing::TestParamInfo<MissingFileCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
