// SPDX-License-Identifier: MIT
// The chip's switching times and the driver's retry policy, shared by the files that talk
// to the chip, and the mode switches built on them.
#pragma once

#include <chrono>
#include <cstdint>

#include "bno055_impl.hpp"

namespace tarvik::timing {

using std::chrono::milliseconds;

// Attempts per operation before recovery. Start-up polls the chip identity with single
// attempts: a missing chip is polled many times anyway.
constexpr int REGISTER_READ_RETRIES = 3;
constexpr int REGISTER_WRITE_RETRIES = 3;
constexpr int BLOCK_READ_RETRIES = 5;
constexpr int IDENTITY_POLL_RETRIES = 1;

// Identity polls are single attempts 10 ms apart, bounded by time rather than by count, so
// that a missing chip costs the same over I2C (a NAK in microseconds) and over UART (each
// unanswered request waits for its response time).
constexpr milliseconds IDENTITY_POLL_PAUSE{10};
// Before the software reset: the chip may still be in its own power-on boot (650 ms
// typical), so it gets a second to answer. A missing chip ends start-up after that.
constexpr milliseconds DETECT_BUDGET{1000};
// After RST_SYS the chip is silent while it boots (650 ms typical); polling starts after a
// short hold-off, so the chip has surely begun its reset, and gives up 1.5 s after it.
constexpr milliseconds RESET_HOLD_OFF{20};
constexpr milliseconds BOOT_BUDGET{1500};

// The chip needs 19 ms to leave an operating mode for CONFIGMODE and 7 ms to enter one.
constexpr milliseconds ENTER_CONFIG_WAIT{19};
constexpr milliseconds ENTER_OPERATING_WAIT{7};
// After the switch to CONFIGMODE the offset registers need a further 25 ms before they
// can be transferred.
constexpr milliseconds OFFSET_ACCESS_SETTLE{25};
// Once the chip answers again after a reset it needs a moment before it takes writes.
constexpr milliseconds BOOT_SETTLE{50};
// Settling time after a power, clock, unit or axis register write.
constexpr milliseconds REGISTER_SETTLE{10};

constexpr uint8_t CONFIG_MODE = static_cast<uint8_t>(OpMode::Config);

// The reset watch: the chip's state is checked at most once a second from the read path,
// and a reading that looks like the reset state may trigger a check at most every 100 ms.
constexpr milliseconds PERIODIC_STATE_CHECK{1000};
constexpr milliseconds SUSPICION_CHECK_INTERVAL{100};

// Pauses of a restore: the register settles after a write, the mode gets a little longer.
constexpr milliseconds RESTORE_CONFIG_WAIT{25};
constexpr milliseconds RESTORE_MODE_WAIT{30};
constexpr milliseconds PAGE1_SETTLE{5};

inline milliseconds modeSwitchWait(uint8_t mode) {
    return mode == CONFIG_MODE ? ENTER_CONFIG_WAIT : ENTER_OPERATING_WAIT;
}

}  // namespace tarvik::timing

namespace tarvik::modes {

// Records `mode`, writes it to OPR_MODE and waits for the chip to complete the switch.
void switchTo(BNO055::Impl& impl, uint8_t mode);

// Notes the recorded mode, records CONFIGMODE, writes it and waits 19 ms, whatever mode the
// chip is in. Returns the noted mode, to go back to with switchTo.
uint8_t enterConfigNoting(BNO055::Impl& impl);

}  // namespace tarvik::modes
