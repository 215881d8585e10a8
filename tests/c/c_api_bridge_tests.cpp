// SPDX-License-Identifier: MIT
// The C API looked at from behind its handles. A bno055_t handle is, by definition, the
// address of a heap-allocated tarvik::BNO055, which bno055_destroy deletes; so this C++
// test can check what the create functions put into the driver object, and can make a
// driver object on the in-process virtual chip itself (the C API has no constructor for an
// injected transport). With an opened transport the interrupt worker reads every 10 ms, so
// the C callback, its record and its user pointer can be checked without any GPIO.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bno055.hpp"
#include "bno055_c.h"
#include "bno055_impl.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "chip_transport.hpp"

namespace {

using namespace std::chrono_literals;

struct Received {
    std::mutex mutex;
    int count = 0;
    void* user_data = nullptr;
    bno055_raw_sensor_data_t first{};
    std::thread::id thread;
};

struct CallerContext {
    Received received;
    int tag = 0x5A;
};

void recordReading(const bno055_raw_sensor_data_t* data, void* user_data) {
    auto* context = static_cast<CallerContext*>(user_data);
    std::lock_guard<std::mutex> lock(context->received.mutex);
    if (context->received.count++ == 0) {
        context->received.first = *data;
        context->received.user_data = user_data;
        context->received.thread = std::this_thread::get_id();
    }
}

int receivedCount(CallerContext& context) {
    std::lock_guard<std::mutex> lock(context.received.mutex);
    return context.received.count;
}

bool waitFor(CallerContext& context, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (receivedCount(context) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class CApiOnVirtualChip : public testing::Test {
  protected:
    void SetUp() override {
        chip = std::make_shared<bno055sim::VirtualChip>();
        // Datasheet encodings: acceleration E8 03 00 00 18 FC is (10, 0, -10) m/s²,
        // field 10 00 F0 FF 00 00 is (1, -1, 0) µT.
        chip->setOutputBytes(
            0x08, {0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC, 0x10, 0x00, 0xF0, 0xFF, 0x00, 0x00});
        auto device =
            std::make_unique<tarvik::BNO055>(std::make_unique<bno055sim::ChipTransport>(chip));
        handle = reinterpret_cast<bno055_t*>(device.release());
        // One read opens the injected transport, so the interrupt worker simulates the line.
        bno055_vector3_t accel;
        ASSERT_TRUE(bno055_get_accelerometer(handle, &accel));
        EXPECT_FLOAT_EQ(accel.x, 10.0f);
    }
    void TearDown() override { bno055_destroy(handle); }

    std::shared_ptr<bno055sim::VirtualChip> chip;
    bno055_t* handle = nullptr;
};

TEST_F(CApiOnVirtualChip, InterruptCallbackGetsACopyOfTheReadingAndTheUserPointer) {
    CallerContext context;
    ASSERT_TRUE(bno055_start_interrupt_driven_reading(handle, 17, recordReading, &context));
    ASSERT_TRUE(waitFor(context, 3));
    bno055_stop_interrupt_driven_reading(handle);

    std::lock_guard<std::mutex> lock(context.received.mutex);
    EXPECT_EQ(context.received.user_data, &context);
    EXPECT_EQ(context.tag, 0x5A);
    EXPECT_NE(context.received.thread, std::this_thread::get_id());
    EXPECT_FLOAT_EQ(context.received.first.accel.x, 10.0f);
    EXPECT_FLOAT_EQ(context.received.first.accel.y, 0.0f);
    EXPECT_FLOAT_EQ(context.received.first.accel.z, -10.0f);
    EXPECT_FLOAT_EQ(context.received.first.mag.x, 1.0f);
    EXPECT_FLOAT_EQ(context.received.first.mag.y, -1.0f);
    EXPECT_FLOAT_EQ(context.received.first.mag.z, 0.0f);
}

TEST_F(CApiOnVirtualChip, SecondStartIsRefusedAndStopEndsDelivery) {
    CallerContext first;
    CallerContext second;
    ASSERT_TRUE(bno055_start_interrupt_driven_reading(handle, 17, recordReading, &first));
    EXPECT_FALSE(bno055_start_interrupt_driven_reading(handle, 17, recordReading, &second));
    ASSERT_TRUE(waitFor(first, 2));
    bno055_stop_interrupt_driven_reading(handle);
    const int at_stop = receivedCount(first);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receivedCount(first), at_stop);
    EXPECT_EQ(receivedCount(second), 0);
}

TEST_F(CApiOnVirtualChip, DestroyStopsARunningWorker) {
    CallerContext context;
    ASSERT_TRUE(bno055_start_interrupt_driven_reading(handle, 17, recordReading, &context));
    ASSERT_TRUE(waitFor(context, 1));
    bno055_destroy(handle);
    handle = nullptr;
    const int at_destroy = receivedCount(context);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receivedCount(context), at_destroy);
}

struct SourcesSeen {
    std::atomic<int> readings{0};
    std::atomic<unsigned> sources{0};
};

void recordSources(const bno055_raw_sensor_data_t*, uint8_t sources, void* user_data) {
    auto* seen = static_cast<SourcesSeen*>(user_data);
    seen->sources |= sources;
    ++seen->readings;
}

TEST_F(CApiOnVirtualChip, ConfiguredInterruptsReachTheChipAndTheirSourcesTheCallback) {
    bno055_interrupt_config_t config;
    bno055_interrupt_config_init(&config);
    config.enabled = config.routed = BNO055_INT_ACCEL_ANY_MOTION;
    config.accel_any_motion_threshold = 5;
    config.accel_any_motion_duration = 0;
    config.accel_motion_axes = 0x06;  // y and z
    ASSERT_TRUE(bno055_begin(handle, BNO055_MODE_NDOF));
    ASSERT_TRUE(bno055_configure_interrupts(handle, &config));
    // Page 1, datasheet 4.4: INT_MSK, INT_EN, ACC_AM_THRES, ACC_INT_Settings.
    EXPECT_EQ(chip->peek(1, 0x0F), 0x40);
    EXPECT_EQ(chip->peek(1, 0x10), 0x40);
    EXPECT_EQ(chip->peek(1, 0x11), 5);
    EXPECT_EQ(chip->peek(1, 0x12), 0xF8);  // high-g x/y/z, any-motion y/z, duration 0

    SourcesSeen seen;
    bno055sim::Motion turning;
    turning.roll_rate_dps = 360;
    chip->setMotion(turning);
    // Over the injected transport the worker reads (and clears) INT_STA every 10 ms.
    ASSERT_TRUE(bno055_start_interrupt_reading(handle, "529", recordSources, &seen));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.sources == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    bno055_stop_interrupt_driven_reading(handle);
    EXPECT_EQ(seen.sources.load(), BNO055_INT_ACCEL_ANY_MOTION);
    EXPECT_GT(seen.readings.load(), 0);
}

// The caller may free the handle from inside its own callback: the worker finishes that
// callback, ends, and releases the driver object's state (and with it the chip's link).
struct DestroyingContext {
    bno055_t* handle = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
};

void destroyOnThirdReading(const bno055_raw_sensor_data_t*, void* user_data) {
    auto* context = static_cast<DestroyingContext*>(user_data);
    if (++context->calls == 3) {
        bno055_destroy(context->handle);
        context->destroyed = true;
    }
}

TEST_F(CApiOnVirtualChip, DestroyFromInsideTheCallbackFreesTheHandleWhenTheWorkerEnds) {
    DestroyingContext context;
    context.handle = handle;
    ASSERT_TRUE(bno055_start_interrupt_driven_reading(handle, 17, destroyOnThirdReading, &context));
    handle = nullptr;  // owned by the callback from now on
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The link held the chip's last other reference; it goes when the state is released.
    while (!(context.destroyed && chip.use_count() == 1) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(context.destroyed);
    EXPECT_EQ(chip.use_count(), 1);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(context.calls.load(), 3);
}

TEST_F(CApiOnVirtualChip, ReadingsAndCalibrationStatusReachTheCaller) {
    chip->setCalibrationLevels(3, 3, 3, 2);
    bno055_calibration_status_t status;
    ASSERT_TRUE(bno055_get_calibration_status(handle, &status));
    EXPECT_EQ(status.sys, 3);
    EXPECT_EQ(status.gyro, 3);
    EXPECT_EQ(status.accel, 3);
    EXPECT_EQ(status.mag, 2);
    EXPECT_FALSE(bno055_is_fully_calibrated(handle));
    chip->setCalibrationLevels(3, 3, 3, 3);
    EXPECT_TRUE(bno055_is_fully_calibrated(handle));

    bno055_raw_sensor_data_t raw;
    ASSERT_TRUE(bno055_get_raw_sensor_data(handle, &raw));
    EXPECT_FLOAT_EQ(raw.accel.z, -10.0f);
    EXPECT_FLOAT_EQ(raw.mag.y, -1.0f);
}

// A byte that is no operating mode never reaches OPR_MODE: the chip keeps its mode and no
// write is made at all.
TEST_F(CApiOnVirtualChip, ValueThatIsNoOperatingModeIsRefusedBeforeTheChipIsTouched) {
    bno055_set_mode(handle, 0x08);
    ASSERT_EQ(chip->peek(0, 0x3D), 0x08);
    chip->clearTransactions();

    bno055_set_mode(handle, 200);
    EXPECT_FALSE(bno055_begin(handle, 13));

    EXPECT_EQ(chip->peek(0, 0x3D), 0x08);
    EXPECT_TRUE(chip->transactions().empty());
    EXPECT_EQ(bno055_get_mode(handle), 0x08);
}

// The create functions fill in the defaults for missing paths and open nothing.
TEST(CApiCreate, NullPathsGiveTheDefaultDevicesAndNothingIsOpened) {
    bno055_t* i2c = bno055_create_i2c(0x29, nullptr);
    bno055_t* uart = bno055_create_uart(nullptr, 9600);
    bno055_t* named = bno055_create_uart("/dev/ttyS3", 115200);
    ASSERT_NE(i2c, nullptr);
    ASSERT_NE(uart, nullptr);
    ASSERT_NE(named, nullptr);
    auto& i2c_state = tarvik::detail::ImplAccess::impl(*reinterpret_cast<tarvik::BNO055*>(i2c));
    auto& uart_state = tarvik::detail::ImplAccess::impl(*reinterpret_cast<tarvik::BNO055*>(uart));
    auto& named_state = tarvik::detail::ImplAccess::impl(*reinterpret_cast<tarvik::BNO055*>(named));

    EXPECT_FALSE(i2c_state.use_uart);
    EXPECT_EQ(i2c_state.i2c_device, "/dev/i2c-1");
    EXPECT_EQ(i2c_state.i2c_address, 0x29);
    EXPECT_EQ(i2c_state.fd, -1);

    EXPECT_TRUE(uart_state.use_uart);
    EXPECT_EQ(uart_state.uart_config.device, "/dev/ttyUSB0");
    EXPECT_EQ(uart_state.uart_config.baud_rate, 9600);
    EXPECT_DOUBLE_EQ(uart_state.uart_config.timeout_s, 0.1);
    EXPECT_FALSE(uart_state.uart_config.low_latency);
    EXPECT_EQ(uart_state.fd, -1);

    EXPECT_EQ(named_state.uart_config.device, "/dev/ttyS3");
    EXPECT_EQ(named_state.uart_config.baud_rate, 115200);

    bno055_destroy(named);
    bno055_destroy(uart);
    bno055_destroy(i2c);
}

TEST(CApiCreate, RefusedArgumentGivesNullWithOneErrorLineSayingWhy) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bno055_create_i2c(0x7F, nullptr), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tarvik::BNO055] [ERROR] I2C address 0x7F is outside the device range 0x08-0x77\n");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bno055_create_uart(nullptr, 57600), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tarvik::BNO055] [ERROR] UART baud rate 57600 is not supported: use 9600 or "
              "115200\n");
}

}  // namespace
