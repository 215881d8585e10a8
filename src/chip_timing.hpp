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

// Identity polls before and after a software reset, and the pause after each failed one.
constexpr int IDENTITY_POLLS_BEFORE_RESET = 100;
constexpr int IDENTITY_POLLS_AFTER_RESET = 50;
constexpr milliseconds IDENTITY_POLL_PAUSE{10};

// The chip needs 19 ms to leave an operating mode for CONFIGMODE and 7 ms to enter one.
constexpr milliseconds ENTER_CONFIG_WAIT{19};
constexpr milliseconds ENTER_OPERATING_WAIT{7};
// RST_SYS to a chip that answers again takes about 650 ms; polling starts after 600 ms.
constexpr milliseconds RESET_WAIT{600};
constexpr milliseconds BOOT_SETTLE{50};
// Settling time after a power, clock, unit or axis register write.
constexpr milliseconds REGISTER_SETTLE{10};

constexpr uint8_t CONFIG_MODE = static_cast<uint8_t>(OpMode::Config);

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
