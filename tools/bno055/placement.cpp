// bno055 placement [P0..P7]: show or set the axis placement (AXIS_MAP_CONFIG and SIGN).
#include <array>
#include <memory>

#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

constexpr uint8_t AXIS_MAP_CONFIG_REG = 0x41;

struct PlacementOptions {
    std::string placement;
    bool json = false;
};

}  // namespace

Command addPlacementCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<PlacementOptions>();
    CLI::App* command = app.add_subcommand(
        "placement",
        "Show the axis placement, or set one of the datasheet's P0..P7 (P1 is the "
        "power-on default); the chip returns to its mode after");
    command->add_option("placement", options->placement, "P0 .. P7")
        ->type_name("P0..P7")
        ->check([](const std::string& text) {
            return parsePlacement(text) ? std::string() : "not a placement: " + text + " (P0..P7)";
        });
    command->add_flag("--json", options->json,
                      "print {\"placement\", \"axis_map_config\", \"axis_map_sign\"}");
    command->footer(examples({"bno055 placement", "bno055 --sim placement P2"}));
    return {command, [options, &connection] {
                Chip chip = connect(connection);
                if (!options->placement.empty()) {
                    const int index = *parsePlacement(options->placement);
                    chip.imu->setAxisRemap(placementConfig(index));
                    chip.imu->setAxisSign(placementSign(index));
                }
                std::array<uint8_t, 2> bytes{};
                if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, AXIS_MAP_CONFIG_REG,
                                             bytes.data(), bytes.size())) {
                    throw ToolError(kExitFailure,
                                    chip.where + ": the axis placement could not be read");
                }
                const std::string name = placementName(bytes[0], bytes[1]);
                Json out = {{"placement", name.empty() ? Json(nullptr) : Json(name)},
                            {"axis_map_config", bytes[0]},
                            {"axis_map_sign", bytes[1]}};
                emit(options->json
                         ? out.dump(2) + "\n"
                         : (name.empty() ? "custom" : name) + " (AXIS_MAP_CONFIG " + hex(bytes[0]) +
                               ", AXIS_MAP_SIGN " + hex(bytes[1]) + ")\n");
                return kExitOk;
            }};
}

}  // namespace bno055tool
