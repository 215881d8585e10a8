// SPDX-License-Identifier: MIT
// The virtual chip as an in-process tarvik::Transport. This adapter is the one piece of
// the simulator that sees the driver's public header, and only for the Transport
// interface; it uses none of the driver's register constants.
#pragma once

#include <atomic>
#include <memory>

#include "bno055.hpp"
#include "bno055sim/virtual_chip.hpp"

namespace bno055sim {

class ChipTransport : public tarvik::Transport {
  public:
    explicit ChipTransport(std::shared_ptr<VirtualChip> chip);
    ~ChipTransport() override;

    // Every call counts in `opens`; false while the chip's link is absent.
    bool open() override;
    void close() override;
    // Each maps to one VirtualChip::read or write; any result but Ok is a failed transfer.
    // A transfer while the transport is not open fails and counts as a contract breach.
    bool write8(uint8_t reg, uint8_t value) override;
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t count) override;
    bool read8(uint8_t reg, uint8_t& value) override;
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t count) override;

    // Observations for tests; shared so they outlive the handle that owns the transport.
    struct Calls {
        std::atomic<int> opens{0};
        std::atomic<int> closes{0};
        std::atomic<int> destroyed{0};
        std::atomic<bool> is_open{false};
        // A close() while not open is a contract breach the driver must never commit.
        std::atomic<int> close_without_open{0};
        // Further breaches: open() while already open, a transfer while not open.
        std::atomic<int> open_while_open{0};
        std::atomic<int> transfer_while_closed{0};
    };
    std::shared_ptr<Calls> calls() const;

  private:
    bool usable();

    std::shared_ptr<VirtualChip> chip_;
    std::shared_ptr<Calls> calls_;
};

}  // namespace bno055sim
