// SPDX-License-Identifier: MIT
#include "bno055sim/faces/gpio_tree.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace bno055sim {

namespace {

// sysfs store functions accept one trailing newline, as `echo 17 > export` sends.
std::string_view withoutNewline(std::string_view text) {
    // Strips a single newline only: "17\n" becomes "17", but "17\n\n" keeps one and then fails
    // parsePin's digit check. The empty test comes first because back() on an empty view is
    // undefined.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

// Renders arbitrary bytes as one printable line in double quotes. The bytes a, newline, 0x01 come
// out as "a\n\x01", with both escapes spelled out as visible characters.
std::string quoteText(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            default:
                // Where char is signed, a byte such as 0xC3 is negative; where it is unsigned, it
                // exceeds 0x7E. Either way it fails this test and is written in hex.
                if (c >= 0x20 && c < 0x7F) {
                    quoted += c;
                } else {
                    char escaped[8];
                    // The cast through unsigned char stops sign extension, so 0xC3 prints as \xc3
                    // and not as a run of f digits. That takes five bytes with the terminator.
                    std::snprintf(escaped, sizeof(escaped), "\\x%02x",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    quoted += escaped;
                }
        }
    }
    return quoted + "\"";
}

// The checks read chip_ because the chip parameter has already been moved from. on_write may be
// empty; record() tests it before calling.
GpioTree::GpioTree(GpioChipLayout chip, int irq_pin, std::function<void(const GpioWrite&)> on_write)
    : chip_(std::move(chip)), irq_pin_(irq_pin), on_write_(std::move(on_write)) {
    if (chip_.base < 0 || chip_.lines <= 0 || chip_.base + chip_.lines > kPinCount) {
        throw std::invalid_argument("the GPIO chip's lines must lie within 0.." +
                                    std::to_string(kPinCount - 1));
    }
    // The upper bound is exclusive: a base of 100 with 10 lines accepts 100 to 109.
    if (irq_pin_ < chip_.base || irq_pin_ >= chip_.base + chip_.lines) {
        throw std::invalid_argument("GPIO " + std::to_string(irq_pin_) +
                                    " is not a line of gpiochip" + std::to_string(chip_.base) +
                                    " (" + std::to_string(chip_.base) + ".." +
                                    std::to_string(chip_.base + chip_.lines - 1) + ")");
    }
}

// chip_ is not changed by the methods here after construction, so this reads it without taking
// mutex_.
std::string GpioTree::chipAttribute(GpioChipAttribute attribute) const {
    switch (attribute) {
        case GpioChipAttribute::Base:
            return std::to_string(chip_.base) + "\n";
        case GpioChipAttribute::Label:
            return chip_.label + "\n";
        case GpioChipAttribute::Lines:
            return std::to_string(chip_.lines) + "\n";
    }
    return {};
}

std::string GpioTree::chipAttributeName(GpioChipAttribute attribute) {
    switch (attribute) {
        case GpioChipAttribute::Base:
            return "base";
        case GpioChipAttribute::Label:
            return "label";
        case GpioChipAttribute::Lines:
            return "ngpio";
    }
    return {};
}

// Accepts plain decimal digits only, so "17\n" gives 17 while "-1", " 17" and an empty text give
// nullopt. Whether the pin belongs to the chip is left to writeExport.
std::optional<int> GpioTree::parsePin(std::string_view text) {
    text = withoutNewline(text);
    // Four digits cap the value at 9999, so the sum below cannot overflow an int. Leading zeros
    // count towards the limit: "0017" is 17, "00017" is refused.
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    int pin = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        pin = pin * 10 + (c - '0');
    }
    if (pin >= kPinCount) {
        return std::nullopt;
    }
    return pin;
}

// Logs an attempt, failed or not, and hands the error back so that callers can return it directly.
// Call it with mutex_ released: it locks the mutex itself, and std::mutex is not recursive.
int GpioTree::record(std::string file, std::string_view text, int error) {
    GpioWrite entry{std::move(file), std::string(text), error};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(entry);
    }
    // The callback runs outside the lock, so it may call methods such as writes() without
    // deadlocking. With concurrent writers, callbacks may therefore run in another order than the
    // entries in writes_.
    if (on_write_) {
        on_write_(entry);
    }
    return error;
}

int GpioTree::writeExport(std::string_view text) {
    int error = 0;
    const std::optional<int> pin = parsePin(text);
    // sysfs refuses a number that belongs to no GPIO chip.
    if (pin && *pin >= chip_.base && *pin < chip_.base + chip_.lines) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pins_.count(*pin) != 0) {
            error = EBUSY;
        } else {
            // Each export takes a new generation number. A file opened before an unexport and
            // re-export still carries the old number, so find() turns it away instead of showing
            // it the new pin.
            Pin& fresh = pins_[*pin];
            fresh.generation = next_generation_++;
        }
    } else {
        error = EINVAL;
    }
    return record("export", text, error);
}

int GpioTree::writeUnexport(std::string_view text) {
    int error = 0;
    if (const std::optional<int> pin = parsePin(text)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // No range check is needed, since writeExport only admits the chip's own lines and erase()
        // returns 0 for a number that is absent. Erasing also discards the pin's direction, edge
        // and event count.
        error = pins_.erase(*pin) == 1 ? 0 : EINVAL;
    } else {
        error = EINVAL;
    }
    return record("unexport", text, error);
}

// Returns 0 for a pin that is not exported. The number is what readAttribute, writeAttribute and
// events expect back to recognise the same export.
uint64_t GpioTree::generation(int pin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pins_.find(pin);
    return found == pins_.end() ? 0 : found->second.generation;
}

std::vector<int> GpioTree::exportedPins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> pins;
    for (const auto& entry : pins_) {
        pins.push_back(entry.first);
    }
    return pins;
}

// The caller must hold mutex_ and drop the pointer before unlocking, because writeUnexport can
// erase the entry as soon as the lock is free.
const GpioTree::Pin* GpioTree::find(int pin, uint64_t generation) const {
    const auto found = pins_.find(pin);
    if (found == pins_.end() || found->second.generation != generation) {
        return nullptr;
    }
    return &found->second;
}

GpioTree::Pin* GpioTree::find(int pin, uint64_t generation) {
    const auto found = pins_.find(pin);
    if (found == pins_.end() || found->second.generation != generation) {
        return nullptr;
    }
    return &found->second;
}

std::string GpioTree::attributeName(GpioAttribute attribute) {
    switch (attribute) {
        case GpioAttribute::Direction:
            return "direction";
        case GpioAttribute::Edge:
            return "edge";
        case GpioAttribute::Value:
            return "value";
    }
    return {};
}

int GpioTree::readAttribute(int pin, uint64_t generation, GpioAttribute attribute,
                            std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Pin* state = find(pin, generation);
    if (state == nullptr) {
        return ENODEV;  // the pin was unexported while the file was open
    }
    switch (attribute) {
        case GpioAttribute::Direction:
            text = state->output ? "out\n" : "in\n";
            break;
        case GpioAttribute::Edge: {
            static const char* const kEdgeNames[] = {"none\n", "rising\n", "falling\n", "both\n"};
            // Indexed by the numeric value of Edge, so its enumerators must stay in step with this
            // table: None 0, Rising 1, Falling 2, Both 3.
            text = kEdgeNames[static_cast<int>(state->edge)];
            break;
        }
        case GpioAttribute::Value: {
            // An output reads back the level last set on it. An input follows the interrupt line
            // if it is the interrupt pin; other inputs read 0.
            const bool level =
                state->output ? state->output_level : (pin == irq_pin_ && irq_line_high_);
            text = level ? "1\n" : "0\n";
            break;
        }
    }
    return 0;
}

int GpioTree::writeAttribute(int pin, uint64_t generation, GpioAttribute attribute,
                             std::string_view text) {
    const std::string_view word = withoutNewline(text);
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Pin* state = find(pin, generation);
        if (state == nullptr) {
            error = ENODEV;
        } else if (attribute == GpioAttribute::Direction) {
            // The edge needs no reset here: becoming an output cleared it, and an output accepts
            // no edge but "none".
            if (word == "in") {
                state->output = false;
            } else if (word == "out" || word == "low" || word == "high") {
                // An output has no edge to report.
                state->output = true;
                // "out" means the same as "low", so writing it to an output that is already high
                // pulls the level down to 0.
                state->output_level = word == "high";
                state->edge = Edge::None;
            } else {
                error = EINVAL;
            }
        } else if (attribute == GpioAttribute::Edge) {
            static const std::pair<std::string_view, Edge> kEdges[] = {{"none", Edge::None},
                                                                       {"rising", Edge::Rising},
                                                                       {"falling", Edge::Falling},
                                                                       {"both", Edge::Both}};
            // EINVAL stands unless a table word matches. On an output, "none" then gives 0 and
            // "rising" gives EIO, leaving the stored edge alone.
            error = EINVAL;
            for (const auto& edge : kEdges) {
                if (word == edge.first) {
                    // sysfs cannot watch edges of an output line.
                    error = state->output && edge.second != Edge::None ? EIO : 0;
                    if (error == 0) {
                        state->edge = edge.second;
                    }
                }
            }
        } else if (!state->output) {
            error = EPERM;  // only an output's value can be set
        } else if (word == "0" || word == "1") {
            state->output_level = word == "1";
        } else {
            error = EINVAL;
        }
    }
    // The log gets the original text, newline included, under a name such as "gpio17/value". This
    // sits outside the block above because record() locks mutex_ again.
    return record("gpio" + std::to_string(pin) + "/" + attributeName(attribute), text, error);
}

// The count only grows during one export, so a caller can detect a new edge by comparing it with
// the count it saw before.
uint64_t GpioTree::events(int pin, uint64_t generation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Pin* state = find(pin, generation);
    return state == nullptr ? 0 : state->events;
}

// Returns the interrupt pin when this change is an edge the pin is set to report, and nullopt
// otherwise.
std::optional<int> GpioTree::interruptLine(bool high) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (irq_line_high_ == high) {
        return std::nullopt;
    }
    // Stored before the early returns, so a pin exported or switched to input later still reads
    // the current level.
    irq_line_high_ = high;
    const auto found = pins_.find(irq_pin_);
    if (found == pins_.end() || found->second.output) {
        return std::nullopt;
    }
    Pin& pin = found->second;
    // With the edge set to "falling", going high returns nullopt and leaves the count alone; the
    // next drop to low adds one event.
    const Edge wanted = high ? Edge::Rising : Edge::Falling;
    if (pin.edge != wanted && pin.edge != Edge::Both) {
        return std::nullopt;
    }
    ++pin.events;
    return irq_pin_;
}

std::vector<GpioWrite> GpioTree::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

}  // namespace bno055sim
