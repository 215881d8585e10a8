// SPDX-License-Identifier: MIT
// The manual page bno055(1) and the bash completion script, both made from the command
// tree itself, so that every subcommand, option and exit status is in them. The build
// runs `bno055 --manual-page` and `bno055 --bash-completion` (not listed in --help).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace bno055tool {

std::string manualPage(const CLI::App& app);
std::string bashCompletion(const CLI::App& app);

}  // namespace bno055tool
