// SPDX-License-Identifier: MIT
// bno055-sim: the virtual BNO055 behind real kernel interfaces, as its own process.
//
//   bno055-sim serve [--i2c PATH] [--uart LINK] [--gpio-dir DIR] [chip options]
//   bno055-sim run [--i2c PATH | --i2c-bus N] [--uart LINK] [--gpio] [chip options] -- CMD...
//   bno055-sim ctl SOCKET COMMAND...
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "bno055sim/faces/face_error.hpp"
#include "bno055sim/motion_scripts.hpp"
#include "bno055sim/mounting.hpp"
#include "control_client.hpp"
#include "control_commands.hpp"
#include "exit_codes.hpp"
#include "gpio_namespace.hpp"
#include "private_dev.hpp"
#include "private_mounts.hpp"
#include "session.hpp"
#include "sim_options.hpp"
#include "termination.hpp"

namespace {

using bno055sim::FaceError;
using namespace bno055sim::tool;

// Parses the command line and runs one of three subcommands: serve keeps the faces up until a
// signal or the timeout, run keeps them up while a command executes, and ctl sends one line to a
// simulator that is already running. serve and run fill the same SimOptions and hand it to a
// Session, whose lifetime is the function's own. Errors thrown on the way end in main, which
// prints them and turns them into an exit status.
const char* const kDescription =
    "Runs the virtual BNO055 behind real kernel interfaces, so the tarvik driver (or any\n"
    "program) can be tested against it as against the chip: the chip's UART protocol on a\n"
    "pseudo-terminal, an i2c-dev device file and a /sys/class/gpio tree through FUSE.\n"
    "FUSE faces need /dev/fuse and the right to mount (root, or fusermount3).\n"
    "Exit status: 0 done, 1 failure (bad option, path exists), 3 FUSE or mounting not\n"
    "available, 124 --timeout expired; run passes on the command's status (127 not found).";

// Registers the options that serve and run have in common. The variables are bound by reference,
// so options must outlive the parsing. The faces that only one subcommand offers (--gpio-dir,
// --gpio, --i2c-bus) are added in main.
void addFaceOptions(CLI::App& command, SimOptions& options) {
    command
        .add_option("--i2c", options.i2c_path,
                    "create an i2c-dev device file at PATH (must not exist)")
        ->type_name("PATH");
    command
        .add_option("--uart", options.uart_link,
                    "create a pseudo-terminal and a symlink LINK to its slave (the serial "
                    "port the driver opens)")
        ->type_name("LINK");
    command
        .add_option("--control", options.control_socket,
                    "serve the control commands (listed below) on a Unix socket")
        ->type_name("SOCKET");
    // The upper bound keeps the tree's 58 lines below 1024: the highest base is 966, and 966 + 57
    // = 1023.
    command
        .add_option("--gpio-base", options.gpio_base,
                    "the GPIO tree's chip (gpiochipBASE, label pinctrl-bcm2711, 58 lines) "
                    "numbers its sysfs GPIOs from BASE (default 512, as current kernels; 0 "
                    "as kernels before 6.6)")
        ->check(CLI::Range(0, 1024 - 58));
    // The range spans the lines of the tree at any permitted base; it does not tie the pin to the
    // base chosen, which may come later on the command line.
    command
        .add_option("--irq-pin", options.irq_pin,
                    "the sysfs number of the GPIO wired to the chip's INT pin (default BCM "
                    "line 17: BASE + 17, i.e. 529)")
        ->check(CLI::Range(0, 1023));
    command
        .add_option("--gpio-log", options.gpio_log,
                    "append every write to the GPIO tree to FILE as: <file> \"<exact text>\"")
        ->type_name("FILE");
    command.add_flag("--unpaced", options.unpaced,
                     "answer UART requests at once instead of at the line's speed");
    command
        .add_option("--timeout", options.timeout_s,
                    "stop after SECONDS (run: end the command), exit status 124")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
}

// Registers the chip's settings and what its body does, for serve and run alike. The order matters
// in places: excludes() looks an option up by name, so the option it names must already be
// registered on the same command.
void addChipOptions(CLI::App& command, SimOptions& options) {
    command.add_option("--address", options.address, "the chip's I2C address (default 0x28)")
        ->check(CLI::Range(0x03, 0x77));
    command
        .add_option("--boot-ms", options.boot_ms,
                    "silence after a reset, in ms (default 400; the datasheet's typical "
                    "is 650)")
        ->check(CLI::Range(0, 60000));
    command.add_flag("--calibrated", options.calibrated, "calibration levels start at 3");
    // ignore_case also accepts 0X80 and passes it on in the spelling of the list, 0x80.
    command
        .add_option("--unit-sel-reset", options.unit_sel_reset,
                    "UNIT_SEL after power-on and every reset: 0x80 (default, the register "
                    "map's value) or 0x00 (the register description's); the datasheet gives "
                    "both")
        ->check(CLI::IsMember({"0x80", "0x00"}, CLI::ignore_case))
        ->type_name("0x80|0x00");
    command.add_flag("--realistic-uart", options.realistic_uart,
                     "UART quirks of a real chip: no status for a RST_SYS write; 0xEE 0x06 "
                     "(WRONG_START_BYTE) for stray bytes or a wrong start byte; 0xEE 0x07 "
                     "(BUS_OVER_RUN_ERROR) for a request that begins while an answer goes out "
                     "and right after an error status; 0xEE 0x0A (RECEIVE_CHARACTER_TIMEOUT) "
                     "for a request split by a pause");
    command
        .add_option("--irq-hz", options.irq_hz,
                    "test control: pulse the INT line at HZ whatever the chip's interrupt "
                    "registers say (default 0: off; the chip raises INT for the motion "
                    "interrupts the host enables)")
        ->check(CLI::Range(0.0, 10000.0));
    command
        .add_option("--fault-rate", options.fault_rate,
                    "share of transfers that fail at random (NAK / no response)")
        ->check(CLI::Range(0.0, 1.0));
    command.add_option("--seed", options.seed,
                       "seed of the random faults and of the part's own sensor offsets and noise "
                       "(default 1)");
    command
        .add_option("--noise", options.noise,
                    "the sensor errors of a real part: on (default) gives white noise on every "
                    "sample, offsets until the chip is calibrated and a die that warms by 3 C "
                    "after power-on; off gives the exact values of the modelled body")
        ->check(CLI::IsMember({"on", "off"}))
        ->type_name("on|off");
    // One argument carries all three values: 10,0,-5 is split at the commas into roll 10, pitch 0
    // and heading -5.
    command
        .add_option("--motion", options.motion_dps,
                    "the body turns at ROLL,PITCH,HEADING degrees per second: roll about its y "
                    "axis, pitch about x, heading clockwise seen from above (default: still)")
        ->delimiter(',')
        ->expected(3)
        ->allow_extra_args(false)
        ->type_name("ROLL,PITCH,HEADING");
    // The names come from the simulator's own list, so the check follows when a script is added
    // there; the help text does not.
    command
        .add_option("--motion-script", options.motion_script,
                    "the body plays a scenario, looping: 'tour' (a slow roll, pitch and full "
                    "turn of heading, then a shake; 16 s)")
        ->check(CLI::IsMember(bno055sim::motionScriptNames()))
        ->excludes("--motion")
        ->type_name("NAME");
    command
        .add_option("--mounting", options.mounting,
                    "the chip is mounted on the body so that this placement (P0..P7, or each "
                    "body axis as the chip axis along it, e.g. x=-y,y=x,z=z) makes its outputs "
                    "follow the body: motions, scripts and the attitude control move the body "
                    "(default P1: the chip's axes are the body's)")
        ->check([](const std::string& text) {
            // A CLI11 check returns an empty string to accept a value and an error text to refuse
            // it, so the parser's exception becomes the message. The parsed result is dropped; the
            // option keeps the text.
            try {
                bno055sim::parseMounting(text);
                return std::string();
            } catch (const std::invalid_argument& error) {
                return std::string(error.what());
            }
        })
        ->type_name("P0..P7|x=X,y=Y,z=Z");
    // The pointer is kept so that --loop and --speed can require this option. A recording brings
    // its own motion, hence the two exclusions.
    auto* replay =
        command
            .add_option("--replay", options.replay_file,
                        "play a recording of `bno055 record` at its recorded times, in its "
                        "recorded mode and configuration; faults apply on top")
            ->type_name("FILE")
            ->excludes("--motion")
            ->excludes("--motion-script");
    command.add_flag("--loop", options.replay_loop, "start the recording over at its end")
        ->needs(replay);
    // Zero is refused along with negative values, and without --replay the option is a parse
    // error.
    command
        .add_option("--speed", options.replay_speed,
                    "play the recording X times as fast (default 1)")
        ->type_name("X")
        ->check(CLI::PositiveNumber)
        ->needs(replay);
}

// Blocks until a termination signal or the timeout. The signals object is declared first, so it
// exists before the session starts and outlives it; the session is torn down on both return paths.
int serve(const SimOptions& options) {
    const TerminationSignals signals;
    const Session session(options, options.gpio_dir);
    if (!signals.waitForTermination(options.timeout_s)) {
        std::cerr << "bno055-sim: stopping after " << options.timeout_s << " s (--timeout)\n";
        return kExitTimedOut;
    }
    return 0;
}

// Takes the options by value because --i2c-bus fills in i2c_path below. Locals are destroyed in
// reverse order: the session goes first, then the private /dev and /sys/class, so the faces are
// gone before the directories they sit in.
int run(SimOptions options) {
    const TerminationSignals signals;
    // Both private directories rely on mounts that the host must not see, so the namespace comes
    // before either of them.
    if (options.gpio || options.i2c_bus) {
        enterPrivateMountNamespace();
    }
    std::unique_ptr<PrivateGpioNamespace> gpio_namespace;
    if (options.gpio) {
        gpio_namespace = std::make_unique<PrivateGpioNamespace>();
    }
    std::unique_ptr<PrivateDevDirectory> dev_directory;
    if (options.i2c_bus) {
        dev_directory = std::make_unique<PrivateDevDirectory>();
        // From here on the bus is served like an --i2c path; parsing has made sure that the user
        // did not give both.
        options.i2c_path = PrivateDevDirectory::busPath(*options.i2c_bus);
        // Hiding a real bus from the command would be a surprise: refuse instead.
        if (::access(options.i2c_path.c_str(), F_OK) == 0) {
            throw FaceError(FaceError::Kind::Failed,
                            options.i2c_path + " exists here; give --i2c-bus a number no bus has");
        }
    }
    const Session session(options,
                          options.gpio ? PrivateGpioNamespace::kGpioDirectory : std::string());
    // The result is run's own exit status, while the session stays alive around the command.
    return signals.runCommand(options.command, options.timeout_s);
}

// Joins the words with single spaces, so fail 3 status sent as three arguments or as one quoted
// argument gives the same line.
int control(const std::string& socket, const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + word;
    }
    const std::string reply = sendControlCommand(socket, line);
    std::cout << reply << '\n';
    // Looks at the start of the reply only: "ok" and "ok <data>" give 0, "error: <why>" gives 1,
    // which lets scripts test the status.
    return reply.rfind("ok", 0) == 0 ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "bno055-sim"};
    // Exactly one subcommand must be given; the dispatch at the end relies on it.
    app.require_subcommand(1);
    app.footer(
        std::string("\n") + kControlHelp +
        "\n\nExamples:\n"
        "  bno055-sim serve --i2c /tmp/bno055-i2c\n"
        "  bno055-sim serve --uart /tmp/bno055-tty --control /tmp/bno055.ctl\n"
        "  bno055-sim ctl /tmp/bno055.ctl fail 3 status 0x07 reads\n"
        "  bno055-sim serve --i2c /tmp/bno055-i2c --replay robot.bno055rec --loop\n"
        "  bno055-sim run --gpio --i2c /tmp/bno055-i2c --motion-script tour -- ./my_program\n"
        "  bno055-sim serve --i2c /tmp/bno055-i2c --control /tmp/bno055.ctl --mounting P3\n"
        "  bno055-sim ctl /tmp/bno055.ctl attitude 0 30 0\n"
        "  bno055-sim run --i2c-bus 7 -- i2cdetect -y 7");

    // Shared by serve and run. Only one of them is parsed in a given call, so they cannot
    // overwrite each other's values.
    SimOptions options;
    CLI::App* serve_command =
        app.add_subcommand("serve", "serve the faces until SIGINT or SIGTERM, then remove them");
    addFaceOptions(*serve_command, options);
    addChipOptions(*serve_command, options);
    serve_command
        ->add_option("--gpio-dir", options.gpio_dir,
                     "mount the GPIO tree on the existing directory DIR")
        ->type_name("DIR");

    CLI::App* run_command = app.add_subcommand(
        "run", "serve the faces for the lifetime of CMD and exit with its status");
    addFaceOptions(*run_command, options);
    addChipOptions(*run_command, options);
    run_command->add_flag("--gpio", options.gpio,
                          "give CMD a private mount namespace whose /sys/class/gpio is the "
                          "virtual tree");
    // Excluding --i2c by name works because addFaceOptions() has already registered it on this
    // command. Both options set the same path.
    run_command
        ->add_option("--i2c-bus", options.i2c_bus,
                     "give CMD a private mount namespace whose /dev/i2c-N is the chip's "
                     "i2c-dev file, for programs that name buses by number (i2cdetect -y N, "
                     "smbus2's SMBus(N)); N must be no bus of the host's")
        ->type_name("N")
        ->check(CLI::Range(0u, 0xFFFFFu))
        ->excludes("--i2c");
    // Takes the remaining arguments as a list. The -- keeps CLI11 from reading the command's own
    // options, such as the -y of i2cdetect, as options of run.
    run_command->add_option("command", options.command, "the command and its arguments, after --")
        ->required()
        ->type_name("CMD [ARGS...]");

    std::string socket;
    std::vector<std::string> words;
    CLI::App* ctl_command =
        app.add_subcommand("ctl", "send one control command to a running simulator");
    ctl_command->add_option("socket", socket, "the --control socket")->required();
    ctl_command->add_option("words", words, "the command")->required();

    // The macro returns from main itself after a parse error or a help request, so the code below
    // sees only a valid command line.
    CLI11_PARSE(app, argc, argv);

    try {
        // A subcommand converts to true when it was on the command line. ctl leaves before the
        // face check because it serves nothing itself.
        if (*ctl_command) {
            return control(socket, words);
        }
        // A control socket is not a face: serve with only --control stops here with status 1.
        if (options.i2c_path.empty() && !options.i2c_bus && options.uart_link.empty() &&
            options.gpio_dir.empty() && !options.gpio) {
            std::cerr << "bno055-sim: nothing to serve; give --i2c PATH, --i2c-bus N, --uart "
                         "LINK or a GPIO tree\n";
            return kExitFailure;
        }
        // ctl has returned already and one subcommand is required, so anything that is not serve
        // is run.
        return *serve_command ? serve(options) : run(options);
    } catch (const FaceError& error) {
        std::cerr << "bno055-sim: " << error.what() << '\n';
        // Status 3 is kept apart from 1 so that a caller, such as a test script, can skip when
        // FUSE or mounting is unavailable and fail on other errors.
        return error.kind() == FaceError::Kind::Unavailable ? kExitUnavailable : kExitFailure;
    } catch (const std::exception& error) {
        std::cerr << "bno055-sim: " << error.what() << '\n';
        return kExitFailure;
    }
}
