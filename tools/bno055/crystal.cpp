// SPDX-License-Identifier: MIT
// bno055 crystal [external|internal]: show or set the clock source (SYS_TRIGGER CLK_SEL).
#include <memory>

#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

// Shows which clock the chip runs on, and switches it first when a source is named. The callback
// connects, writes the source if there is one, then reads SYS_TRIGGER, so the printed answer comes
// from the chip and not from the argument. CLI11 fills the options after addCrystalCommand has
// returned, so the callback shares their ownership; it holds the connection options by reference,
// and these must outlive the command.
struct CrystalOptions {
    std::string source;
    bool json = false;
};

}  // namespace

Command addCrystalCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<CrystalOptions>();
    CLI::App* command = app.add_subcommand(
        "crystal",
        "Show the clock source, or set it: external (the board's 32.768 kHz crystal, more "
        "accurate) or internal (the power-on default); the chip returns to its mode after. "
        "Some parts set to external do not come back from a software reset without a power "
        "cycle: set it after start-up rather than relying on `reset`");
    command->add_option("source", options->source, "external or internal")
        ->type_name("external|internal")
        ->check(CLI::IsMember({"external", "internal"}));
    command->add_flag("--json", options->json, "print {\"crystal\": \"external\"|\"internal\"}");
    command->footer(examples({"bno055 crystal", "bno055 --sim crystal external"}));
    return {command, [options, &connection] {
                Chip chip = connect(connection);
                // An empty source means that the argument was left out and nothing is written.
                // IsMember has refused other words, so anything but "external" is "internal" here.
                if (!options->source.empty()) {
                    chip.imu->setExtCrystalUse(options->source == "external");
                }
                uint8_t trigger = 0;
                if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::SYS_TRIGGER,
                                             &trigger, 1)) {
                    throw ToolError(kExitFailure,
                                    chip.where + ": the clock source could not be read");
                }
                // The mask keeps the register's other bits out of the decision, though the text
                // output prints the whole byte.
                const std::string source =
                    (trigger & reg::SYS_TRIGGER_CLK_SEL) != 0 ? "external" : "internal";
                emit(options->json ? Json{{"crystal", source}}.dump(2) + "\n"
                                   : source + " (SYS_TRIGGER " + hex(trigger) + ")\n");
                return kExitOk;
            }};
}

}  // namespace bno055tool
