// SPDX-License-Identifier: MIT
// bno055 mode [MODE]: show or set the operating mode.
#include <memory>

#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

struct ModeOptions {
    std::string mode;
    bool json = false;
};

}  // namespace

Command addModeCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<ModeOptions>();
    CLI::App* command =
        app.add_subcommand("mode", "Show the operating mode, or set it: " + modeNames());
    command->add_option("mode", options->mode, "the mode to set (datasheet name or number)")
        ->type_name("MODE")
        ->check([](const std::string& text) {
            return parseMode(text) ? std::string() : "unknown mode " + text;
        });
    command->add_flag("--json", options->json, "print {\"mode\": NAME, \"value\": N}");
    command->footer(examples({"bno055 mode", "bno055 --sim mode IMU"}));
    return {command, [options, &connection] {
                Chip chip = connect(connection);
                if (!options->mode.empty()) {
                    // Through CONFIGMODE, without a reset; a chip the driver never
                    // started also gets the units the readings assume.
                    takeOver(chip, *parseMode(options->mode));
                }
                const auto mode = static_cast<uint8_t>(chip.imu->getMode());
                const uint8_t value = mode & reg::OPR_MODE_MASK;
                emit(options->json
                         ? Json{{"mode", modeName(value)}, {"value", value}}.dump(2) + "\n"
                         : modeName(value) + " (OPR_MODE " + hex(value) + ")\n");
                return kExitOk;
            }};
}

}  // namespace bno055tool
