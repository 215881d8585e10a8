// SPDX-License-Identifier: MIT
// The chip is shared by a driver's threads, a face and the test: every member must be
// safe to call at once, and the interrupt listener must run without the chip's lock.
#include <thread>

#include "chip_fixture.hpp"

namespace simtest {
namespace {

using ConcurrencyTest = ChipTest;

TEST_F(ConcurrencyTest, InterruptListenerMayTalkToTheChip) {
    int pulses = 0;
    uint8_t seen = 0;
    chip->setInterruptListener([&](bool high) {
        pulses += high ? 1 : 0;
        EXPECT_EQ(chip->read(kChipId, &seen, 1).result, BusResult::Ok);
    });
    chip->pulseInterrupt();
    chip->pulseInterrupt();
    EXPECT_EQ(pulses, 2);
    EXPECT_EQ(seen, 0xA0);
    chip->setInterruptListener(nullptr);
    chip->pulseInterrupt();
    EXPECT_EQ(pulses, 2);
}

TEST_F(ConcurrencyTest, BusAndControlFacesRunTogether) {
    std::atomic<int> interrupts{0};
    chip->setInterruptListener([&](bool high) { interrupts += high ? 1 : 0; });
    write8(kOprMode, kNdof);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            std::vector<uint8_t> burst(45);
            for (int i = 0; i < 2000; ++i) {
                chip->read(kAccData, burst.data(), burst.size());
                uint8_t mode = kNdof;
                chip->write(kOprMode, &mode, 1);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            clock.advance(1ms);
            chip->setMotion({1.0 * i, 0.0, 2.0, 0.0, 0.0, 0.0});
            chip->setFaultRate(0.1);
            chip->pulseInterrupt();
            chip->peek(0, kCalibStat);
            if (i % 100 == 0) chip->resetNow();
            (void)chip->transactions();
            (void)chip->faultCounts();
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(interrupts.load(), 500);
    EXPECT_EQ(chip->faultCounts().resets, 5u);
}

}  // namespace
}  // namespace simtest
