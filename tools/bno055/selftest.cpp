// SPDX-License-Identifier: MIT
// bno055 selftest: the chip's built-in self-test, each sensor's and the microcontroller's
// result. The chip is in CONFIGMODE while the test runs and returns to its mode after.
#include <memory>

#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

// Registers the subcommand and returns the action that connects, runs the test through the driver
// and reports it. One pass over the sensor parts builds both the JSON object and the text, and the
// --json flag picks which is printed.
struct SelftestOptions {
    bool json = false;
};

}  // namespace

Command addSelftestCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<SelftestOptions>();
    CLI::App* command = app.add_subcommand(
        "selftest",
        "Run the chip's self-test and report pass or fail for the accelerometer, "
        "magnetometer, gyroscope and microcontroller (exit status 8 on a failure)");
    command->add_flag("--json", options->json, "print one JSON object");
    command->footer(examples({"bno055 selftest", "bno055 --sim selftest --json"}));
    return {command, [options, &connection] {
                Chip chip = connect(connection);
                const auto result = chip.imu->runSelfTest();
                // A missing result is a failed read, not a failed sensor, and so gets a different
                // exit status.
                if (!result) {
                    throw ToolError(kExitFailure,
                                    chip.where + ": the self-test result could not be read");
                }
                const bool passed = selfTestPassed(result->self_test);
                Json out = {{"passed", passed}, {"st_result", result->self_test}};
                std::string text;
                for (const SelfTestPart& part : selfTestParts(result->self_test)) {
                    out[part.sensor] = part.passed;
                    char row[64];
                    // The 16-character name field and one space put the verdict at offset 17, the
                    // length of the "system error" label with its padding below.
                    std::snprintf(row, sizeof row, "%-16s %s\n", part.sensor,
                                  part.passed ? "passed" : "FAILED");
                    text += row;
                }
                out["system_error"] = {{"value", result->error},
                                       {"text", systemErrorText(result->error)}};
                text += "system error     " + systemErrorText(result->error) + " (SYS_ERR " +
                        hex(result->error) + ")\n";
                emit(options->json ? out.dump(2) + "\n" : text);
                // Depends on the sensor results alone; a system error is printed but does not
                // change the status.
                return passed ? kExitOk : kExitSelfTestFailed;
            }};
}

}  // namespace bno055tool
