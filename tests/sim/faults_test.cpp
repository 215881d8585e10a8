// SPDX-License-Identifier: MIT
// Injected faults, silence and link loss, each counted so tests can compare them with a
// driver's own failure counters.
#include <algorithm>

#include "chip_fixture.hpp"

namespace simtest {
namespace {

using bno055sim::Fault;
using FaultTest = ChipTest;

TEST_F(FaultTest, FailNextFailsExactlyThatManyTransfersWithTheGivenResult) {
    // The count covers reads and writes together: the read takes the first fault, the write the
    // second, and the third transfer passes.
    chip->failNext(2, Fault{BusResult::ErrorStatus, 0x07});
    uint8_t byte = 0;
    bno055sim::BusReply reply = chip->read(kChipId, &byte, 1);
    EXPECT_EQ(reply.result, BusResult::ErrorStatus);
    EXPECT_EQ(reply.status, 0x07);
    EXPECT_EQ(chip->write(kPageId, &byte, 1).result, BusResult::ErrorStatus);
    EXPECT_EQ(read8(kChipId), 0xA0);
    EXPECT_EQ(chip->faultCounts().injected, 2u);
}

TEST_F(FaultTest, FaultsCanAimAtReadsOrWritesOnly) {
    // The passing read does not use up the queued fault; it waits for the first write.
    chip->failNext(1, Fault{BusResult::WrongLength, 0x07, Fault::Applies::Writes});
    EXPECT_EQ(read8(kChipId), 0xA0) << "reads pass";
    EXPECT_EQ(write(kAxisMapConfig, {0x21}), BusResult::WrongLength);
    EXPECT_EQ(chip->peek(0, kAxisMapConfig), 0x24) << "a failed write changes nothing";
    // The same write again, now that the single fault is spent, shows that only the fault had
    // stopped it.
    write8(kAxisMapConfig, 0x21);
    EXPECT_EQ(chip->peek(0, kAxisMapConfig), 0x21);
}

TEST_F(FaultTest, BrokenReadResponsesStillCarryTheRegisterBytes) {
    // The UART face needs them to send a truncated or mislabelled frame.
    for (BusResult result : {BusResult::Truncated, BusResult::WrongHeader}) {
        chip->failNext(1, Fault{result});
        uint8_t bytes[2] = {};
        // The buffer is filled although the result is a failure, so a caller has to judge by the
        // result and not by the bytes.
        EXPECT_EQ(chip->read(kChipId, bytes, 2).result, result);
        EXPECT_EQ(bytes[0], 0xA0);
        EXPECT_EQ(bytes[1], 0xFB);
    }
}

TEST_F(FaultTest, RandomShareIsRepeatableForOneSeedAndCounted) {
    // Every call builds a new chip, so the random sequence starts at its seed and the injected
    // count at zero. The returned list keeps the outcome of each transfer in order, so comparing
    // two lists compares positions and not just totals.
    const auto pattern = [&](uint64_t seed) {
        bno055sim::ChipOptions options;
        options.seed = seed;
        makeChip(options);
        chip->setFaultRate(0.25, Fault{BusResult::Nak});
        std::vector<bool> failed;
        uint8_t byte = 0;
        for (int i = 0; i < 2000; ++i) {
            failed.push_back(chip->read(kChipId, &byte, 1).result != BusResult::Ok);
        }
        const auto failures = static_cast<uint64_t>(std::count(failed.begin(), failed.end(), true));
        EXPECT_EQ(chip->faultCounts().injected, failures);
        // A quarter of 2000 is 500. The bounds leave 100 either way, about five standard
        // deviations, and the fixed seeds give the same outcome on every run.
        EXPECT_GT(failures, 400u);
        EXPECT_LT(failures, 600u);
        return failed;
    };
    const auto first = pattern(7);
    EXPECT_EQ(pattern(7), first);
    EXPECT_NE(pattern(8), first);
    // A rate of zero turns the random faults off again on the chip made last, the one with seed 8.
    chip->setFaultRate(0.0);
    EXPECT_EQ(read8(kChipId), 0xA0);
}

TEST_F(FaultTest, BadFaultArgumentsAreRejected) {
    // Refused are a negative count, Ok as a fault, and rates on either side of 0 to 1.
    EXPECT_THROW(chip->failNext(-1), std::invalid_argument);
    EXPECT_THROW(chip->failNext(1, Fault{BusResult::Ok}), std::invalid_argument);
    EXPECT_THROW(chip->setFaultRate(1.5), std::invalid_argument);
    EXPECT_THROW(chip->setFaultRate(-0.1), std::invalid_argument);
}

TEST_F(FaultTest, SilentChipAndMissingLinkAnswerNothing) {
    uint8_t byte = 0;
    chip->setSilent(true);
    EXPECT_EQ(chip->read(kChipId, &byte, 1).result, BusResult::Nak);
    chip->setSilent(false);
    chip->setLinkPresent(false);
    EXPECT_FALSE(chip->linkPresent());
    EXPECT_EQ(chip->write(kPageId, &byte, 1).result, BusResult::Nak);
    chip->setLinkPresent(true);
    EXPECT_EQ(read8(kChipId), 0xA0);
    const bno055sim::FaultCounts counts = chip->faultCounts();
    // One read to the silent chip and one write over the missing link share this counter; neither
    // counts as injected.
    EXPECT_EQ(counts.silent, 2u);
    EXPECT_EQ(counts.injected, 0u);
}

TEST_F(FaultTest, BootingChipDoesNotUseUpQueuedFaults) {
    chip->resetNow();
    chip->failNext(1);
    uint8_t byte = 0;
    // This Nak comes from the boot and the one after 400 ms from the queued fault. The results
    // look the same, so only the counters below tell them apart.
    EXPECT_EQ(chip->read(kChipId, &byte, 1).result, BusResult::Nak);
    clock.advance(400ms);
    EXPECT_EQ(chip->read(kChipId, &byte, 1).result, BusResult::Nak);
    EXPECT_EQ(read8(kChipId), 0xA0);
    const bno055sim::FaultCounts counts = chip->faultCounts();
    EXPECT_EQ(counts.silent, 1u);
    EXPECT_EQ(counts.injected, 1u);
    EXPECT_EQ(counts.resets, 1u);
}

TEST_F(FaultTest, SpontaneousResetLosesTheConfiguration) {
    enterMode(kNdof);
    chip->resetNow();
    clock.advance(400ms);
    EXPECT_EQ(read8(kOprMode), kConfigMode);
    // The 45 bytes run from 0x08 to 0x34, every output up to the temperature, and all read zero
    // because the chip is back in config mode.
    EXPECT_EQ(read(kAccData, 45), std::vector<uint8_t>(45, 0));
    EXPECT_EQ(chip->faultCounts().resets, 1u);
}

TEST_F(FaultTest, RealisticUartAnswersOverrunWhenRequestsFollowAnErrorTooSoon) {
    bno055sim::ChipOptions options;
    options.realistic_uart = true;
    makeChip(options);
    chip->failNext(1, Fault{BusResult::ErrorStatus, 0x03});
    uint8_t byte = 0;
    EXPECT_EQ(chip->read(kChipId, &byte, 1).status, 0x03);
    clock.advance(1ms);
    // This request comes 1 ms after the error, inside the pause, and is answered with an overrun.
    // The next one, at 2 ms, passes; if the overrun had restarted the pause, it would again be
    // only 1 ms in and fail.
    bno055sim::BusReply reply = chip->read(kChipId, &byte, 1);
    EXPECT_EQ(reply.result, BusResult::ErrorStatus);
    EXPECT_EQ(reply.status, 0x07) << "bus overrun";
    clock.advance(1ms);
    EXPECT_EQ(read8(kChipId), 0xA0) << "the pause counts from the first error";
    // The overrun counts as an injected fault as well, next to the queued one.
    EXPECT_EQ(chip->faultCounts().injected, 2u);
}

}  // namespace
}  // namespace simtest
