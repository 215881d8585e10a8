// SPDX-License-Identifier: MIT
// bno055 placement [P0..P7]: show or set the axis placement (AXIS_MAP_CONFIG and SIGN);
// --detect finds it from two poses of the robot (placement_detect.cpp).
#include <array>
#include <memory>

#include "axis_map.hpp"
#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "placement_detect.hpp"

namespace bno055tool {

namespace {

// Filled by CLI11 while it parses the command line and read by the command's handler afterwards.
struct PlacementOptions {
    std::string placement;
    bool json = false;
    bool detect = false;
    DetectOptions detection;
};

}  // namespace

Command addPlacementCommand(CLI::App& app, const ConnectionOptions& connection) {
    // Shared ownership keeps the values alive after this function returns: CLI11 holds pointers
    // into them, and the handler holds a copy of the pointer.
    auto options = std::make_shared<PlacementOptions>();
    CLI::App* command = app.add_subcommand(
        "placement",
        "Show the axis placement, or set one of the datasheet's P0..P7 (P1 is the power-on "
        "default) or an explicit map: each output axis as the chip axis it is, with its sign, "
        "e.g. x=x,y=z,z=-y for a chip standing on its edge (left-handed maps are refused); "
        "the chip returns to its mode after. --detect finds the placement of a chip in a "
        "robot from two still poses that it asks for");
    auto* placement =
        command->add_option("placement", options->placement, "P0 .. P7, or x=..,y=..,z=..")
            ->type_name("P0..P7|x=X,y=Y,z=Z")
            ->check([](const std::string& text) {
                // A CLI11 check returns an empty string to accept the text and a message to refuse
                // it. P names are tried first, then an explicit map, the same order the handler
                // uses.
                if (parsePlacement(text)) {
                    return std::string();
                }
                // parseAxisMap has two ways to refuse a text, an empty result or a ToolError. Both
                // become the check's message here, so a bad map is reported as a parse error of
                // the option before any chip is opened.
                try {
                    return parseAxisMap(text)
                               ? std::string()
                               : "not a placement: " + text + " (P0..P7 or x=..,y=..,z=..)";
                } catch (const ToolError& error) {
                    return std::string(error.what());
                }
            });
    auto* detect = command->add_flag(
        "--detect", options->detect,
        "find the placement of the chip in a robot: asks for the robot level, then with its "
        "front raised, reads about a second of gravity in each (the robot must keep still), "
        "and prints the placement that makes x point right, y to the front and z up");
    // CLI11 makes the exclusion mutual, so the handler's detect branch need not look at the
    // placement text.
    detect->excludes(placement);
    command->add_flag("--apply", options->detection.apply, "--detect: also set the placement")
        ->needs(detect);
    // At the 20 ms sample period of the detection, 0.1 s gives at most 5 readings in a pose and 10
    // s at most 500.
    command
        ->add_option("--average", options->detection.average_s,
                     "--detect: seconds of readings averaged in each pose (default 1)")
        ->type_name("S")
        ->check(CLI::Range(0.1, 10.0))
        ->needs(detect);
    command->add_flag(
        "--json", options->json,
        "print {\"placement\", \"axes\", \"axis_map_config\", \"axis_map_sign\"} "
        "(--detect adds \"right\", \"front\", \"up\", \"tilt_degrees\", \"applied\")");
    command->footer(
        examples({"bno055 placement", "bno055 --sim placement P2",
                  "bno055 --sim placement x=x,y=z,z=-y", "bno055 placement --detect --apply"}));
    // The connection options are captured by reference, so they must outlive the command; they are
    // read when the handler runs, not when it is built.
    return {command, [options, &connection] {
                if (options->detect) {
                    // --json is one flag for both ways of running, so it is copied into the
                    // detection's own options here. This branch returns before connect() because
                    // runPlacementDetect opens the chip itself.
                    DetectOptions detection = options->detection;
                    detection.json = options->json;
                    return runPlacementDetect(connection, detection);
                }
                Chip chip = connect(connection);
                if (!options->placement.empty()) {
                    AxisBytes wanted;
                    // The check above has already passed the text, so whatever is not a P name
                    // must parse as a map; the dereference below relies on that.
                    if (const auto index = parsePlacement(options->placement)) {
                        wanted = {static_cast<uint8_t>(placementConfig(*index)),
                                  static_cast<uint8_t>(placementSign(*index))};
                    } else {
                        wanted = *parseAxisMap(options->placement);
                    }
                    chip.imu->setAxisRemap(static_cast<tarvik::AxisMapConfig>(wanted.config));
                    chip.imu->setAxisSign(static_cast<tarvik::AxisMapSign>(wanted.sign));
                }
                // Showing and setting share this path: what gets printed is read back from the
                // chip, not taken from `wanted`. One two-byte read starting at AXIS_MAP_CONFIG
                // fetches the map first and the sign second.
                std::array<uint8_t, 2> bytes{};
                if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::AXIS_MAP_CONFIG,
                                             bytes.data(), bytes.size())) {
                    throw ToolError(kExitFailure,
                                    chip.where + ": the axis placement could not be read");
                }
                const std::string name = placementName(bytes[0], bytes[1]);
                const std::string axes = axisMapText({bytes[0], bytes[1]});
                // A map that matches no P name has a null placement in the JSON and reads "custom"
                // in the text. The two register bytes are given in both forms, as plain numbers in
                // the JSON and through hex() in the text.
                Json out = {{"placement", name.empty() ? Json(nullptr) : Json(name)},
                            {"axes", axes.empty() ? Json(nullptr) : Json(axes)},
                            {"axis_map_config", bytes[0]},
                            {"axis_map_sign", bytes[1]}};
                emit(options->json
                         ? out.dump(2) + "\n"
                         : (name.empty() ? "custom" : name) + " (" + axes + "; AXIS_MAP_CONFIG " +
                               hex(bytes[0]) + ", AXIS_MAP_SIGN " + hex(bytes[1]) + ")\n");
                return kExitOk;
            }};
}

}  // namespace bno055tool
