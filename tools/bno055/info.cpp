// SPDX-License-Identifier: MIT
// bno055 info: what the chip is, what state it is in, and how far its calibration is.
#include <array>
#include <memory>

#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

// UNIT_SEL .. AXIS_MAP_SIGN, read as one block; each register's place in it.
constexpr uint8_t CONFIG_BLOCK_FIRST = reg::UNIT_SEL;
// The + 1 counts the last register too. With the datasheet addresses 0x3B and 0x42 the block is
// 0x42 + 1 - 0x3B = 8 bytes.
constexpr std::size_t CONFIG_BLOCK_LEN = reg::AXIS_MAP_SIGN + 1 - CONFIG_BLOCK_FIRST;
// Each place is the register's address minus that of the block's first register. A register added
// here must lie inside the block, or its index runs past the array that describe() fills.
constexpr std::size_t kUnitSel = reg::UNIT_SEL - CONFIG_BLOCK_FIRST;
constexpr std::size_t kOprMode = reg::OPR_MODE - CONFIG_BLOCK_FIRST;
constexpr std::size_t kPwrMode = reg::PWR_MODE - CONFIG_BLOCK_FIRST;
constexpr std::size_t kSysTrigger = reg::SYS_TRIGGER - CONFIG_BLOCK_FIRST;
constexpr std::size_t kAxisMapConfig = reg::AXIS_MAP_CONFIG - CONFIG_BLOCK_FIRST;
constexpr std::size_t kAxisMapSign = reg::AXIS_MAP_SIGN - CONFIG_BLOCK_FIRST;

struct InfoOptions {
    bool json = false;
};

// Collects the whole report as one JSON object, which is also the only input of text(). The keys
// are therefore shared by both output forms: renaming one here means changing text() as well.
Json describe(Chip& chip) {
    const auto revision = chip.imu->getChipRevisionNoexcept();
    const auto system = chip.imu->getSystemStatusNoexcept();
    std::array<uint8_t, CONFIG_BLOCK_LEN> config{};
    // The tests run left to right, so the block read is skipped once the revision or the system
    // status is missing. Nothing below may dereference those two results before this check has
    // passed.
    if (!revision || !system ||
        !chip.imu->readRegisters(tarvik::RegisterPage::Page0, CONFIG_BLOCK_FIRST, config.data(),
                                 config.size())) {
        throw ToolError(kExitFailure, chip.where + ": the chip stopped answering");
    }
    const tarvik::CalibrationStatus calibration = chip.imu->getCalibrationStatus();

    // Only the mode bits are kept, since other bits of the register would otherwise end up in the
    // reported number and in the name lookup. The power mode and unit values below are reported as
    // read.
    const uint8_t mode = config[kOprMode] & reg::OPR_MODE_MASK;
    const Units units = decodeUnits(config[kUnitSel]);
    // The raw result byte comes first, then one true or false per part under the part's own name.
    // text() looks up four fixed names, so selfTestParts() has to deliver exactly those spellings.
    Json self_test = {{"value", system->self_test}};
    for (const SelfTestPart& part : selfTestParts(system->self_test)) {
        self_test[part.sensor] = part.passed;
    }
    // An empty name means the two axis bytes match no named placement. It becomes null in the JSON
    // and "custom" in the text, and the bytes are shown in both cases.
    const std::string placement = placementName(config[kAxisMapConfig], config[kAxisMapSign]);
    // Ids and register values stay plain numbers here, and text() turns them into hex. The main
    // clock bit is inverted on the way: a status bit of 0 gives main_clock_ready true, a set bit
    // means the clock is still being configured.
    return Json{
        {"device", chip.where},
        {"chip_id", revision->chip_id},
        {"accel_id", revision->accel_id},
        {"mag_id", revision->mag_id},
        {"gyro_id", revision->gyro_id},
        {"software_revision", revision->software},
        {"bootloader_revision", revision->bootloader},
        {"mode", {{"value", mode}, {"name", modeName(mode)}}},
        {"power_mode", {{"value", config[kPwrMode]}, {"name", powerModeName(config[kPwrMode])}}},
        {"placement",
         {{"name", placement.empty() ? Json(nullptr) : Json(placement)},
          {"axis_map_config", config[kAxisMapConfig]},
          {"axis_map_sign", config[kAxisMapSign]}}},
        {"units",
         {{"value", config[kUnitSel]},
          {"acceleration", units.acceleration},
          {"angular_rate", units.angular_rate},
          {"euler", units.euler},
          {"temperature", units.temperature},
          {"orientation", units.orientation}}},
        {"clock",
         {{"source", (config[kSysTrigger] & reg::SYS_TRIGGER_CLK_SEL) ? "external crystal"
                                                                      : "internal oscillator"},
          {"main_clock_ready", (system->clock_status & reg::SYS_CLK_STATUS_ST_MAIN_CLK) == 0}}},
        {"system_status", {{"value", system->status}, {"text", systemStatusText(system->status)}}},
        {"system_error", {{"value", system->error}, {"text", systemErrorText(system->error)}}},
        {"self_test", self_test},
        {"calibration",
         {{"sys", calibration.sys},
          {"gyro", calibration.gyro},
          {"accel", calibration.accel},
          {"mag", calibration.mag}}},
    };
}

// Works from the object alone and does not touch the chip. Reading a const Json with a key that
// does not exist is undefined, so every key used here must have been set by describe().
std::string text(const Json& info) {
    auto byte = [](const Json& value) { return hex(value.get<unsigned>()); };
    std::string self_test;
    for (const char* sensor : {"accelerometer", "magnetometer", "gyroscope", "microcontroller"}) {
        // The string is empty only before the first sensor, so the separator goes between entries
        // and not in front of the list.
        self_test += self_test.empty() ? "" : ", ";
        self_test += std::string(sensor) +
                     (info["self_test"][sensor].get<bool>() ? " passed" : " self-test failed");
    }
    const Json& placement = info["placement"];
    const Json& units = info["units"];
    const Json& calibration = info["calibration"];
    std::string out;
    // The label is padded to 14 characters so that the values line up. Only the label passes
    // through the fixed buffer; the value is appended as a string, so a long one such as the units
    // line is not cut.
    auto line = [&out](const char* label, const std::string& value) {
        char head[24];
        std::snprintf(head, sizeof head, "%-14s", label);
        out += head + value + "\n";
    };
    line("device", info["device"].get<std::string>());
    line("chip", "BNO055 (CHIP_ID " + byte(info["chip_id"]) + ")");
    line("sensor ids", "accelerometer " + byte(info["accel_id"]) + ", magnetometer " +
                           byte(info["mag_id"]) + ", gyroscope " + byte(info["gyro_id"]));
    // The software revision spans two bytes and is asked for with four digits, while the
    // bootloader revision is a single byte.
    line("revisions", "software " + hex(info["software_revision"].get<unsigned>(), 4) +
                          ", bootloader " + byte(info["bootloader_revision"]));
    line("mode", info["mode"]["name"].get<std::string>() + " (OPR_MODE " +
                     byte(info["mode"]["value"]) + ")");
    line("power", info["power_mode"]["name"].get<std::string>() + " (PWR_MODE " +
                      byte(info["power_mode"]["value"]) + ")");
    line("placement", (placement["name"].is_null() ? std::string("custom")
                                                   : placement["name"].get<std::string>()) +
                          " (AXIS_MAP_CONFIG " + byte(placement["axis_map_config"]) +
                          ", AXIS_MAP_SIGN " + byte(placement["axis_map_sign"]) + ")");
    line("units", "acceleration " + units["acceleration"].get<std::string>() + ", angular rate " +
                      units["angular_rate"].get<std::string>() + ", Euler angles " +
                      units["euler"].get<std::string>() + ", temperature " +
                      units["temperature"].get<std::string>() + ", " +
                      units["orientation"].get<std::string>() + " orientation (UNIT_SEL " +
                      byte(units["value"]) + ")");
    line("clock", info["clock"]["source"].get<std::string>() +
                      (info["clock"]["main_clock_ready"].get<bool>() ? ", main clock ready"
                                                                     : ", main clock configuring"));
    line("system", info["system_status"]["text"].get<std::string>() + " (SYS_STATUS " +
                       byte(info["system_status"]["value"]) + ")");
    line("error", info["system_error"]["text"].get<std::string>() + " (SYS_ERR " +
                      byte(info["system_error"]["value"]) + ")");
    line("self-test", self_test + " (ST_RESULT " + byte(info["self_test"]["value"]) + ")");
    // dump() writes each level as decimal digits. Appending the numbers to the string directly
    // would add them as character codes.
    line("calibration", "system " + calibration["sys"].dump() + ", gyroscope " +
                            calibration["gyro"].dump() + ", accelerometer " +
                            calibration["accel"].dump() + ", magnetometer " +
                            calibration["mag"].dump() + " (0..3)");
    return out;
}

}  // namespace

Command addInfoCommand(CLI::App& app, const ConnectionOptions& connection) {
    // The flag's storage must outlive this function, because the command line is parsed later. The
    // run function holds a share of it for that reason.
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand(
        "info",
        "Chip and sensor ids, revisions, mode, placement, units, clock, system status, "
        "error, self-test result and calibration levels, in words");
    command->add_flag("--json", options->json, "print one JSON object");
    command->footer(examples({"bno055 info", "bno055 --sim info --json"}));
    // The connection is captured by reference, so it is read with the values present when the
    // command runs, after parsing. The caller has to keep it alive until then.
    return {command, [options, &connection] {
                Chip chip = connect(connection);
                const Json info = describe(chip);
                // dump(2) ends without a newline, so one is added; text() already ends each line
                // with its own.
                emit(options->json ? info.dump(2) + "\n" : text(info));
                return kExitOk;
            }};
}

}  // namespace bno055tool
