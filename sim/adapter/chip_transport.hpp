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

    bool open() override;   // false while the chip's link is absent
    void close() override;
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
    };
    std::shared_ptr<Calls> calls() const;

  private:
    std::shared_ptr<VirtualChip> chip_;
    std::shared_ptr<Calls> calls_;
};

}  // namespace bno055sim
