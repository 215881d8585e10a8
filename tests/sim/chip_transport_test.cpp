// SPDX-License-Identifier: MIT
// The in-process Transport: each operation is one chip transfer, and the open/close
// bookkeeping catches a driver that breaks the Transport contract.
#include "chip_transport.hpp"

#include "chip_fixture.hpp"

namespace simtest {
namespace {

using bno055sim::ChipTransport;
using ChipTransportTest = ChipTest;

TEST_F(ChipTransportTest, TransfersReachTheChipRegisters) {
    ChipTransport transport(chip);
    ASSERT_TRUE(transport.open());
    uint8_t id = 0;
    EXPECT_TRUE(transport.read8(kChipId, id));
    EXPECT_EQ(id, 0xA0);
    // One transfer of two bytes fills two registers in a row: 0x21 goes to 0x41 and 0x04 to 0x42,
    // as the peeks below confirm.
    const uint8_t remap_and_sign[] = {0x21, 0x04};
    EXPECT_TRUE(transport.writeLen(kAxisMapConfig, remap_and_sign, 2));
    // Address 0x08 is accelerometer data on page 0 and configuration on page 1, so the page has to
    // be switched before the read. peek takes the page as an argument and needs no switch back.
    EXPECT_TRUE(transport.write8(kPageId, 1));
    uint8_t config[4] = {};
    EXPECT_TRUE(transport.readLen(kAccConfig, config, 4));
    EXPECT_EQ(config[0], 0x0D);
    EXPECT_EQ(config[2], 0x38);
    EXPECT_EQ(chip->peek(0, kAxisMapConfig), 0x21);
    EXPECT_EQ(chip->peek(0, kAxisMapSign), 0x04);
    // The four are read8, writeLen, write8 and readLen; open and peek leave no entry.
    EXPECT_EQ(chip->transactions().size(), 4u);
}

TEST_F(ChipTransportTest, EveryFailedTransferIsFalse) {
    ChipTransport transport(chip);
    ASSERT_TRUE(transport.open());
    uint8_t byte = 0;
    for (BusResult result : {BusResult::Nak, BusResult::ErrorStatus, BusResult::WrongLength,
                             BusResult::WrongHeader, BusResult::Truncated}) {
        chip->failNext(1, bno055sim::Fault{result});
        EXPECT_FALSE(transport.read8(kChipId, byte));
    }
    // Without a Fault argument the default one is queued. It fails a write here, which brings the
    // count to five reads plus one write.
    chip->failNext(1);
    EXPECT_FALSE(transport.write8(kOprMode, kNdof));
    EXPECT_EQ(chip->faultCounts().injected, 6u);
}

TEST_F(ChipTransportTest, OpenFailsWhileTheLinkIsAbsent) {
    ChipTransport transport(chip);
    chip->setLinkPresent(false);
    EXPECT_FALSE(transport.open());
    EXPECT_FALSE(transport.calls()->is_open);
    chip->setLinkPresent(true);
    EXPECT_TRUE(transport.open());
    // A failed open counts as an attempt too, although it leaves is_open false.
    EXPECT_EQ(transport.calls()->opens, 2);
    chip->setLinkPresent(false);
    uint8_t byte = 0;
    EXPECT_FALSE(transport.read8(kChipId, byte)) << "a vanished link answers nothing";
}

TEST_F(ChipTransportTest, RecordsContractBreachesAndOutlivesItsTransport) {
    // The record is shared, so it can still be read after the block below has destroyed the
    // transport.
    std::shared_ptr<ChipTransport::Calls> calls;
    {
        auto transport = std::make_unique<ChipTransport>(chip);
        calls = transport->calls();
        uint8_t byte = 0;
        EXPECT_FALSE(transport->read8(kChipId, byte)) << "not open yet";
        // Closing before any open is tolerated but counted, both in closes and in
        // close_without_open.
        transport->close();
        ASSERT_TRUE(transport->open());
        // A second open succeeds, yet it is noted as a breach. One close afterwards is enough to
        // clear is_open, so opens do not nest.
        EXPECT_TRUE(transport->open());
        transport->close();
        EXPECT_FALSE(calls->is_open);
        EXPECT_EQ(calls->destroyed, 0);
    }
    EXPECT_EQ(calls->opens, 2);
    EXPECT_EQ(calls->closes, 2);
    EXPECT_EQ(calls->close_without_open, 1);
    EXPECT_EQ(calls->open_while_open, 1);
    EXPECT_EQ(calls->transfer_while_closed, 1);
    EXPECT_EQ(calls->destroyed, 1);
    EXPECT_THROW(ChipTransport(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace simtest
