// SPDX-License-Identifier: MIT
#include "axis_map.hpp"

#include <array>
#include <cctype>
#include <sstream>

#include "chip_registers.hpp"
#include "exit_codes.hpp"
#include "tool_error.hpp"

namespace bno055tool {

namespace {

// Datasheet 3.4: AXIS_MAP_CONFIG holds the chip axis of each output axis, AXIS_MAP_SIGN
// its sign (the fields in chip_registers.hpp).
constexpr int AXES = 3;
// The position is the axis number, x 0, y 1, z 2: find() turns a letter into its number and
// indexing turns it back.
constexpr const char* kAxisNames = "xyz";

// The sign bits run opposite to the axis numbers: x is bit 2, y bit 1, z bit 0.
int signBit(int output_axis) { return AXES - 1 - output_axis; }

// The determinant of the signed permutation: +1 for a rotation, -1 for a mirror image.
int handedness(const std::array<int, AXES>& source, const std::array<int, AXES>& sign) {
    // Counts pairs out of order; an odd count is an odd permutation, which flips the handedness.
    // For x=-y,y=x,z=z the sources are {1, 0, 2}: one inversion gives -1, and the single minus
    // sign turns it back to +1, a rotation.
    int inversions = 0;
    for (int i = 0; i < AXES; ++i) {
        for (int j = i + 1; j < AXES; ++j) {
            inversions += source[i] > source[j] ? 1 : 0;
        }
    }
    int determinant = inversions % 2 == 0 ? 1 : -1;
    for (int s : sign) {
        determinant *= s;
    }
    return determinant;
}

ToolError badMap(const std::string& text, const std::string& why) {
    return ToolError(kExitUsage, text + ": " + why);
}

}  // namespace

// Returns nullopt only for text without '=', so the caller can try another form; anything with '='
// either parses completely or throws a usage error.
std::optional<AxisBytes> parseAxisMap(const std::string& text) {
    if (text.find('=') == std::string::npos) {
        return std::nullopt;  // not this form (a P0..P7 name, perhaps)
    }
    // -1 marks an output axis not given yet, which the duplicate and completeness checks rely on.
    std::array<int, AXES> source{-1, -1, -1};
    std::array<int, AXES> sign{1, 1, 1};
    std::stringstream parts(text);
    std::string part;
    int count = 0;
    while (std::getline(parts, part, ',')) {
        ++count;
        std::string item;
        // Drops spaces and case, so " X = -Y" is checked as "x=-y".
        for (char c : part) {
            if (!std::isspace(static_cast<unsigned char>(c))) {
                item += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        // Cleaned items have three characters, as in "x=y", or four with a sign at index 2, as in
        // "x=-y".
        const bool negative = item.size() == 4 && item[2] == '-';
        const bool positive = item.size() == 3 || (item.size() == 4 && item[2] == '+');
        const std::string::size_type out =
            std::string(kAxisNames).find(item.empty() ? '?' : item[0]);
        const char in_name = item.empty() ? '?' : item.back();
        const std::string::size_type in = std::string(kAxisNames).find(in_name);
        if ((!negative && !positive) || item[1] != '=' || out == std::string::npos ||
            in == std::string::npos) {
            throw badMap(text,
                         "write each output axis as the chip axis it is, e.g. "
                         "x=-y,y=x,z=z");
        }
        if (source[out] != -1) {
            throw badMap(text, std::string("output axis ") + item[0] + " given twice");
        }
        source[out] = static_cast<int>(in);
        sign[out] = negative ? -1 : 1;
    }
    // "x=y,y=x" ends here, because the source of z is still -1.
    if (count != AXES || source[0] < 0 || source[1] < 0 || source[2] < 0) {
        throw badMap(text, "give all three output axes x, y and z");
    }
    if (source[0] == source[1] || source[0] == source[2] || source[1] == source[2]) {
        throw badMap(text, "each chip axis may be used once (the chip refuses the map)");
    }
    // Swapping two axes alone, as in x=y,y=x,z=z, is a mirror image; negating one axis makes it a
    // rotation.
    if (handedness(source, sign) < 0) {
        throw badMap(text,
                     "a left-handed (mirrored) frame, which no mounting gives and the fusion "
                     "cannot use: change the sign of one axis");
    }
    AxisBytes bytes;
    // Each source number goes into its output axis's field. For x=-y,y=x,z=z the fields for x, y
    // and z are 1, 0 and 2, and the minus on x sets sign bit 2, giving 0x04.
    for (int axis = 0; axis < AXES; ++axis) {
        bytes.config |=
            static_cast<uint8_t>(source[axis] << (reg::AXIS_MAP_CONFIG_BITS_PER_AXIS * axis));
        if (sign[axis] < 0) {
            bytes.sign |= static_cast<uint8_t>(1u << signBit(axis));
        }
    }
    return bytes;
}

// The reverse of parseAxisMap, in the fixed order x, y, z and without plus signs. Bytes that name
// no valid permutation give an empty string instead of an error; handedness is not checked, so a
// mirrored map is still written out.
std::string axisMapText(const AxisBytes& bytes) {
    std::array<int, AXES> source{};
    for (int axis = 0; axis < AXES; ++axis) {
        source[axis] = (bytes.config >> (reg::AXIS_MAP_CONFIG_BITS_PER_AXIS * axis)) &
                       reg::AXIS_MAP_CONFIG_AXIS_MASK;
        // Only 0 to 2 name an axis; a larger field value must not reach the kAxisNames lookup
        // below.
        if (source[axis] >= AXES) {
            return "";
        }
    }
    if (source[0] == source[1] || source[0] == source[2] || source[1] == source[2]) {
        return "";
    }
    std::string text;
    for (int axis = 0; axis < AXES; ++axis) {
        // The comma goes before each entry but the first, when text is still empty.
        text += text.empty() ? "" : ",";
        text += kAxisNames[axis];
        text += '=';
        text += (bytes.sign >> signBit(axis)) & 1u ? "-" : "";
        text += kAxisNames[source[axis]];
    }
    return text;
}

}  // namespace bno055tool
