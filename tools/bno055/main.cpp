// SPDX-License-Identifier: MIT
// bno055: bring up, inspect, read and calibrate a BNO055 from the shell.
//
//   bno055 [--i2c PATH [--address 0x28] | --uart PATH [--baud 115200] | --sim] COMMAND ...
//
// One file per subcommand; this one parses the command line and turns errors into one
// line on stderr and a documented exit status.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "command.hpp"
#include "exit_codes.hpp"
#include "reference_pages.hpp"

namespace {

using namespace bno055tool;

const char* const kDescription =
    "Bring up, inspect, read and calibrate a Bosch BNO055 orientation sensor.\n"
    "Reaches the chip on an I2C bus (--i2c, default /dev/i2c-1 at 0x28), over its UART\n"
    "protocol (--uart), or a private virtual chip (--sim). The chip is taken over as it\n"
    "runs, and a chip in CONFIGMODE is started without a reset, so a calibration profile\n"
    "written after power-up stays in use: only `bno055 reset` resets the chip.";

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "bno055: %s\n", message.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe shows as EPIPE on the next write and ends the program quietly.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{kDescription, "bno055"};
    listExclusionsInDeclaredOrder(app);
    app.footer(exitStatusHelp());
    app.set_version_flag("--version", "bno055 (tarvik) " TARVIK_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    ConnectionOptions connection;
    addConnectionOptions(app, connection);

    const std::vector<Command> commands = {
        addInfoCommand(app, connection),        addReadCommand(app, connection),
        addStreamCommand(app, connection),      addCalibrateCommand(app, connection),
        addCalibrationCommand(app, connection), addDumpCommand(app, connection),
        addSelftestCommand(app, connection),    addResetCommand(app, connection),
        addModeCommand(app, connection),        addPlacementCommand(app, connection),
        addServeCommand(app, connection),       addRecordCommand(app, connection),
        addCrystalCommand(app, connection),     addScanCommand(app, connection),
        addDoctorCommand(app, connection),
    };

    // The build makes the manual page and the completion script from the tree above.
    if (argc == 2 && std::string(argv[1]) == "--manual-page") {
        std::fputs(manualPage(app).c_str(), stdout);
        return kExitOk;
    }
    if (argc == 2 && std::string(argv[1]) == "--bash-completion") {
        std::fputs(bashCompletion(app).c_str(), stdout);
        return kExitOk;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return kExitUsage;
    }

    try {
        for (const Command& command : commands) {
            if (command.app->parsed()) {
                return command.run();
            }
        }
        return fail(kExitUsage, "no command given (see bno055 --help)");
    } catch (const OutputClosed&) {
        return kExitOk;
    } catch (const ToolError& error) {
        return fail(error.code, error.what());
    } catch (const tarvik::IMUError& error) {
        return fail(kExitFailure, error.what());
    } catch (const std::exception& error) {
        return fail(kExitFailure, error.what());
    }
}
