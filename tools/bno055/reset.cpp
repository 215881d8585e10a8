// SPDX-License-Identifier: MIT
// bno055 reset: a software reset, then the driver's start-up in --mode.
#include <memory>

#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

// Registers the subcommand and hands back an action to run later, once the command line has been
// parsed into the shared options.
struct ResetOptions {
    std::string mode;
};

}  // namespace

Command addResetCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<ResetOptions>();
    CLI::App* command = app.add_subcommand(
        "reset", "Software reset (the chip forgets its calibration), then start-up in --mode");
    addModeOption(*command, options->mode, "mode to start in");
    command->footer(examples({"bno055 reset", "bno055 --sim reset --mode IMU"}));
    // The parser writes into the options after this function has returned, so the action shares
    // their ownership; connection is captured by reference and must outlive the action.
    return {command, [options, &connection] {
                Chip chip = connect(connection);
                const tarvik::OpMode mode = modeFromOption(options->mode);
                startChip(chip, mode);
                emit("reset; the chip runs in " + modeName(static_cast<uint8_t>(mode)) + "\n");
                return kExitOk;
            }};
}

}  // namespace bno055tool
