// SPDX-License-Identifier: MIT
#include "chip_config.hpp"

#include <cstdio>

namespace soak {

namespace {

// The chip's page-0 configuration registers, named here rather than taken from the
// driver: a soak that shared the driver's register map would share its mistakes too.
constexpr uint8_t kPage0 = 0;
constexpr uint8_t kUnitSelect = 0x3B;
constexpr uint8_t kOperatingMode = 0x3D;
constexpr uint8_t kPowerMode = 0x3E;
constexpr uint8_t kSystemTrigger = 0x3F;
// Masks bit 7 out of the system trigger register, so its other bits never count as a configuration
// difference.
constexpr uint8_t kClockSelectBit = 0x80;
constexpr uint8_t kAxisMapConfig = 0x41;
constexpr uint8_t kAxisMapSign = 0x42;
// Start of 22 consecutive registers, 0x55 to 0x6A, read in the order of OffsetBytes.
constexpr uint8_t kFirstOffset = 0x55;

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// Adds nothing when the bytes match. The separator depends on whether the list already has an
// entry, so callers can chain fields in any order. The actual value comes before the expected one,
// the reverse of configDifferences.
void noteByte(std::string& out, const char* name, uint8_t actual, uint8_t expected) {
    if (actual != expected) {
        // The std::string around the name is needed: the separator is a plain char pointer, and
        // two of those cannot be added.
        out += (out.empty() ? "" : ", ") + std::string(name) + " " + hexByte(actual) + " (want " +
               hexByte(expected) + ")";
    }
}

}  // namespace

// Covers the same fields as configDifferences. A field added to only one of them would make an
// unequal pair print as an empty text, or an equal pair print a difference.
bool ChipConfig::operator==(const ChipConfig& other) const {
    return operating_mode == other.operating_mode && power_mode == other.power_mode &&
           units == other.units && external_crystal == other.external_crystal &&
           axis_map_config == other.axis_map_config && axis_map_sign == other.axis_map_sign &&
           offsets == other.offsets;
}

// Makes 28 separate peeks, six for the settings and 22 for the offsets. Nothing here holds the
// chip still between them, so a configuration in progress can appear half old and half new.
ChipConfig readChipConfig(SimControl& control) {
    ChipConfig config;
    config.operating_mode = control.peek(kPage0, kOperatingMode);
    config.power_mode = control.peek(kPage0, kPowerMode);
    config.units = control.peek(kPage0, kUnitSelect);
    config.external_crystal = (control.peek(kPage0, kSystemTrigger) & kClockSelectBit) != 0;
    config.axis_map_config = control.peek(kPage0, kAxisMapConfig);
    config.axis_map_sign = control.peek(kPage0, kAxisMapSign);
    for (std::size_t i = 0; i < config.offsets.size(); ++i) {
        config.offsets[i] = control.peek(kPage0, static_cast<uint8_t>(kFirstOffset + i));
    }
    return config;
}

std::string hexBytes(const OffsetBytes& bytes) {
    std::string text;
    // Two hex digits and the terminating null, with one byte to spare; 22 bytes give 44 digits.
    char pair[4];
    for (const uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string configDifferences(const ChipConfig& expected, const ChipConfig& actual) {
    std::string out;
    noteByte(out, "mode", actual.operating_mode, expected.operating_mode);
    noteByte(out, "power", actual.power_mode, expected.power_mode);
    noteByte(out, "units", actual.units, expected.units);
    if (actual.external_crystal != expected.external_crystal) {
        out += (out.empty() ? "" : ", ") + std::string("crystal ") +
               (actual.external_crystal ? "external" : "internal");
    }
    noteByte(out, "axis config", actual.axis_map_config, expected.axis_map_config);
    noteByte(out, "axis sign", actual.axis_map_sign, expected.axis_map_sign);
    if (actual.offsets != expected.offsets) {
        // Gives the whole actual block without the wanted one, unlike the byte fields, which print
        // both values.
        out += (out.empty() ? "" : ", ") + std::string("offsets ") + hexBytes(actual.offsets);
    }
    return out;
}

std::string describeConfig(const ChipConfig& config) {
    return "mode " + hexByte(config.operating_mode) + " power " + hexByte(config.power_mode) +
           " units " + hexByte(config.units) + " crystal " +
           (config.external_crystal ? "external" : "internal") + " axis " +
           hexByte(config.axis_map_config) + "/" + hexByte(config.axis_map_sign) + " offsets " +
           hexBytes(config.offsets);
}

}  // namespace soak
