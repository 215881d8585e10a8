// SPDX-License-Identifier: MIT
#include "chip_transport.hpp"

#include <stdexcept>
#include <utility>

namespace bno055sim {

ChipTransport::ChipTransport(std::shared_ptr<VirtualChip> chip)
    : chip_(std::move(chip)), calls_(std::make_shared<Calls>()) {
    // Throwing here means the destructor never runs, so a refused chip is not counted in
    // destroyed.
    if (!chip_) throw std::invalid_argument("ChipTransport needs a chip");
}

ChipTransport::~ChipTransport() { ++calls_->destroyed; }

bool ChipTransport::open() {
    ++calls_->opens;
    // A repeated open is counted as a breach but still goes on to the link check. If the link is
    // absent then, is_open keeps its earlier value.
    if (calls_->is_open) ++calls_->open_while_open;
    if (!chip_->linkPresent()) return false;
    calls_->is_open = true;
    return true;
}

void ChipTransport::close() {
    ++calls_->closes;
    // The exchange reads and clears the flag in one step. After open, close, close, closes is 2
    // and close_without_open is 1.
    if (!calls_->is_open.exchange(false)) ++calls_->close_without_open;
}

bool ChipTransport::usable() {
    if (calls_->is_open) return true;
    ++calls_->transfer_while_closed;
    return false;
}

bool ChipTransport::write8(uint8_t reg, uint8_t value) {
    // When usable() is false, && stops there and the chip sees no access.
    return usable() && chip_->write(reg, &value, 1).result == BusResult::Ok;
}

bool ChipTransport::writeLen(uint8_t reg, const uint8_t* data, uint8_t count) {
    return usable() && chip_->write(reg, data, count).result == BusResult::Ok;
}

bool ChipTransport::read8(uint8_t reg, uint8_t& value) {
    return usable() && chip_->read(reg, &value, 1).result == BusResult::Ok;
}

bool ChipTransport::readLen(uint8_t reg, uint8_t* buffer, uint8_t count) {
    return usable() && chip_->read(reg, buffer, count).result == BusResult::Ok;
}

std::shared_ptr<ChipTransport::Calls> ChipTransport::calls() const { return calls_; }

}  // namespace bno055sim
