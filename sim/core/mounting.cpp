// SPDX-License-Identifier: MIT
#include "bno055sim/mounting.hpp"

#include <array>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace bno055sim {
namespace {

// Mountings are translated between text and the two axis-map register bytes. parseMounting takes a
// placement name from the table or passes a map such as x=-y,y=x,z=z to parseMap, which checks it
// and packs the bits; mountingMap turns the bytes back into such a map. Both directions share one
// layout: two bits per output axis with x lowest, and one sign bit per axis with x highest.
// Refused input raises std::invalid_argument quoting the text as the caller wrote it.
constexpr int kAxisCount = 3;
constexpr int kAxisFieldBits = 2;
constexpr uint8_t kAxisFieldMask = 0x03;
// A letter's position is its axis number, used both to look letters up and to print them.
constexpr const char* kAxisNames = "xyz";

// Datasheet Table 3-37: AXIS_MAP_CONFIG and AXIS_MAP_SIGN of the placements P0..P7.
constexpr std::array<Mounting, 8> kDatasheetPlacements = {{
    {0x21, 0x04},  // P0
    {0x24, 0x00},  // P1, the power-on placement
    {0x24, 0x06},  // P2
    {0x21, 0x02},  // P3
    {0x24, 0x03},  // P4
    {0x21, 0x01},  // P5
    {0x21, 0x07},  // P6
    {0x24, 0x05},  // P7
}};

// The signs run opposite to the two-bit fields: x is bit 2, y bit 1 and z bit 0.
int signBit(int output_axis) { return kAxisCount - 1 - output_axis; }

std::invalid_argument refused(const std::string& text, const std::string& why) {
    return std::invalid_argument("mounting '" + text + "': " + why);
}

std::string lowerWithoutSpaces(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // The cast matters because std::isspace and std::tolower are undefined for negative char
        // values.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

// The determinant of the signed permutation: the number of swaps it takes and the signs.
bool rightHanded(const std::array<int, kAxisCount>& source,
                 const std::array<bool, kAxisCount>& negative) {
    // Each pair out of order and each minus sign flips the parity. For x=-y,y=x,z=z the sources
    // 1,0,2 hold one such pair and there is one minus, so the map is right-handed. The sources
    // must be a true permutation.
    bool even = true;
    for (int i = 0; i < kAxisCount; ++i) {
        for (int j = i + 1; j < kAxisCount; ++j) {
            if (source[i] > source[j]) even = !even;
        }
    }
    for (const bool n : negative) {
        if (n) even = !even;
    }
    return even;
}

Mounting parseMap(const std::string& text) {
    // -1 marks an axis not given yet; the duplicate and completeness checks rely on it.
    std::array<int, kAxisCount> source{-1, -1, -1};
    std::array<bool, kAxisCount> negative{false, false, false};
    std::stringstream parts(lowerWithoutSpaces(text));
    std::string item;
    int count = 0;
    const std::string names(kAxisNames);
    while (std::getline(parts, item, ',')) {
        ++count;
        // "x=y", "x=+y" or "x=-y"
        const bool sign_given = item.size() == 4 && (item[2] == '-' || item[2] == '+');
        // The length is tested first, so the characters indexed after it exist. An empty item
        // between two commas fails here.
        if (!(item.size() == 3 || sign_given) || item[1] != '=' ||
            names.find(item[0]) == std::string::npos ||
            names.find(item.back()) == std::string::npos) {
            throw refused(text, "write each axis as the chip axis along it, e.g. x=-y,y=x,z=z");
        }
        const auto output = names.find(item[0]);
        if (source[output] != -1) {
            throw refused(text, std::string("axis ") + item[0] + " given twice");
        }
        source[output] = static_cast<int>(names.find(item.back()));
        negative[output] = sign_given && item[2] == '-';
    }
    if (count != kAxisCount || source[0] < 0 || source[1] < 0 || source[2] < 0) {
        throw refused(text, "give all three axes x, y and z");
    }
    // Has to precede rightHanded, whose parity means nothing when a source repeats, as in
    // x=x,y=x,z=z.
    if (source[0] == source[1] || source[0] == source[2] || source[1] == source[2]) {
        throw refused(text, "each chip axis may be used once");
    }
    if (!rightHanded(source, negative)) {
        throw refused(text, "a left-handed (mirrored) map, which no mounting gives");
    }
    Mounting mounting{0, 0};
    for (int axis = 0; axis < kAxisCount; ++axis) {
        // For x=-y,y=x,z=z the fields are 1, 0 and 2, giving 1 | 0 << 2 | 2 << 4 = 0x21, and the
        // minus on x sets sign bit 2, 0x04: the same bytes as P0.
        mounting.axis_map_config |= static_cast<uint8_t>(source[axis] << (kAxisFieldBits * axis));
        if (negative[axis]) mounting.axis_map_sign |= static_cast<uint8_t>(1u << signBit(axis));
    }
    return mounting;
}

}  // namespace

Mounting parseMounting(const std::string& text) {
    const std::string name = lowerWithoutSpaces(text);
    // The digit is bounded by the table size, so the index below stays in range. A name such as p8
    // falls through and is refused for having no '='.
    if (name.size() == 2 && name[0] == 'p' && name[1] >= '0' &&
        name[1] < '0' + static_cast<int>(kDatasheetPlacements.size())) {
        return kDatasheetPlacements[name[1] - '0'];
    }
    if (name.find('=') == std::string::npos) {
        throw refused(text, "not P0..P7 nor a map such as x=-y,y=x,z=z");
    }
    return parseMap(text);
}

std::string mountingMap(const Mounting& mounting) {
    std::string text;
    for (int axis = 0; axis < kAxisCount; ++axis) {
        // Two bits can also hold 3, which is no axis; it prints as '?', which parseMap would
        // refuse.
        const int source = (mounting.axis_map_config >> (kAxisFieldBits * axis)) & kAxisFieldMask;
        text += text.empty() ? "" : ",";
        text += kAxisNames[axis];
        text += '=';
        text += ((mounting.axis_map_sign >> signBit(axis)) & 1u) != 0 ? "-" : "";
        text += source < kAxisCount ? kAxisNames[source] : '?';
    }
    return text;
}

}  // namespace bno055sim
