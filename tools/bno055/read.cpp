// SPDX-License-Identifier: MIT
// bno055 read: one full-state reading, labelled with units; --json, or --raw counts.
#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "sample.hpp"

namespace bno055tool {

namespace {

// The output registers ACC_DATA_X_LSB .. TEMP and CALIB_STAT.
constexpr uint8_t OUTPUT_FIRST = reg::ACC_DATA_X_LSB;
// The + 1 counts the last register too. With the datasheet's addresses 0x08 and 0x35 the block is
// 46 bytes long.
constexpr std::size_t OUTPUT_LEN = reg::CALIB_STAT + 1 - OUTPUT_FIRST;

struct ReadOptions {
    bool json = false;
    bool raw = false;
    std::string mode;
};

// Register groups of the raw output in register order; Euler is heading, roll, pitch.
struct RawGroup {
    const char* name;
    uint8_t first;
    std::vector<const char*> components;
};

// Built on the first call and kept until the program ends, so the reference stays valid. The
// number of components sets how many words runRaw decodes from first, so a group must lie wholly
// inside the OUTPUT_LEN block.
const std::vector<RawGroup>& rawGroups() {
    static const std::vector<RawGroup> groups = {
        {"accel", reg::ACC_DATA_X_LSB, {"x", "y", "z"}},
        {"mag", reg::MAG_DATA_X_LSB, {"x", "y", "z"}},
        {"gyro", reg::GYR_DATA_X_LSB, {"x", "y", "z"}},
        {"euler", reg::EUL_HEADING_LSB, {"heading", "roll", "pitch"}},
        {"quat", reg::QUA_DATA_W_LSB, {"w", "x", "y", "z"}},
        {"linear", reg::LIA_DATA_X_LSB, {"x", "y", "z"}},
        {"gravity", reg::GRV_DATA_X_LSB, {"x", "y", "z"}},
    };
    return groups;
}

// first is a register address, not an index, and must be that of a low byte whose high byte is
// also inside the block; nothing here checks it.
int16_t wordAt(const std::array<uint8_t, OUTPUT_LEN>& bytes, uint8_t first) {
    const std::size_t i = first - OUTPUT_FIRST;
    // The low byte comes first. The bytes are joined as int and the cast brings the sign back:
    // 0x9C, 0xFF gives 0xFF9C, which is -100.
    return static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8);
}

// Fetches the whole block with one readRegisters call, then fills the JSON object and the text
// table in the same loop, so both forms carry the same counts.
int runRaw(Chip& chip, bool json) {
    std::array<uint8_t, OUTPUT_LEN> bytes{};
    if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, OUTPUT_FIRST, bytes.data(),
                                 bytes.size())) {
        throw ToolError(kExitFailure, chip.where + ": the output registers could not be read");
    }
    Json out = Json::object();
    std::string table;
    for (const RawGroup& group : rawGroups()) {
        Json counts = Json::object();
        char text[64];
        // Names are padded to nine characters; the literal "temp" and "calib" labels below are
        // padded by hand to the same width to keep the column.
        std::snprintf(text, sizeof text, "%-9s", group.name);
        table += text;
        for (std::size_t i = 0; i < group.components.size(); ++i) {
            // Each component is two registers wide, so component i starts 2 * i after the group's
            // first: the quaternion's z (i = 3) is 6 bytes after w.
            const int16_t count = wordAt(bytes, static_cast<uint8_t>(group.first + 2 * i));
            counts[group.components[i]] = count;
            std::snprintf(text, sizeof text, "%s %7d  ", group.components[i], count);
            table += text;
        }
        table += "counts\n";
        out[group.name] = counts;
    }
    // The temperature is a single signed byte: 0xF6 must print as -10, not 246.
    const auto temp = static_cast<int8_t>(bytes[reg::TEMP - OUTPUT_FIRST]);
    const uint8_t calib_stat = bytes[reg::CALIB_STAT - OUTPUT_FIRST];
    out["temp"] = temp;
    out["calib_stat"] = calib_stat;
    table += "temp     " + std::to_string(temp) + "\ncalib    " + hex(calib_stat) + "\n";
    emit(json ? out.dump(2) + "\n" : table);
    return kExitOk;
}

// The check's verdict for people, below the table.
std::string disturbanceLine(const tarvik::MagneticDisturbance& magnetic) {
    // With no field or no calibration, an undisturbed result says nothing about the surroundings,
    // so it must not be printed as a plain "no".
    const bool judged = magnetic.cause != tarvik::MagneticCause::NoField &&
                        magnetic.cause != tarvik::MagneticCause::NotCalibrated;
    // disturbed is tested first, so a disturbance is reported as "yes" whatever its cause; judged
    // only chooses between the two wordings of the other case.
    const std::string verdict = magnetic.disturbed
                                    ? "yes, " + tarvik::magneticDisturbanceText(magnetic)
                                : judged ? std::string("no")
                                         : std::string("not judged (") + magnetic.reason + ")";
    return "disturbance   " + verdict + "\n";
}

}  // namespace

Command addReadCommand(CLI::App& app, const ConnectionOptions& connection) {
    // The parser fills the options after this function has returned, so they live on the heap and
    // the callback's copy of the pointer keeps them alive. connection is captured by reference and
    // must outlive the command.
    auto options = std::make_shared<ReadOptions>();
    CLI::App* command = app.add_subcommand(
        "read",
        "One full-state reading (every output and the calibration levels) with units, and "
        "whether the magnetic field is disturbed (judged against the Earth's 22-67 µT)");
    command->add_flag("--json", options->json,
                      "print one JSON object in SI units (radians, rad/s, m/s², µT, °C) with "
                      "magnetic_disturbance (true/false)");
    command->add_flag("--raw", options->raw,
                      "print the output registers as signed counts, undecoded");
    addModeOption(*command, options->mode, "mode to start a chip in CONFIGMODE in");
    command->footer(examples({"bno055 read", "bno055 --sim read --json", "bno055 read --raw"}));
    return {command, [options, &connection] {
                Chip chip = connect(connection);
                // Comes before the --raw branch, so raw counts are also read from a running chip.
                ensureRunning(chip, options->mode);
                // Raw output returns here, before any decoding, so it has no magnetic verdict;
                // --json still chooses its form.
                if (options->raw) {
                    return runRaw(chip, options->json);
                }
                Sample sample;
                if (!readSample(*chip.imu, allFields(), sample)) {
                    throw ToolError(kExitFailure, chip.where + ": the reading failed");
                }
                // One reading: judged alone, against the Earth's range (nothing is learned).
                tarvik::MagneticDisturbanceCheck check(
                    {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)});
                // The check gets time zero because a single reading has no earlier one to be timed
                // against.
                const tarvik::MagneticDisturbance magnetic =
                    checkMagneticField(check, allFields(), sample, std::chrono::nanoseconds(0));
                if (options->json) {
                    Json out = nestedJson(allFields(), sample);
                    // JSON carries only the yes or no; the cause, and the reason for not judging,
                    // appear only in the text form.
                    out["magnetic_disturbance"] = magnetic.disturbed;
                    emit(out.dump(2) + "\n");
                } else {
                    emit(sampleTable(allFields(), sample) + disturbanceLine(magnetic));
                }
                return kExitOk;
            }};
}

}  // namespace bno055tool
