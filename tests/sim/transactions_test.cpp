// SPDX-License-Identifier: MIT
// The transaction log: what tests use to check a driver's register sequences and waits.
#include "chip_fixture.hpp"

namespace simtest {
namespace {

using bno055sim::TransferKind;
using TransactionTest = ChipTest;

TEST_F(TransactionTest, LogsEveryTransferWithTimePageAndBytes) {
    const auto start = clock.now();
    write8(kAxisMapConfig, 0x21);
    clock.advance(5ms);
    write8(kPageId, 1);
    read(kAccConfig, 4);
    // Makes just the next transfer fail, which must still be logged as the fourth entry.
    chip->failNext(1);
    uint8_t byte = 0;
    chip->read(kChipId, &byte, 1);

    const std::vector<bno055sim::Transaction> log = chip->transactions();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].time, start);
    EXPECT_EQ(log[0].kind, TransferKind::Write);
    EXPECT_EQ(log[0].page, 0);
    EXPECT_EQ(log[0].reg, kAxisMapConfig);
    EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0x21}));
    EXPECT_EQ(log[1].time, start + 5ms);
    // The write that selects page 1 is itself logged under page 0; the read after it is the first
    // logged under page 1.
    EXPECT_EQ(log[1].page, 0) << "the page at the start of the transfer";
    EXPECT_EQ(log[2].kind, TransferKind::Read);
    EXPECT_EQ(log[2].page, 1);
    EXPECT_EQ(log[2].data, (std::vector<uint8_t>{0x0D, 0x6D, 0x38, 0x00}));
    EXPECT_EQ(log[3].result, BusResult::Nak);
    EXPECT_TRUE(log[3].data.empty()) << "a failed read returned nothing";

    chip->clearTransactions();
    EXPECT_TRUE(chip->transactions().empty());
}

TEST_F(TransactionTest, KeepsOnlyTheNewestEntriesUpToItsCapacity) {
    bno055sim::ChipOptions options;
    options.transaction_log_capacity = 3;
    // Builds the chip anew, as the capacity is one of its construction options.
    makeChip(options);
    // Five reads of registers 0 to 4 into room for three: 0 and 1 drop out, leaving 2 at the front
    // and 4 at the back.
    for (uint8_t reg = 0; reg < 5; ++reg) read(reg, 1);
    const auto log = chip->transactions();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.front().reg, 2);
    EXPECT_EQ(log.back().reg, 4);
}

TEST_F(TransactionTest, EmptyTransfersAreAcknowledgedAndLogged) {
    EXPECT_EQ(chip->read(kChipId, nullptr, 0).result, BusResult::Ok);
    EXPECT_EQ(chip->write(kChipId, nullptr, 0).result, BusResult::Ok);
    EXPECT_EQ(chip->transactions().size(), 2u);
    // A null buffer is accepted only with a length of zero; asking for one byte into it throws,
    // unlike bus failures, which come back as a result.
    EXPECT_THROW(chip->read(kChipId, nullptr, 1), std::invalid_argument);
}

}  // namespace
}  // namespace simtest
