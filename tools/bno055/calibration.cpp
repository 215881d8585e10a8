// SPDX-License-Identifier: MIT
// bno055 calibration show | save PATH | load PATH: the offset block in units, and the
// 22-byte calibration file.
#include <cstdio>
#include <memory>

#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "offsets_text.hpp"

namespace bno055tool {

namespace {

// Builds the `calibration` command with its three leaves and runs the one that was chosen. The
// parser writes into one shared options struct, and the returned closure reads it later, using the
// stored subcommand pointers to tell which leaf was parsed. Showing and saving connect straight
// away, while loading checks the file first, then connects, writes the offsets and starts the
// chip. Failures found here leave as ToolError with an exit status, so a handler that returns
// gives kExitOk.
struct CalibrationOptions {
    bool json = false;
    std::string save_path;
    std::string load_path;
    std::string mode;
    CLI::App* show = nullptr;
    CLI::App* save = nullptr;
    CLI::App* load = nullptr;
};

// Reads offsets, unit byte and levels before printing, so a failed read leaves no partial output.
// getCalibrationStatus reports a failed read by throwing tarvik::IMUError, which passes on to the
// caller.
int show(Chip& chip, bool json) {
    tarvik::Offsets offsets;
    if (!chip.imu->getSensorOffsets(offsets)) {
        throw ToolError(kExitFailure, chip.where + ": the offset block could not be read");
    }
    const uint8_t unit_sel = readUnitSelection(chip);
    const tarvik::CalibrationStatus levels = chip.imu->getCalibrationStatus();
    if (json) {
        Json out = offsetsJson(offsets, unit_sel);
        // Json keeps insertion order, so the levels print after the keys offsetsJson has already
        // set.
        out["calibration"] = {{"sys", levels.sys},
                              {"gyro", levels.gyro},
                              {"accel", levels.accel},
                              {"mag", levels.mag}};
        emitJson(out);
    } else {
        // The levels are uint8_t: without std::to_string they would be appended as raw characters,
        // not digits.
        emit(offsetsTable(offsets, unit_sel) + "levels                system " +
             std::to_string(levels.sys) + ", gyroscope " + std::to_string(levels.gyro) +
             ", accelerometer " + std::to_string(levels.accel) + ", magnetometer " +
             std::to_string(levels.mag) + " (0..3)\n");
    }
    return kExitOk;
}

int save(Chip& chip, const std::string& path) {
    if (!chip.imu->saveCalibrationFile(path)) {
        throw ToolError(kExitFile, path +
                                       ": the calibration could not be saved (run with -v "
                                       "for the cause)");
    }
    emit("saved the 22-byte calibration to " + path + "\n");
    return kExitOk;
}

// Reads and checks the file before the chip is reached: a file that is not a profile leaves
// the chip untouched.
tarvik::OffsetBlock checkedProfile(const std::string& path) {
    const tarvik::OffsetBlock block = readCalibrationFile(path);
    // Warnings do not stop the load. They go to stderr, so stdout carries just the result.
    for (const std::string& warning : profileWarnings(offsetsFromBlock(block))) {
        std::fprintf(stderr, "bno055: warning: %s: %s\n", path.c_str(), warning.c_str());
    }
    return block;
}

// The chip takes offsets only in CONFIGMODE (a chip just powered on is there); then it is
// started in `mode` without a reset, so the profile is in use at once and stays.
int load(Chip& chip, const std::string& path, tarvik::OpMode mode) {
    if (!chip.imu->loadCalibrationFile(path)) {
        throw ToolError(kExitFile, path + ": the calibration could not be loaded");
    }
    // Has to follow the offset write, since a chip in a running mode does not take offsets. The
    // message below names the mode by its datasheet name, so `--mode imuplus` is reported as IMU.
    takeOver(chip, mode);
    emit("loaded the calibration from " + path + " into the chip; it runs in " +
         modeName(static_cast<uint8_t>(mode)) + "\n");
    return kExitOk;
}

}  // namespace

Command addCalibrationCommand(CLI::App& app, const ConnectionOptions& connection) {
    // Shared, because the parser keeps references to these fields and the closure reads them after
    // this function has returned. `connection` is captured by reference instead, so it must
    // outlive the command.
    auto options = std::make_shared<CalibrationOptions>();
    CLI::App* command = app.add_subcommand(
        "calibration", "Show the calibration offsets, or save / load the 22-byte calibration file");
    command->require_subcommand(1);
    // Lets options a leaf does not know, such as --sim, climb to the parent parser. New
    // subcommands copy this setting when they are created, so it must come before the leaves are
    // added.
    command->fallthrough();
    options->show = command->add_subcommand(
        "show",
        "The offsets in units (accelerometer mg, magnetometer µT, gyroscope dps), the "
        "radii and the levels; the chip is in CONFIGMODE for about 50 ms");
    options->show->add_flag("--json", options->json, "print one JSON object");
    options->show->footer(
        examples({"bno055 calibration show", "bno055 --sim calibration show --json"}));
    options->save = command->add_subcommand("save", "Save the chip's offset block to a file");
    options->save->add_option("path", options->save_path, "the file to write (22 bytes)")
        ->required()
        ->type_name("PATH");
    options->save->footer(examples({"bno055 calibration save imu.cal"}));
    options->load =
        command->add_subcommand("load",
                                "Write a calibration file's offsets to the chip and start it in "
                                "--mode without a reset, so the profile stays in use");
    options->load->add_option("path", options->load_path, "the file to read (22 bytes)")
        ->required()
        ->type_name("PATH");
    addModeOption(*options->load, options->mode, "mode the chip runs in afterwards");
    options->load->footer(examples(
        {"bno055 calibration load imu.cal", "bno055 calibration load imu.cal --mode IMU"}));
    command->footer(examples({"bno055 calibration show --json", "bno055 calibration save ~/imu.cal",
                              "bno055 calibration load ~/imu.cal"}));
    return {command, [options, &connection] {
                if (options->load->parsed()) {
                    // Called for its checks and warnings; the returned block is not used, as
                    // load() hands the driver the path.
                    checkedProfile(options->load_path);
                    Chip chip = connect(connection);
                    return load(chip, options->load_path, modeFromOption(options->mode));
                }
                Chip chip = connect(connection);
                if (options->save->parsed()) {
                    return save(chip, options->save_path);
                }
                // Exactly one leaf is required by the parser, so neither load nor save means show.
                return show(chip, options->json);
            }};
}

}  // namespace bno055tool
