// SPDX-License-Identifier: MIT
// Register file: power-on values, pages, write rules, mode switching, reset and boot.
#include <string>

#include "chip_fixture.hpp"

namespace simtest {
namespace {

// Checks the register map both as a host sees it over the bus and as peek() sees it underneath.
// Two tables of power-on values feed expectPowerOnValues(), which runs on a fresh chip and again
// after a reset, so both states must match. The timing tests move the virtual clock to just before
// a mode switch or boot ends and then onto its last millisecond, checking both sides. PAGE_ID
// stays as written, so a test that selects page 1 must return to page 0 before it uses OPR_MODE or
// another register of that page.
struct RegisterValue {
    uint8_t page;
    uint8_t reg;
    uint8_t value;
};

// Datasheet power-on values.
const RegisterValue kPowerOn[] = {
    {0, kChipId, 0xA0},
    {0, 0x01, 0xFB},
    {0, 0x02, 0x32},
    {0, 0x03, 0x0F},
    {0, kOprMode, 0x00},
    {0, kPwrMode, 0x00},
    {0, kUnitSel, 0x80},
    {0, kAxisMapConfig, 0x24},
    {0, kAxisMapSign, 0x00},
    {0, kSysTrigger, 0x00},
    {0, kCalibStat, 0x00},
    // SW_REV_ID: software 3.11, as parts in the field usually report.
    {0, 0x04, 0x11},
    {0, 0x05, 0x03},
};

// Page 1 from ACC_Config (0x08) to GYR_AM_SET (0x1F), as the datasheet's register map
// gives their reset values; 0x0E is reserved.
const std::vector<uint8_t> kPage1PowerOn = {
    0x0D,  // ACC_Config: ±4 g, 62.5 Hz, normal power
    0x6D,  // MAG_Config: 20 Hz, regular, forced mode
    0x38,  // GYR_Config_0: ±2000 dps, 32 Hz
    0x00,  // GYR_Config_1: normal power
    0x00,  // ACC_Sleep_Config
    0x00,  // GYR_Sleep_Config
    0x00,  // reserved
    0x00,  // INT_MSK
    0x00,  // INT_EN
    0x14,  // ACC_AM_THRES
    0x03,  // ACC_INT_Settings
    0x0F,  // ACC_HG_DURATION
    0xC0,  // ACC_HG_THRES
    0x0A,  // ACC_NM_THRES
    0x0B,  // ACC_NM_SET
    0x00,  // GYR_INT_SETTING
    0x01,  // GYR_HR_X_SET
    0x19,  // GYR_DUR_X
    0x01,  // GYR_HR_Y_SET
    0x19,  // GYR_DUR_Y
    0x01,  // GYR_HR_Z_SET
    0x19,  // GYR_DUR_Z
    0x04,  // GYR_AM_THRES
    0x0A,  // GYR_AM_SET
};

// Reads through peek(), which takes the page as an argument, so the check neither depends on
// PAGE_ID nor changes it and adds nothing to the transaction log.
void expectPowerOnValues(const bno055sim::VirtualChip& chip) {
    for (const RegisterValue& r : kPowerOn) {
        // The unary plus turns uint8_t into int, so a failure prints a number and not a character.
        EXPECT_EQ(chip.peek(r.page, r.reg), r.value) << "page " << +r.page << " reg " << +r.reg;
    }
    for (std::size_t i = 0; i < kPage1PowerOn.size(); ++i) {
        // Index 0 is register 0x08 and index 23 is 0x1F, so the table must keep one entry for each
        // address, the reserved one included.
        EXPECT_EQ(chip.peek(1, static_cast<uint8_t>(kAccConfig + i)), kPage1PowerOn[i])
            << "page 1 reg " << kAccConfig + i;
    }
    // Nine offset words and two radius words make 22 bytes, the last at 0x6A.
    for (uint8_t i = 0; i < 22; ++i) EXPECT_EQ(chip.peek(0, kOffsets + i), 0) << +i;
}

using RegisterTest = ChipTest;

TEST_F(RegisterTest, PowersOnWithDatasheetValues) { expectPowerOnValues(*chip); }

TEST_F(RegisterTest, BusReadsSeeEachPageThroughPageId) {
    EXPECT_EQ(read8(kChipId), 0xA0);
    EXPECT_EQ(read8(kPageId), 0);
    write8(kPageId, 1);
    EXPECT_EQ(read8(kPageId), 1) << "PAGE_ID is readable on page 1 too";
    EXPECT_EQ(read(kAccConfig, kPage1PowerOn.size()), kPage1PowerOn)
        << "a client reading page 1 in one burst sees the datasheet's reset values";
    // The same address means another register on page 1, so CHIP_ID and UNIT_SEL can be read only
    // after this write.
    write8(kPageId, 0);
    EXPECT_EQ(read8(kChipId), 0xA0);
    EXPECT_EQ(read8(kUnitSel), 0x80);
}

TEST_F(RegisterTest, PageIdIgnoresPagesTheChipDoesNotHave) {
    write8(kPageId, 2);
    // The refused page number is not stored, and CHIP_ID still being readable shows that page 0
    // stayed selected.
    EXPECT_EQ(read8(kPageId), 0);
    EXPECT_EQ(read8(kChipId), 0xA0);
}

TEST_F(RegisterTest, ReadOnlyRegistersAcknowledgeWritesAndKeepTheirValue) {
    write8(kChipId, 0x55);
    write8(kCalibStat, 0xFF);
    EXPECT_EQ(read8(kChipId), 0xA0);
    EXPECT_EQ(read8(kCalibStat), 0x00);
}

// One configuration register and a value to try. The value must differ from the power-on one, as
// 0x00 does from UNIT_SEL's 0x80; otherwise an ignored write and an accepted one would look the
// same.
struct ConfigRegister {
    const char* name;
    uint8_t page;
    uint8_t reg;
    uint8_t value;
};

class ConfigOnlyRegisterTest : public ChipTest,
                               public ::testing::WithParamInterface<ConfigRegister> {};

TEST_P(ConfigOnlyRegisterTest, IsWritableInConfigModeOnly) {
    const ConfigRegister& r = GetParam();
    const uint8_t power_on = chip->peek(r.page, r.reg);
    enterMode(kNdof);
    // PAGE_ID itself takes writes in NDOF, so the refusal below concerns the register and not the
    // page switch.
    write8(kPageId, r.page);
    write8(r.reg, r.value);  // acknowledged like any write
    EXPECT_EQ(chip->peek(r.page, r.reg), power_on) << "ignored outside CONFIGMODE";

    // OPR_MODE is on page 0: without this write, enterMode() would write to page 1 and the chip
    // would stay in NDOF.
    write8(kPageId, 0);
    enterMode(kConfigMode);
    write8(kPageId, r.page);
    write8(r.reg, r.value);
    EXPECT_EQ(read8(r.reg), r.value);
}

INSTANTIATE_TEST_SUITE_P(Registers, ConfigOnlyRegisterTest,
                         ::testing::Values(ConfigRegister{"UNIT_SEL", 0, kUnitSel, 0x00},
                                           ConfigRegister{"AXIS_MAP_CONFIG", 0, kAxisMapConfig,
                                                          0x21},
                                           ConfigRegister{"AXIS_MAP_SIGN", 0, kAxisMapSign, 0x04},
                                           ConfigRegister{"ACC_OFFSET_X_LSB", 0, kOffsets, 0x12},
                                           ConfigRegister{"MAG_RADIUS_MSB", 0, 0x6A, 0x34},
                                           ConfigRegister{"ACC_Config", 1, kAccConfig, 0x1D},
                                           ConfigRegister{"GYR_Config_0", 1, kGyrConfig0, 0x00},
                                           ConfigRegister{"GYR_Config_1", 1, kGyrConfig1, 0x01}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegisterTest, OffsetBlockIsWrittenInOneTransferAndReadableInAnyMode) {
    std::vector<uint8_t> block(22);
    // The bytes run from 0xE0 to 0xF5, all different, so a shifted or repeated byte would show.
    for (uint8_t i = 0; i < 22; ++i) block[i] = static_cast<uint8_t>(0xE0 + i);
    EXPECT_EQ(write(kOffsets, block), BusResult::Ok);
    enterMode(kNdof);
    EXPECT_EQ(read(kOffsets, 22), block);
    // A later write outside CONFIGMODE leaves the whole block alone.
    EXPECT_EQ(write(kOffsets, std::vector<uint8_t>(22, 0)), BusResult::Ok);
    EXPECT_EQ(read(kOffsets, 22), block);
}

TEST_F(RegisterTest, LeavingConfigModeTakesSevenMilliseconds) {
    chip->setMotion({0, 0, 10, 0, 0, 0});
    // Written directly, since enterMode() also waits until the switch is over and would hide the 7
    // ms.
    write8(kOprMode, kNdof);
    EXPECT_EQ(read8(kOprMode), kNdof) << "OPR_MODE holds the request at once";
    clock.advance(6ms);
    EXPECT_EQ(read(kAccData, 45), std::vector<uint8_t>(45, 0)) << "still in CONFIGMODE";
    clock.advance(1ms);
    EXPECT_NE(read(kAccData, 45), std::vector<uint8_t>(45, 0));
}

TEST_F(RegisterTest, SystemStatusFollowsTheModeUnlessPoked) {
    constexpr uint8_t kSysStatus = 0x39;
    EXPECT_EQ(read8(kSysStatus), 0x00) << "idle in CONFIGMODE";
    enterMode(kNdof);
    EXPECT_EQ(read8(kSysStatus), 0x05) << "fusion algorithm running";
    write8(kOprMode, kConfigMode);
    // Entering CONFIGMODE takes 19 ms, so the next mode is requested only once the chip has
    // arrived there.
    clock.advance(19ms);
    enterMode(kAmg);
    EXPECT_EQ(read8(kSysStatus), 0x06) << "running without fusion";
    // The model would report 0x06 in this mode, so reading 0x01 shows that the poked value wins
    // over it.
    chip->poke(0, kSysStatus, 0x01);
    EXPECT_EQ(read8(kSysStatus), 0x01) << "a poked value is held";
    chip->resetNow();
    clock.advance(1s);
    EXPECT_EQ(chip->peek(0, kSysStatus), 0x00) << "a reset releases it";
}

TEST_F(RegisterTest, EnteringConfigModeTakesNineteenMilliseconds) {
    enterMode(kNdof);
    write8(kOprMode, kConfigMode);
    clock.advance(18ms);
    // The register is still locked 1 ms before the switch ends, although the mode was requested 18
    // ms ago. A driver has to wait the full 19 ms before it configures the chip.
    write8(kAxisMapConfig, 0x21);
    EXPECT_EQ(chip->peek(0, kAxisMapConfig), 0x24) << "ignored while the switch runs";
    EXPECT_NE(read(kAccData, 6), std::vector<uint8_t>(6, 0)) << "outputs until the switch ends";
    clock.advance(1ms);
    write8(kAxisMapConfig, 0x21);
    EXPECT_EQ(chip->peek(0, kAxisMapConfig), 0x21);
    EXPECT_EQ(read(kAccData, 45), std::vector<uint8_t>(45, 0));
}

TEST_F(RegisterTest, ReservedModeAndPowerValuesAreIgnored) {
    // 0x0D is the first value past NDOF, 0x0C. The refused request leaves the old mode in place.
    write8(kOprMode, 0x0D);
    EXPECT_EQ(read8(kOprMode), 0x00);
    write8(kPwrMode, 0x02);  // suspend is kept
    EXPECT_EQ(read8(kPwrMode), 0x02);
    write8(kPwrMode, 0x03);
    // The refused value leaves the last accepted one, 0x02, and does not fall back to the power-on
    // 0x00.
    EXPECT_EQ(read8(kPwrMode), 0x02);
}

TEST_F(RegisterTest, ClockSelectionIsReadBackAndTriggerBitsAreNot) {
    write8(kSysTrigger, 0x80);
    EXPECT_EQ(read8(kSysTrigger), 0x80);
    write8(kSysTrigger, 0x41);  // RST_INT and SELF_TEST clear themselves
    // 0x41 has bit 7 clear, so this write also takes back the clock selection; together with the
    // self-clearing bits that gives 0x00.
    EXPECT_EQ(read8(kSysTrigger), 0x00);
}

TEST_F(RegisterTest, SystemResetRestoresPowerOnValuesAfterASilentBoot) {
    // Everything that is locked outside CONFIGMODE is changed first, before enterMode(kNdof), so
    // that the reset has altered values to restore on both pages.
    std::vector<uint8_t> offsets(22, 0x5A);
    ASSERT_EQ(write(kOffsets, offsets), BusResult::Ok);
    write8(kUnitSel, 0x00);
    write8(kAxisMapConfig, 0x21);
    write8(kSysTrigger, 0x80);
    write8(kPageId, 1);
    ASSERT_EQ(write(kAccConfig, std::vector<uint8_t>(kPage1PowerOn.size(), 0x5A)), BusResult::Ok);
    write8(kPageId, 0);
    ASSERT_EQ(chip->peek(1, kAccConfig + 1), 0x5A) << "MAG_Config takes writes in CONFIGMODE";
    enterMode(kNdof);
    write8(kPwrMode, 0x02);

    // Calls the chip directly because the reply's answer flag is checked as well as its result.
    // The write that starts the reset is itself still answered.
    const auto write_reply = [&] {
        uint8_t rst = 0x20;
        return chip->write(kSysTrigger, &rst, 1);
    }();
    EXPECT_EQ(write_reply.result, BusResult::Ok);
    EXPECT_TRUE(write_reply.answer);
    EXPECT_EQ(chip->faultCounts().resets, 1u);
    EXPECT_TRUE(chip->booting());

    // The default boot takes 400 ms; the chip answers nothing until then.
    uint8_t byte = 0;
    clock.advance(399ms);
    EXPECT_EQ(chip->read(kChipId, &byte, 1).result, BusResult::Nak);
    EXPECT_EQ(chip->write(kPageId, &byte, 1).result, BusResult::Nak);
    // The refused read and the refused write each count once. They are counted as silent, not as
    // injected faults, which is why injected is still 0 at the end.
    EXPECT_EQ(chip->faultCounts().silent, 2u);
    clock.advance(1ms);
    EXPECT_FALSE(chip->booting());
    EXPECT_EQ(read8(kChipId), 0xA0);
    expectPowerOnValues(*chip);
    EXPECT_EQ(chip->faultCounts().injected, 0u);
}

TEST_F(RegisterTest, ResetInsideABlockWriteDropsTheBytesAfterIt) {
    // SYS_TRIGGER then TEMP_SOURCE (0x40) and AXIS_MAP_CONFIG in one write.
    EXPECT_EQ(write(kSysTrigger, {0x20, 0x00, 0x21}), BusResult::Ok);
    clock.advance(400ms);
    EXPECT_EQ(chip->peek(0, kAxisMapConfig), 0x24);
}

TEST_F(RegisterTest, BootTimeIsAnOption) {
    bno055sim::ChipOptions options;
    options.boot_time = 650ms;
    makeChip(options);
    chip->resetNow();
    // 600 ms is past the default 400 ms, so a chip that ignored the option would already be up.
    clock.advance(600ms);
    EXPECT_TRUE(chip->booting());
    clock.advance(50ms);
    EXPECT_FALSE(chip->booting());
    EXPECT_EQ(read8(kChipId), 0xA0);
}

TEST_F(RegisterTest, RealisticUartSendsNoStatusForAReset) {
    bno055sim::ChipOptions options;
    options.realistic_uart = true;
    makeChip(options);
    uint8_t value = 0x20;
    const bno055sim::BusReply reply = chip->write(kSysTrigger, &value, 1);
    EXPECT_EQ(reply.result, BusResult::Ok);
    // The write succeeds and the reset starts, but no status comes back: result and answer are
    // separate, and a client must not take the missing answer as a failed write.
    EXPECT_FALSE(reply.answer);
    EXPECT_TRUE(chip->booting());
    value = 0x80;
    // Waits out the default boot, during which the chip would refuse the write.
    clock.advance(400ms);
    EXPECT_TRUE(chip->write(kSysTrigger, &value, 1).answer) << "other writes are answered";
}

TEST_F(RegisterTest, PeekAndPokeWorkOnEitherPageWithoutTheBus) {
    chip->poke(1, kAccConfig, 0x1D);
    chip->poke(0, kOprMode, 0x8C);  // reserved upper bits, kept as poked
    EXPECT_EQ(chip->peek(1, kAccConfig), 0x1D);
    EXPECT_EQ(read8(kOprMode), 0x8C);
    // PAGE_ID reads the same on either page, and poking page 1 did not select it.
    EXPECT_EQ(chip->peek(1, kPageId), 0);
    EXPECT_EQ(chip->transactions().size(), 1u) << "only the bus read is logged";
    EXPECT_THROW(chip->peek(2, 0), std::out_of_range);
    // PAGE_ID cannot be poked; the page changes through a bus write only.
    EXPECT_THROW(chip->poke(0, kPageId, 5), std::invalid_argument);
}

TEST_F(RegisterTest, AutoIncrementCoversConsecutiveRegistersAndUnusedOnesReadZero) {
    write8(kPageId, 1);
    // The zeros overwrite power-on values of 0x6D and 0x38 in the next two registers, so reading
    // them back shows that the address moved on with each byte.
    EXPECT_EQ(write(kAccConfig, {0x1D, 0x00, 0x00, 0x00}), BusResult::Ok);
    EXPECT_EQ(read(kAccConfig, 4), (std::vector<uint8_t>{0x1D, 0x00, 0x00, 0x00}));
    write8(kPageId, 0);
    EXPECT_EQ(read(0x7E, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    // The address is 8 bits wide: after 0xFF comes 0x00, which holds CHIP_ID on page 0.
    EXPECT_EQ(read(0xFF, 2), (std::vector<uint8_t>{0x00, 0xA0})) << "wraps to CHIP_ID";
}

}  // namespace
}  // namespace simtest
