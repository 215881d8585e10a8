// SPDX-License-Identifier: MIT
// A successful reading allocates nothing on the heap. This executable replaces the global
// allocation functions to count calls, which is why it stands apart from driver_tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "bno055.hpp"
#include "fixed_registers.hpp"

namespace {

// The counter has to be global: operator new has no other way to reach it.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* countedAllocate(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* countedAllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    const std::size_t align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return countedAllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return countedAllocateAligned(size, alignment);
}
// Both sides of every pair are replaced above with malloc and free, which gcc at -O1 cannot
// see when it pairs an inlined new with this delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

// Counts the allocations made while it is alive.
class AllocationCount {
  public:
    AllocationCount() {
        g_allocations.store(0);
        g_counting.store(true);
    }
    ~AllocationCount() { g_counting.store(false); }
    long stop() {
        g_counting.store(false);
        return g_allocations.load();
    }
};

TEST(AllocationTest, CounterSeesAnAllocation) {
    AllocationCount count;
    auto probe = std::make_unique<int>(1);
    EXPECT_EQ(count.stop(), 1);
    EXPECT_EQ(*probe, 1);
}

TEST(AllocationTest, SuccessfulReadingsAllocateNothing) {
    tarvik::BNO055 device(std::make_unique<tarvik_test::FixedRegisters>());
    // Warm-up: opens the link and lets any lazy one-time set-up happen.
    ASSERT_TRUE(device.getAllDataNoexcept().has_value());
    ASSERT_TRUE(device.getEulerAnglesNoexcept().has_value());
    ASSERT_TRUE(device.getRawSensorDataNoexcept().has_value());
    ASSERT_TRUE(device.getTemperatureNoexcept().has_value());

    int successes = 0;
    AllocationCount count;
    for (int i = 0; i < 100; ++i) {
        successes += device.getAllDataNoexcept().has_value();
        successes += device.getEulerAnglesNoexcept().has_value();
        successes += device.getRawSensorDataNoexcept().has_value();
        successes += device.getTemperatureNoexcept().has_value();
    }
    const long allocations = count.stop();

    EXPECT_EQ(successes, 400);
    EXPECT_EQ(allocations, 0);
}

TEST(AllocationTest, TheMagneticCheckAllocatesNothingPerReading) {
    tarvik::MagneticDisturbanceCheck check;
    const tarvik::CalibrationStatus calibrated{3, 3, 3, 3};
    tarvik::BNO055::AllData earth;
    earth.mag = {0.0f, 20.0f, -40.0f};
    earth.gravity = {0.0f, 0.0f, 9.81f};
    tarvik::BNO055::AllData magnet = earth;
    magnet.mag.z = -70.0f;

    int flagged = 0;
    AllocationCount count;
    // Learning, then a disturbance that raises the flag and its end that lowers it.
    for (int i = 0; i < 200; ++i) {
        const bool disturbed = i >= 100 && i < 150;
        const auto time = std::chrono::milliseconds(50) * i;
        flagged += check.update(disturbed ? magnet : earth, calibrated, time).disturbed;
    }
    const long allocations = count.stop();

    EXPECT_GT(flagged, 0);
    EXPECT_EQ(allocations, 0);
}

}  // namespace
