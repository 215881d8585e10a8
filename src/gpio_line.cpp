// SPDX-License-Identifier: MIT
// Since Linux 6.6 the sysfs GPIO numbers of a controller start at a base of 512 or more
// (gpiochip512 on a Raspberry Pi 4), no longer at 0, so the number a user knows (BCM 17)
// is not the number to export (529). A line named by its chip's label and its offset on
// that chip stays right whatever the base: each /sys/class/gpio/gpiochipN directory holds
// the chip's base, label and ngpio.
#include "gpio_line.hpp"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <memory>

#include "bno055.hpp"

namespace tarvik {
namespace detail {
namespace {

constexpr std::string_view CHIP_DIR_PREFIX = "gpiochip";
constexpr char LABEL_SEPARATOR = ':';
// sysfs GPIO numbers and offsets have at most this many digits.
constexpr std::size_t MAX_DIGITS = 6;

// Decimal digits without sign or leading zeros, as sysfs writes numbers.
std::optional<int> parseNumber(std::string_view text) {
    if (text.empty() || text.size() > MAX_DIGITS || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The first line of a sysfs attribute, without its line end.
std::optional<std::string> readAttribute(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    return line;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<int> resolveGpioLine(std::string_view line, const std::string& gpio_dir) {
    if (const std::optional<int> number = parseNumber(line)) {
        return number;
    }
    const std::size_t separator = line.rfind(LABEL_SEPARATOR);
    if (separator == std::string_view::npos || separator == 0) {
        return std::nullopt;
    }
    const std::string_view label = line.substr(0, separator);
    const std::optional<int> offset = parseNumber(line.substr(separator + 1));
    if (!offset) {
        return std::nullopt;
    }
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(gpio_dir.c_str()));
    if (!dir) {
        return std::nullopt;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, CHIP_DIR_PREFIX.size()) != CHIP_DIR_PREFIX) {
            continue;
        }
        const std::string chip = gpio_dir + "/" + std::string(name) + "/";
        if (readAttribute(chip + "label") != std::string(label)) {
            continue;
        }
        const std::optional<std::string> base_text = readAttribute(chip + "base");
        const std::optional<std::string> lines_text = readAttribute(chip + "ngpio");
        const std::optional<int> base = base_text ? parseNumber(*base_text) : std::nullopt;
        const std::optional<int> lines = lines_text ? parseNumber(*lines_text) : std::nullopt;
        if (base && lines && *offset < *lines) {
            return *base + *offset;
        }
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<int> resolveGpioLine(std::string_view line) {
    return detail::resolveGpioLine(line, std::string(detail::SYSFS_GPIO_DIR));
}

}  // namespace tarvik
