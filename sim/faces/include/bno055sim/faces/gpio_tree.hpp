// SPDX-License-Identifier: MIT
// The sysfs GPIO interface (/sys/class/gpio) as the kernel presents it, without the file
// system around it: one GPIO chip (its gpiochipN directory with base, label and ngpio),
// export and unexport of its lines, each pin's direction, edge and value, and the edge
// events that make poll() on a value file report POLLPRI. The chip's INT line is wired to
// one pin. Every text written is recorded exactly, so tests can check it. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bno055sim {

enum class GpioAttribute { Direction, Edge, Value };
enum class GpioChipAttribute { Base, Label, Lines };

// The GPIO controller the host's pins belong to. Since Linux 6.6 the kernel numbers sysfs
// GPIOs of a controller from 512 on (no longer from 0), so on a Raspberry Pi 4 BCM line 17
// is sysfs GPIO 529; older kernels start at 0.
struct GpioChipLayout {
    int base = 512;
    int lines = 58;
    std::string label = "pinctrl-bcm2711";
};

// One write to a file of the tree: its path below /sys/class/gpio, the exact bytes, and
// the errno the write got (0 for success).
struct GpioWrite {
    std::string file;
    std::string text;
    int error = 0;
};

class GpioTree {
  public:
    // Pin numbers the tree accepts, like a host with this many GPIO lines.
    static constexpr int kPinCount = 1024;

    // `irq_pin` is the sysfs number of the pin wired to INT. `on_write` sees every write
    // (from the caller's thread, with no lock held). Throws std::invalid_argument for a
    // layout outside 0..kPinCount or an INT pin that is not one of its lines.
    GpioTree(GpioChipLayout chip, int irq_pin, std::function<void(const GpioWrite&)> on_write = {});

    const GpioChipLayout& chip() const { return chip_; }
    // The text of a file in gpiochipN, as sysfs shows it ("512\n").
    std::string chipAttribute(GpioChipAttribute attribute) const;
    static std::string chipAttributeName(GpioChipAttribute attribute);

    // Writes to /sys/class/gpio/export and unexport. Return 0 or an errno: EINVAL for
    // a text that is not a pin number of the chip, EBUSY for a pin already exported,
    // EINVAL when unexporting a pin that is not exported.
    int writeExport(std::string_view text);
    int writeUnexport(std::string_view text);

    // Each export gets a new generation; 0 when the pin is not exported. Open files keep
    // the generation they were opened with and get ENODEV once it has gone.
    uint64_t generation(int pin) const;
    std::vector<int> exportedPins() const;

    int readAttribute(int pin, uint64_t generation, GpioAttribute attribute,
                      std::string& text) const;
    int writeAttribute(int pin, uint64_t generation, GpioAttribute attribute,
                       std::string_view text);

    // Edge events of a pin's value file so far. A file opened afresh has seen none, so it
    // reports an event until its first read, as sysfs does.
    uint64_t events(int pin, uint64_t generation) const;

    // The chip's INT line changed its level. Returns the pin whose value file got a new
    // edge event, if any.
    std::optional<int> interruptLine(bool high);

    std::vector<GpioWrite> writes() const;
    static std::string attributeName(GpioAttribute attribute);
    // A pin number as sysfs takes it: decimal digits, one trailing newline allowed.
    static std::optional<int> parsePin(std::string_view text);

  private:
    enum class Edge { None, Rising, Falling, Both };
    struct Pin {
        uint64_t generation = 0;
        bool output = false;
        bool output_level = false;
        Edge edge = Edge::None;
        // sysfs starts its event count at 1 while a fresh open starts at 0.
        uint64_t events = 1;
    };

    const Pin* find(int pin, uint64_t generation) const;
    Pin* find(int pin, uint64_t generation);
    int record(std::string file, std::string_view text, int error);

    const GpioChipLayout chip_;
    const int irq_pin_;
    const std::function<void(const GpioWrite&)> on_write_;
    mutable std::mutex mutex_;
    std::map<int, Pin> pins_;
    uint64_t next_generation_ = 1;
    bool irq_line_high_ = false;
    std::vector<GpioWrite> writes_;
};

// A written text as a quoted C-style string: "17", "in\n".
std::string quoteText(std::string_view text);

}  // namespace bno055sim
