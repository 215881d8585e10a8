// SPDX-License-Identifier: MIT
#include "offsets_text.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "chip_registers.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

// Turns the 22-byte calibration block into readable units and handles the file that stores it.
// offsetsFromBlock() decodes the bytes, then offsetsTable() and offsetsJson() scale the fields
// with the UNIT_SEL byte that readUnitSelection() fetches, since accelerometer and gyroscope
// offsets depend on the selected units. readCalibrationFile() judges a file by its size alone;
// profileWarnings() looks at the decoded values and reports instead of throwing.
// defaultCalibrationPath() only builds a path, and makeParentDirectories() creates the directories
// above one.
constexpr double STANDARD_GRAVITY = 9.80665;
constexpr double ACC_LSB_PER_MS2 = 100.0;  // in m/s² units: 1 m/s² = 100 LSB
constexpr double MAG_LSB_PER_UT = 16.0;
constexpr double GYR_LSB_PER_DPS = 16.0;
constexpr double GYR_LSB_PER_RPS = 900.0;
constexpr double PI = 3.14159265358979323846;

// In mg units one LSB is one mg and the raw value is returned as it is. Otherwise raw 100 is 1
// m/s², which gives 1 / 9.80665 * 1000, about 101.972 mg.
double accelMg(int16_t raw, uint8_t unit_sel) {
    return (unit_sel & reg::UNIT_SEL_ACC_MG) ? raw
                                             : raw / ACC_LSB_PER_MS2 / STANDARD_GRAVITY * 1000.0;
}

// In rad/s units raw 900 is 1 rad/s, about 57.296 dps; in dps units raw 16 is 1 dps.
double gyroDps(int16_t raw, uint8_t unit_sel) {
    return (unit_sel & reg::UNIT_SEL_GYR_RPS) ? raw / GYR_LSB_PER_RPS * 180.0 / PI
                                              : raw / GYR_LSB_PER_DPS;
}

double magUt(int16_t raw) { return raw / MAG_LSB_PER_UT; }

// Keeps three decimals, the same precision as the text table: 101.97162 becomes 101.972.
double rounded(double value) { return std::round(value * 1000.0) / 1000.0; }

Json xyz(double x, double y, double z) {
    return Json{{"x", rounded(x)}, {"y", rounded(y)}, {"z", rounded(z)}};
}

}  // namespace

tarvik::Offsets offsetsFromBlock(const tarvik::OffsetBlock& block) {
    int16_t fields[11];
    for (int k = 0; k < 11; ++k) {
        // Each field is stored low byte first. The bytes 0x9C 0xFF combine to 0xFF9C, and the cast
        // to 16 signed bits makes that -100.
        fields[k] = static_cast<int16_t>(block[2 * k] | block[2 * k + 1] << 8);
    }
    tarvik::Offsets offsets;
    // The order of the fields is the block's layout: accelerometer, magnetometer and gyroscope
    // offsets, then the two radii. Swapping two lines would mislabel values without an error.
    offsets.accel_offset_x = fields[0];
    offsets.accel_offset_y = fields[1];
    offsets.accel_offset_z = fields[2];
    offsets.mag_offset_x = fields[3];
    offsets.mag_offset_y = fields[4];
    offsets.mag_offset_z = fields[5];
    offsets.gyro_offset_x = fields[6];
    offsets.gyro_offset_y = fields[7];
    offsets.gyro_offset_z = fields[8];
    offsets.accel_radius = fields[9];
    offsets.mag_radius = fields[10];
    return offsets;
}

std::string offsetsTable(const tarvik::Offsets& o, uint8_t unit_sel) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "accelerometer offset  x %9.3f  y %9.3f  z %9.3f  mg\n"
                  "magnetometer offset   x %9.3f  y %9.3f  z %9.3f  µT\n"
                  "gyroscope offset      x %9.3f  y %9.3f  z %9.3f  dps\n"
                  "accelerometer radius  %d LSB\n"
                  "magnetometer radius   %d LSB\n",
                  accelMg(o.accel_offset_x, unit_sel), accelMg(o.accel_offset_y, unit_sel),
                  accelMg(o.accel_offset_z, unit_sel), magUt(o.mag_offset_x), magUt(o.mag_offset_y),
                  magUt(o.mag_offset_z), gyroDps(o.gyro_offset_x, unit_sel),
                  gyroDps(o.gyro_offset_y, unit_sel), gyroDps(o.gyro_offset_z, unit_sel),
                  o.accel_radius, o.mag_radius);
    return text;
}

// Beside the converted and rounded offsets, the raw integers are kept under "raw", so a reader can
// get the exact stored values back. The radii have no conversion and appear in LSB in both places.
Json offsetsJson(const tarvik::Offsets& o, uint8_t unit_sel) {
    return Json{
        {"accel_offset_mg",
         xyz(accelMg(o.accel_offset_x, unit_sel), accelMg(o.accel_offset_y, unit_sel),
             accelMg(o.accel_offset_z, unit_sel))},
        {"mag_offset_ut", xyz(magUt(o.mag_offset_x), magUt(o.mag_offset_y), magUt(o.mag_offset_z))},
        {"gyro_offset_dps",
         xyz(gyroDps(o.gyro_offset_x, unit_sel), gyroDps(o.gyro_offset_y, unit_sel),
             gyroDps(o.gyro_offset_z, unit_sel))},
        {"accel_radius", o.accel_radius},
        {"mag_radius", o.mag_radius},
        {"raw",
         {{"accel_offset_x", o.accel_offset_x},
          {"accel_offset_y", o.accel_offset_y},
          {"accel_offset_z", o.accel_offset_z},
          {"mag_offset_x", o.mag_offset_x},
          {"mag_offset_y", o.mag_offset_y},
          {"mag_offset_z", o.mag_offset_z},
          {"gyro_offset_x", o.gyro_offset_x},
          {"gyro_offset_y", o.gyro_offset_y},
          {"gyro_offset_z", o.gyro_offset_z},
          {"accel_radius", o.accel_radius},
          {"mag_radius", o.mag_radius}}},
    };
}

uint8_t readUnitSelection(Chip& chip) {
    uint8_t unit_sel = 0;
    if (!chip.imu->readRegisters(tarvik::RegisterPage::Page0, reg::UNIT_SEL, &unit_sel, 1)) {
        throw ToolError(kExitFailure, chip.where + ": UNIT_SEL could not be read");
    }
    return unit_sel;
}

std::string defaultCalibrationPath() {
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored, as is an empty HOME, and the next source is tried.
    // The passwd entry comes last, for processes started without either variable. HOME=/home/user
    // gives /home/user/.config/tarvik/bno055-calibration.bin.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.config";
    } else if (const passwd* user = ::getpwuid(::getuid())) {
        base = std::string(user->pw_dir) + "/.config";
    } else {
        throw ToolError(kExitFile, "no home directory for the calibration file: give --save PATH");
    }
    return base + "/tarvik/bno055-calibration.bin";
}

void makeParentDirectories(const std::string& path) {
    // The search starts at index 1 to skip a leading slash, and the part after the last slash is
    // not created because it is the file name. For /a/b/c.bin this makes /a, then /a/b; parents
    // must come first.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        // A directory that already exists is the normal case and not an error.
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            throw ToolError(kExitFile, directory + ": cannot create: " + std::strerror(errno));
        }
    }
}

tarvik::OffsetBlock readCalibrationFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ToolError(kExitFile, path + ": cannot open: " + std::strerror(errno));
    }
    // One byte more than a profile is read: any other size than exactly 22 bytes is not a
    // calibration file, and the chip is left untouched.
    std::array<char, std::tuple_size<tarvik::OffsetBlock>::value + 1> bytes{};
    // Asking for 23 bytes makes a valid 22-byte file hit the end and set the stream's fail bit.
    // The check below therefore uses bad() and the byte count rather than the stream's overall
    // state.
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto size = static_cast<std::size_t>(file.gcount());
    tarvik::OffsetBlock block{};
    if (file.bad() || size != block.size()) {
        // A count of 23 only shows that the file is longer than a profile, hence "more than 22" in
        // place of a number.
        throw ToolError(kExitFile, path + ": not a calibration file (" +
                                       (size > block.size() ? std::string("more than 22")
                                                            : std::to_string(size)) +
                                       " bytes; a calibration file holds exactly 22)");
    }
    std::copy_n(bytes.begin(), block.size(), block.begin());
    return block;
}

std::vector<std::string> profileWarnings(const tarvik::Offsets& o) {
    // Datasheet 3.10 ranges (in the driver's units); users found a magnetometer offset of
    // 6401 gives "fusion algorithm configuration error", and a profile restored with a
    // magnetometer radius of 0 puts the chip in its error state.
    constexpr int MAG_OFFSET_LIMIT = 6400;
    // This is the full range in dps units: 2000 dps * 16 LSB per dps = 32000.
    constexpr int GYRO_OFFSET_LIMIT = 32000;  // at 2000 dps
    constexpr int ACCEL_RADIUS_LIMIT = 1000;
    constexpr int MAG_RADIUS_LIMIT = 960;
    std::vector<std::string> warnings;
    // Gives at most one warning per group, for the first value past the limit. The limit itself is
    // accepted: 6400 passes and 6401 warns. The values widen to int before std::abs, so -32768
    // does not overflow.
    const auto beyond = [&](const char* what, std::initializer_list<int16_t> values, int limit) {
        for (const int16_t value : values) {
            if (std::abs(value) > limit) {
                warnings.push_back(std::string(what) + " " + std::to_string(value) +
                                   " LSB is beyond +-" + std::to_string(limit) + " LSB");
                return;
            }
        }
    };
    beyond("magnetometer offset", {o.mag_offset_x, o.mag_offset_y, o.mag_offset_z},
           MAG_OFFSET_LIMIT);
    beyond("gyroscope offset", {o.gyro_offset_x, o.gyro_offset_y, o.gyro_offset_z},
           GYRO_OFFSET_LIMIT);
    beyond("accelerometer radius", {o.accel_radius}, ACCEL_RADIUS_LIMIT);
    beyond("magnetometer radius", {o.mag_radius}, MAG_RADIUS_LIMIT);
    // Zero lies within the range test above, so it needs a test of its own.
    if (o.mag_radius == 0) {
        warnings.emplace_back(
            "magnetometer radius 0: a profile restored with it puts the chip in its error "
            "state (recalibrate the magnetometer and save again)");
    }
    return warnings;
}

}  // namespace bno055tool
