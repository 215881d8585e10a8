// SPDX-License-Identifier: MIT
// Turning a GPIO line given as "N" or "LABEL:OFFSET" into its sysfs GPIO number, through
// the gpiochip directories of a sysfs GPIO tree. Private: the public resolveGpioLine() uses
// /sys/class/gpio; tests hand in a tree of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::detail {

constexpr std::string_view SYSFS_GPIO_DIR = "/sys/class/gpio";

std::optional<int> resolveGpioLine(std::string_view line, const std::string& gpio_dir);

}  // namespace tarvik::detail
