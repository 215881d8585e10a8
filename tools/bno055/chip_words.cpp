// SPDX-License-Identifier: MIT
#include "chip_words.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "chip_registers.hpp"

namespace bno055tool {

namespace {

// Translates register bytes into words, and words typed by the user into driver values. Constant
// tables hold the vocabulary: modes and placements are searched for a match, while status, error
// and power texts are indexed by the byte itself, so there the order of entries is their meaning.
// A byte without an entry yields a text with its hex value, or an empty string for placements.
// Text that does not parse yields an empty optional, leaving the error message to the caller.
struct ModeWord {
    tarvik::OpMode mode;
    const char* name;   // the datasheet's name, shown
    const char* alias;  // the driver's name, also accepted
};

// Searched by value, so the order matters just for the listing in modeNames(). Names and aliases
// must be upper case, because parseMode() compares them with upper-cased input.
constexpr ModeWord kModes[] = {
    {tarvik::OpMode::Config, "CONFIGMODE", "CONFIG"},
    {tarvik::OpMode::AccOnly, "ACCONLY", "ACCONLY"},
    {tarvik::OpMode::MagOnly, "MAGONLY", "MAGONLY"},
    {tarvik::OpMode::GyroOnly, "GYROONLY", "GYROONLY"},
    {tarvik::OpMode::AccMag, "ACCMAG", "ACCMAG"},
    {tarvik::OpMode::AccGyro, "ACCGYRO", "ACCGYRO"},
    {tarvik::OpMode::MagGyro, "MAGGYRO", "MAGGYRO"},
    {tarvik::OpMode::AMG, "AMG", "AMG"},
    {tarvik::OpMode::IMUPlus, "IMU", "IMUPLUS"},
    {tarvik::OpMode::Compass, "COMPASS", "COMPASS"},
    {tarvik::OpMode::M4G, "M4G", "M4G"},
    {tarvik::OpMode::NDOF_FMC_Off, "NDOF_FMC_OFF", "NDOF_FMC_OFF"},
    {tarvik::OpMode::NDOF, "NDOF", "NDOF"},
};

// Indexed by the SYS_STATUS value: 5 gives "fusion algorithm running". An entry put in the middle
// would shift the meaning of those after it.
constexpr const char* kSystemStatus[] = {
    "idle",
    "system error",
    "initialising peripherals",
    "system initialisation",
    "executing self-test",
    "fusion algorithm running",
    "running without fusion algorithm",
};

// Indexed by the SYS_ERR value, 0 to 10; 0x0B is past the end and reads "unknown (0x0B)".
constexpr const char* kSystemError[] = {
    "no error",
    "peripheral initialisation error",
    "system initialisation error",
    "self-test result failed",
    "register map value out of range",
    "register map address out of range",
    "register map write error",
    "low power mode not available for the selected operating mode",
    "accelerometer power mode not available",
    "fusion algorithm configuration error",
    "sensor configuration error",
};

// Position is the bit number in ST_RESULT, which selfTestParts() relies on.
constexpr const char* kSelfTestSensors[] = {"accelerometer", "magnetometer", "gyroscope",
                                            "microcontroller"};

constexpr int kPlacements = 8;
constexpr std::array<tarvik::AxisMapConfig, kPlacements> kPlacementConfig = {
    tarvik::AxisMapConfig::P0, tarvik::AxisMapConfig::P1, tarvik::AxisMapConfig::P2,
    tarvik::AxisMapConfig::P3, tarvik::AxisMapConfig::P4, tarvik::AxisMapConfig::P5,
    tarvik::AxisMapConfig::P6, tarvik::AxisMapConfig::P7,
};
// Runs parallel to kPlacementConfig: index i in both arrays is placement Pi.
constexpr std::array<tarvik::AxisMapSign, kPlacements> kPlacementSign = {
    tarvik::AxisMapSign::P0, tarvik::AxisMapSign::P1, tarvik::AxisMapSign::P2,
    tarvik::AxisMapSign::P3, tarvik::AxisMapSign::P4, tarvik::AxisMapSign::P5,
    tarvik::AxisMapSign::P6, tarvik::AxisMapSign::P7,
};

std::string upper(std::string text) {
    // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
    // plain char can hold for non-ASCII input.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// N is deduced from the table, so the bounds check follows when entries are added.
template <std::size_t N>
std::string wordOf(const char* const (&words)[N], uint8_t value) {
    return value < N ? words[value] : "unknown (" + hex(value) + ")";
}

}  // namespace

std::string hex(unsigned value, int digits) {
    char text[16];
    // `digits` is a minimum width with zero padding: 13 becomes "0x0D" by default, and a larger
    // value is not cut to two digits.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Compares the whole byte, so reserved upper bits must be masked off first: 0x0C is NDOF, but 0x1C
// gives "reserved (0x1C)".
std::string modeName(uint8_t value) {
    for (const ModeWord& word : kModes) {
        if (static_cast<uint8_t>(word.mode) == value) {
            return word.name;
        }
    }
    return "reserved (" + hex(value) + ")";
}

std::optional<tarvik::OpMode> parseMode(const std::string& text) {
    const std::string name = upper(text);
    for (const ModeWord& word : kModes) {
        if (name == word.name || name == word.alias) {
            return word.mode;
        }
    }
    char* end = nullptr;
    // Base 0 accepts decimal, hex and octal, so "12", "0x0C" and "014" all mean NDOF. The checks
    // below refuse trailing characters ("12x"), empty text, which strtol would turn into 0, and
    // values outside 0..12; an overflowing number is clamped by strtol and so falls outside too.
    const long value = std::strtol(text.c_str(), &end, 0);
    if (!text.empty() && *end == '\0' && value >= 0 &&
        value <= static_cast<long>(tarvik::OpMode::NDOF)) {
        return static_cast<tarvik::OpMode>(value);
    }
    return std::nullopt;
}

std::string modeNames() {
    std::string names;
    for (const ModeWord& word : kModes) {
        names += names.empty() ? "" : ", ";
        names += word.name;
    }
    return names;
}

std::string powerModeName(uint8_t value) {
    constexpr const char* kPower[] = {"normal", "low power", "suspend"};
    return wordOf(kPower, value);
}

std::string systemStatusText(uint8_t value) { return wordOf(kSystemStatus, value); }

std::string systemErrorText(uint8_t value) { return wordOf(kSystemError, value); }

std::vector<SelfTestPart> selfTestParts(uint8_t st_result) {
    std::vector<SelfTestPart> parts;
    for (unsigned bit = 0; bit < 4; ++bit) {
        // For 0x0D (binary 1101) bit 1 is clear, so the magnetometer fails and the other three
        // pass.
        parts.push_back({kSelfTestSensors[bit], ((st_result >> bit) & 1u) != 0});
    }
    return parts;
}

bool selfTestPassed(uint8_t st_result) {
    // The upper four bits are ignored, and all four lower ones must be set: 0xFF passes, 0x0D does
    // not.
    return (st_result & reg::ST_RESULT_ALL_PASSED) == reg::ST_RESULT_ALL_PASSED;
}

// Each flag is tested on its own and other bits are ignored: 0x81 gives mg and Android, with dps,
// degrees and °C left as they are for 0.
Units decodeUnits(uint8_t unit_sel) {
    Units units;
    units.acceleration = (unit_sel & reg::UNIT_SEL_ACC_MG) ? "mg" : "m/s²";
    units.angular_rate = (unit_sel & reg::UNIT_SEL_GYR_RPS) ? "rps" : "dps";
    units.euler = (unit_sel & reg::UNIT_SEL_EUL_RAD) ? "radians" : "degrees";
    units.temperature = (unit_sel & reg::UNIT_SEL_TEMP_F) ? "°F" : "°C";
    units.orientation = (unit_sel & reg::UNIT_SEL_ORI_ANDROID) ? "Android" : "Windows";
    return units;
}

std::string placementName(uint8_t axis_map_config, uint8_t axis_map_sign) {
    for (int i = 0; i < kPlacements; ++i) {
        // Both bytes must match at the same index; a config byte from one placement with a sign
        // byte from another gives no name unless that pair is itself listed.
        if (static_cast<uint8_t>(kPlacementConfig[i]) == axis_map_config &&
            static_cast<uint8_t>(kPlacementSign[i]) == axis_map_sign) {
            return "P" + std::to_string(i);
        }
    }
    return "";
}

std::optional<int> parsePlacement(const std::string& text) {
    const std::string name = upper(text);
    // Exactly two characters: "p3" gives 3, while "P8" and "P10" are refused.
    if (name.size() == 2 && name[0] == 'P' && name[1] >= '0' && name[1] < '0' + kPlacements) {
        return name[1] - '0';
    }
    return std::nullopt;
}

// at() checks the range: an index outside 0..7 throws std::out_of_range, a negative one included,
// since it converts to a huge unsigned value.
tarvik::AxisMapConfig placementConfig(int index) { return kPlacementConfig.at(index); }

tarvik::AxisMapSign placementSign(int index) { return kPlacementSign.at(index); }

}  // namespace bno055tool
