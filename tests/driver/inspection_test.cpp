// SPDX-License-Identifier: MIT
// Inspection: attaching to a running chip without a reset, raw register pages (page 1 read
// under the bus lock and always left for page 0), the identification and health
// registers, and the self-test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bno055_impl.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "chip_transport.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::RegisterPage;
using tarvik_test::makeSimRig;
using tarvik_test::makeStartedRig;
using tarvik_test::SimRig;
using tarvik_test::TransportCall;
using namespace tarvik_test::datasheet;

// Registers beyond the driver tests' shared list, as the datasheet numbers them.
constexpr uint8_t ACC_ID = 0x01;
// The software revision is split over two addresses, low byte first: 0x11 here and 0x03 at the
// next address make 0x0311.
constexpr uint8_t SW_REV_ID_LSB = 0x04;
constexpr uint8_t SW_REV_ID_MSB = 0x05;
constexpr uint8_t BL_REV_ID = 0x06;
constexpr uint8_t ST_RESULT = 0x36;
constexpr uint8_t SYS_STATUS = 0x39;
constexpr uint8_t SYS_ERR = 0x3A;
// A bit of SYS_TRIGGER, the register that also holds CLK_SEL. A write replaces the whole byte, so
// a trigger has to carry the clock bit along if the crystal is to stay selected.
constexpr uint8_t SELF_TEST_TRIGGER = 0x01;
constexpr uint8_t GYR_AM_SET = 0x1F;  // page 1, last sensor setting

// Picks the writes to one page-0 register out of the chip's log, oldest first, so index 0 is the
// earliest. The page is compared too, because the same address on page 1 is a different register.
// Tests that count writes clear the log first, or the setup's own transfers could be counted.
std::vector<bno055sim::Transaction> writesTo(const bno055sim::VirtualChip& chip, uint8_t reg) {
    std::vector<bno055sim::Transaction> found;
    for (const auto& t : chip.transactions()) {
        if (t.kind == bno055sim::TransferKind::Write && t.page == 0 && t.reg == reg) {
            found.push_back(t);
        }
    }
    return found;
}

// A chip that some other program started: an operating mode, a placement, the crystal.
void runAsLeftByAnotherProgram(bno055sim::VirtualChip& chip) {
    // The values are poked into the chip and do not pass through the driver, so the driver's
    // record knows nothing of them until attach() reads them back.
    chip.poke(0, UNIT_SEL, UNITS_SI_DPS_DEGREES_CELSIUS);
    chip.poke(0, AXIS_MAP_CONFIG, 0x21);
    chip.poke(0, AXIS_MAP_SIGN, 0x04);
    chip.poke(0, SYS_TRIGGER, CLK_SEL);
    chip.poke(0, OPR_MODE, MODE_IMU);
}

// Each byte differs from its neighbours (0x30, 0x31, 0x32 and so on), so a block restored one
// place off, or with two bytes swapped, does not compare equal.
tarvik::OffsetBlock calibrationOfAnotherProgram() {
    tarvik::OffsetBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(0x30 + i);
    }
    return block;
}

TEST(AttachTest, TakesOverARunningChipWithoutResettingItAndRecordsAllOfIt) {
    SimRig rig = makeSimRig();
    tarvik_test::pokeOffsets(*rig.chip, calibrationOfAnotherProgram());
    runAsLeftByAnotherProgram(*rig.chip);
    rig.chip->clearTransactions();

    ASSERT_TRUE(rig.device.attach());
    // Reset, clock source and self-test share this register, so asking for no write at all also
    // proves that the clock source was left as found.
    EXPECT_TRUE(writesTo(*rig.chip, SYS_TRIGGER).empty()) << "attach must not reset the chip";
    // The offsets are reported in CONFIGMODE only; the chip goes back to its mode.
    const auto mode_writes = writesTo(*rig.chip, OPR_MODE);
    // One write into CONFIGMODE and one back. This has to be an ASSERT, since the next lines index
    // both elements.
    ASSERT_EQ(mode_writes.size(), 2u);
    EXPECT_EQ(mode_writes[0].data, std::vector<uint8_t>{CONFIGMODE});
    EXPECT_EQ(mode_writes[1].data, std::vector<uint8_t>{MODE_IMU});
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_IMU);

    // The record matters beyond this call: it is what the driver writes back when the chip later
    // loses its registers, as the second half of the test shows.
    const tarvik::RecordedConfig recorded = rig.impl().snapshotConfig();
    EXPECT_EQ(recorded.current_mode, MODE_IMU);
    EXPECT_EQ(recorded.unit_selection, UNITS_SI_DPS_DEGREES_CELSIUS);
    EXPECT_EQ(recorded.axis_remap, 0x21);
    EXPECT_EQ(recorded.axis_sign, 0x04);
    EXPECT_TRUE(recorded.ext_crystal);
    EXPECT_TRUE(recorded.saved_offsets_valid);
    EXPECT_EQ(recorded.saved_offsets, calibrationOfAnotherProgram());
    // False because the chip runs in IMU mode. The next test covers a chip found in AMG, where the
    // flag is true.
    EXPECT_FALSE(recorded.amg_sensor_settings);
    EXPECT_TRUE(rig.impl().reset_watch.armed.load()) << "a started chip is watched for resets";

    // A reset afterwards brings back exactly what ran: the calibration included.
    rig.chip->resetNow();
    // The chip needs its boot time before it answers again. The first reading after that meets a
    // chip in its reset state and sets off the restore, so its result is ignored. The reading 100
    // ms later is the one that must succeed.
    rig.clock->advance(tarvik_test::kDefaultBoot);
    rig.device.getAccelerometerNoexcept();
    rig.clock->advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(rig.device.getAccelerometerNoexcept().has_value());
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_IMU);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(tarvik_test::peekOffsets(*rig.chip), calibrationOfAnotherProgram());
}

TEST(AttachTest, RecordsTheAmgSensorSettingsOfARunningAmgChip) {
    // This second rig serves as a source of values: its driver has written the AMG settings to its
    // own chip, and they are copied from there. The test therefore needs no hard-coded settings,
    // and the driver under test has never written them itself.
    SimRig started = makeStartedRig(tarvik::OpMode::AMG);
    SimRig rig = makeSimRig();
    // Same chip state as the started one: AMG with its page-1 settings.
    for (const uint8_t reg : {ACC_CONFIG, GYR_CONFIG_0, GYR_CONFIG_1}) {
        rig.chip->poke(1, reg, started.chip->peek(1, reg));
    }
    rig.chip->poke(0, UNIT_SEL, UNITS_SI_DPS_DEGREES_CELSIUS);
    rig.chip->poke(0, OPR_MODE, MODE_AMG);

    ASSERT_TRUE(rig.device.attach());

    EXPECT_TRUE(rig.impl().snapshotConfig().amg_sensor_settings);
    // The sensor settings are on page 1, so attach() had to leave page 0 to see them. This checks
    // that it came back.
    EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
}

TEST(AttachTest, RefusesARunningChipInOtherUnitsAndLeavesItAlone) {
    SimRig rig = makeSimRig();
    runAsLeftByAnotherProgram(*rig.chip);
    // The rest of the setup is the same as in the first test, where attach() succeeds, so the
    // units are the one reason left for refusing.
    rig.chip->poke(0, UNIT_SEL, 0x01);  // acceleration in mg
    rig.chip->clearTransactions();

    EXPECT_FALSE(rig.device.attach());

    EXPECT_EQ(tarvik_test::joinLines(rig.log->lines()),
              tarvik_test::joinLines(
                  {"ERROR BNO055 runs in other units (UNIT_SEL 0x01, the driver reads 0x00): not "
                   "attached; begin() starts it in the driver's units"}));
    for (const auto& t : rig.chip->transactions()) {
        EXPECT_EQ(t.kind, bno055sim::TransferKind::Read) << "nothing is written";
    }
    // A watch left armed here would have the driver act on resets of a chip it has just declined
    // to take over.
    EXPECT_FALSE(rig.impl().reset_watch.armed.load());
}

TEST(AttachTest, OnlyLooksAtAChipThatWasNeverStarted) {
    // The power-on units 0x80 differ from the driver's 0x00 as well, yet attach() succeeds. The
    // refusal for foreign units applies to a chip that is running, and this one is still in
    // CONFIGMODE.
    SimRig rig = makeSimRig();  // power-on: CONFIGMODE, UNIT_SEL 0x80
    ASSERT_TRUE(rig.device.attach());
    EXPECT_FALSE(rig.impl().reset_watch.armed.load());
    EXPECT_EQ(rig.chip->peek(0, UNIT_SEL), 0x80);
    EXPECT_TRUE(writesTo(*rig.chip, OPR_MODE).empty());
}

TEST(AttachTest, BringsAChipLeftOnPage1BackToPage0) {
    SimRig rig = makeSimRig();
    runAsLeftByAnotherProgram(*rig.chip);
    // With page 1 selected, the addresses of OPR_MODE or UNIT_SEL do not reach those registers.
    // attach() must select page 0 before it can trust what it reads, and the mode check below
    // fails if it did not.
    rig.chip->poke(0, PAGE_ID, PAGE_1);

    ASSERT_TRUE(rig.device.attach());
    EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
    EXPECT_EQ(rig.device.getMode(), tarvik::OpMode::IMUPlus);
}

TEST(AttachTest, RefusesAnotherChipAndASilentOne) {
    SimRig other = makeSimRig();
    other.chip->poke(0, CHIP_ID, 0x55);
    EXPECT_FALSE(other.device.attach());
    const std::string log = tarvik_test::joinLines(other.log->lines());
    EXPECT_NE(log.find("Found ID: 0x55"), std::string::npos) << log;

    SimRig silent = makeSimRig();
    silent.chip->setSilent(true);
    EXPECT_FALSE(silent.device.attach());
    // An ordinary reading that keeps failing ends in a reconnection attempt, which may
    // reinitialize the chip. attach() must stay off that path, hence the zero.
    EXPECT_EQ(silent.device.getDiagnostics().reconnect_attempts, 0u)
        << "a chip that does not answer is not reset by attach";
    for (const auto& t : silent.chip->transactions()) {
        EXPECT_EQ(t.kind, bno055sim::TransferKind::Read) << "nothing is written";
    }
}

TEST(RegisterPagesTest, Page1IsReadAndTheChipIsLeftOnPage0InItsMode) {
    SimRig rig = makeStartedRig(tarvik::OpMode::NDOF);
    rig.chip->clearTransactions();

    // From PAGE_ID (0x07) up to and including GYR_AM_SET (0x1F): 0x1F + 1 - 0x07 = 25 bytes. Index
    // i holds the register at PAGE_ID + i.
    std::array<uint8_t, GYR_AM_SET + 1 - PAGE_ID> page1{};
    ASSERT_TRUE(rig.device.readRegisters(RegisterPage::Page1, PAGE_ID, page1.data(), page1.size()));
    EXPECT_EQ(page1[0], PAGE_1) << "PAGE_ID reads 1 while page 1 is selected";
    // Starts at 1 because index 0 is PAGE_ID itself, which read 1 during the transfer and is back
    // at 0 by now.
    for (std::size_t i = 1; i < page1.size(); ++i) {
        EXPECT_EQ(page1[i], rig.chip->peek(1, static_cast<uint8_t>(PAGE_ID + i))) << "index " << i;
    }
    EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_TRUE(writesTo(*rig.chip, OPR_MODE).empty()) << "page 1 is readable in any mode";
}

TEST(RegisterPagesTest, Page0BlocksMatchTheChipAndRangesPastTheLastRegisterAreRefused) {
    SimRig rig = makeStartedRig(tarvik::OpMode::NDOF);
    // The read starts at CHIP_ID, address 0x00, so an index into this array is the register
    // address itself. The last element is AXIS_MAP_SIGN.
    std::array<uint8_t, AXIS_MAP_SIGN + 1> page0{};
    ASSERT_TRUE(rig.device.readRegisters(RegisterPage::Page0, CHIP_ID, page0.data(), page0.size()));
    EXPECT_EQ(page0[CHIP_ID], BNO055_CHIP_ID);
    EXPECT_EQ(page0[OPR_MODE], MODE_NDOF);

    std::array<uint8_t, 32> buffer{};
    // 0xF0 + 32 = 0x110 would run past the 8-bit address range. The next two lines cover the
    // pointer: null is refused when a byte is asked for and accepted for a length of zero, where
    // nothing is stored.
    EXPECT_FALSE(rig.device.readRegisters(RegisterPage::Page0, 0xF0, buffer.data(), buffer.size()));
    EXPECT_FALSE(rig.device.readRegisters(RegisterPage::Page1, 0x00, nullptr, 1));
    EXPECT_TRUE(rig.device.readRegisters(RegisterPage::Page1, 0x00, nullptr, 0));
}

// Until page 0 is selected again the chip may be on page 1, so the read keeps the bus lock
// and tries again: three times, then once more on a reopened link.
TEST(RegisterPagesTest, AFailingReturnToPage0IsRetriedUnderTheLock) {
    struct Case {
        int refused_page0_writes;
        uint32_t write_failures;
    };
    // With one refusal the second try succeeds. With three, the tries on the open link are used up
    // and the fourth, on the reopened link, succeeds. Each refused write counts as one write
    // failure.
    for (const Case& c : {Case{1, 1}, Case{3, 3}}) {
        SimRig rig = makeStartedRig(tarvik::OpMode::NDOF);
        auto refused = std::make_shared<std::atomic<int>>(0);
        // Returning true makes the transport fail that call. The counter sits behind a shared
        // pointer because an atomic cannot be copied, while a stored callable may be; copies then
        // go on with the same count.
        rig.faults->set([refused, limit = c.refused_page0_writes](const TransportCall& call) {
            const bool page0_select = call.kind == TransportCall::Kind::Write8 &&
                                      call.reg == PAGE_ID && call.data == std::vector<uint8_t>{0};
            // The && keeps the counter still for other calls, so just the selections of page 0 are
            // counted. fetch_add gives the old value: with limit 1 the first selection sees 0 and
            // is refused, the second sees 1 and passes.
            return page0_select && refused->fetch_add(1) < limit;
        });
        std::array<uint8_t, 2> bytes{};
        const bool read =
            rig.device.readRegisters(RegisterPage::Page1, ACC_CONFIG, bytes.data(), bytes.size());
        rig.faults->clear();
        EXPECT_TRUE(read) << c.refused_page0_writes;
        EXPECT_EQ(rig.chip->peek(0, PAGE_ID), PAGE_0) << c.refused_page0_writes;
        EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF) << c.refused_page0_writes;
        EXPECT_EQ(rig.device.getDiagnostics().write_failures, c.write_failures);
        // Reopening the link to get back to page 0 is not counted as a reconnection, and the mode
        // check above shows that the chip kept running.
        EXPECT_EQ(rig.device.getDiagnostics().reconnect_attempts, 0u);
    }
}

// Real time and two threads: the chip's transaction log says on which page every
// transfer happened, so a measurement read that ever saw page 1 shows there.
TEST(RegisterPagesTest, AConcurrentReaderNeverReadsWhileThePageIs1) {
    auto chip = std::make_shared<bno055sim::VirtualChip>();
    runAsLeftByAnotherProgram(*chip);
    tarvik::BNO055 device(std::make_unique<bno055sim::ChipTransport>(chip));
    device.setLogger([](tarvik::LogLevel, std::string_view) {});
    ASSERT_TRUE(device.attach());

    std::atomic<bool> running{true};
    std::atomic<int> readings{0};
    // Until the join below, failures are counted and not asserted. An ASSERT would return from the
    // test with this thread still joinable, and destroying such a thread ends the whole program.
    std::thread reader([&] {
        while (running) {
            if (device.getEulerAnglesNoexcept()) {
                ++readings;
            }
        }
    });
    // Both go on until each has done enough beside the other (bounded, for a busy machine).
    constexpr int kEnough = 300;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int page1_reads = 0;
    int failed_page1_reads = 0;
    // Goes on until both sides have reached kEnough, so that the reads really overlap. If the
    // deadline comes first the loop just ends, and the count checks below report the shortfall.
    while ((readings < kEnough || page1_reads < kEnough) &&
           std::chrono::steady_clock::now() < give_up) {
        std::array<uint8_t, 3> bytes{};
        if (device.readRegisters(RegisterPage::Page1, ACC_CONFIG, bytes.data(), bytes.size())) {
            ++page1_reads;
        } else {
            ++failed_page1_reads;
        }
    }
    // Must come before the join, because the reader loops for as long as this is true.
    running = false;
    reader.join();

    EXPECT_GE(page1_reads, kEnough);
    EXPECT_EQ(failed_page1_reads, 0);
    EXPECT_GE(readings.load(), kEnough);
    int euler_reads = 0;
    // Walked after the join, when no other thread adds transfers. The page-1 reads of this test
    // start at ACC_CONFIG, so the address check leaves them out and keeps the Euler reads.
    for (const auto& t : chip->transactions()) {
        if (t.kind == bno055sim::TransferKind::Read && t.reg == EUL_HEADING_LSB) {
            ++euler_reads;
            EXPECT_EQ(t.page, 0) << "a measurement read reached the chip on page 1";
        }
    }
    // Without this the loop above would also pass on a log in which it found no Euler read to
    // check.
    EXPECT_GT(euler_reads, 0);
    EXPECT_EQ(chip->peek(0, PAGE_ID), PAGE_0);
}

TEST(ChipHealthTest, RevisionAndSystemStatusAreTheRegisters) {
    SimRig rig = makeStartedRig(tarvik::OpMode::NDOF);
    rig.chip->poke(0, SW_REV_ID_LSB, 0x11);
    rig.chip->poke(0, SW_REV_ID_MSB, 0x03);
    rig.chip->poke(0, BL_REV_ID, 0x15);
    rig.chip->poke(0, SYS_STATUS, 0x01);
    rig.chip->poke(0, SYS_ERR, 0x0A);
    // Differs from the 0x0F that the self-test below reports, so a fixed "all passed" answer would
    // not get through.
    rig.chip->poke(0, ST_RESULT, 0x0D);

    const auto revision = rig.device.getChipRevisionNoexcept();
    ASSERT_TRUE(revision);
    EXPECT_EQ(revision->chip_id, BNO055_CHIP_ID);
    EXPECT_EQ(revision->accel_id, rig.chip->peek(0, ACC_ID));
    EXPECT_EQ(revision->software, 0x0311);
    EXPECT_EQ(revision->bootloader, 0x15);

    const auto status = rig.device.getSystemStatusNoexcept();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 0x01);
    EXPECT_EQ(status->error, 0x0A);
    EXPECT_EQ(status->self_test, 0x0D);

    // A chip that stops answering must give an empty result, not the values read a moment ago.
    rig.chip->setSilent(true);
    EXPECT_FALSE(rig.device.getSystemStatusNoexcept());
    EXPECT_FALSE(rig.device.getChipRevisionNoexcept());
}

TEST(SelfTestTest, RunsInConfigModeAndReturnsToTheRecordedMode) {
    SimRig rig = makeStartedRig(tarvik::OpMode::NDOF);
    rig.chip->clearTransactions();

    const auto result = rig.device.runSelfTest();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->self_test, 0x0F);

    const auto triggers = writesTo(*rig.chip, SYS_TRIGGER);
    ASSERT_EQ(triggers.size(), 1u);
    EXPECT_EQ(triggers[0].data, std::vector<uint8_t>{SELF_TEST_TRIGGER});
    const auto modes = writesTo(*rig.chip, OPR_MODE);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].data, std::vector<uint8_t>{CONFIGMODE});
    EXPECT_EQ(modes[1].data, std::vector<uint8_t>{MODE_NDOF});
    // The times prove the order: CONFIGMODE first, then the trigger, then the recorded mode. The
    // counts alone would also accept a trigger sent while the fusion was still running.
    EXPECT_LT(modes[0].time, triggers[0].time);
    EXPECT_GT(modes[1].time, triggers[0].time);
}

TEST(SelfTestTest, KeepsTheExternalCrystalSelected) {
    SimRig rig = makeStartedRig(tarvik::OpMode::NDOF);
    rig.device.setExtCrystalUse(true);
    rig.chip->clearTransactions();
    ASSERT_TRUE(rig.device.runSelfTest());
    const auto triggers = writesTo(*rig.chip, SYS_TRIGGER);
    ASSERT_EQ(triggers.size(), 1u);
    // The trigger bit alone would clear CLK_SEL and switch the chip to its internal clock, so the
    // byte must carry both bits.
    EXPECT_EQ(triggers[0].data, std::vector<uint8_t>{SELF_TEST_TRIGGER | CLK_SEL});
}

}  // namespace
