// SPDX-License-Identifier: MIT
// Writing and reading the recording format (bno055sim/recording.hpp). The reader is
// strict: a recording that plays is one the recorder wrote whole, so any other line is
// refused with its number and its byte offset.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "bno055sim/recording.hpp"

namespace bno055sim {

namespace {

// Turns a recording into text lines and back. headerLine and stepLine build a body, and withCrc
// appends the checksum over it; parseRecording reads line by line, and checkedBody verifies and
// removes that checksum before words splits the rest into fields. Position travels through the
// parsing functions, so that an error deep inside a field can still be placed in the file. The
// first line has to be the header, the others are steps in order of time. Writer and reader share
// the field names and the byte order, so a change to one side needs the same change to the other.
constexpr uint32_t kCrcPolynomial = 0xEDB88320u;  // IEEE 802.3, bit-reversed
constexpr std::size_t kCrcDigits = 8;
// A step line: time, outputs, status, CRC.
constexpr std::size_t kStepFields = 4;

// Writes the high half of each byte first, so 0x3f becomes "3f"; parseHex reads the digits in the
// same order.
std::string hexBytes(const uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string hexByte(uint8_t value) { return hexBytes(&value, 1); }

// The checksum covers the body without the separating space and the line end, which is just what
// checkedBody recomputes. The buffer holds the eight digits and the terminating null.
std::string withCrc(const std::string& body) {
    char crc[kCrcDigits + 1];
    std::snprintf(crc, sizeof crc, "%08" PRIx32, crc32(body));
    return body + " " + crc + "\n";
}

// Where in the file the line being read is, to name it in errors.
struct Position {
    // Counted from 1 once a line has been read, while line_start is the byte offset of the line's
    // first character, counted from 0.
    std::size_t line = 0;
    std::size_t line_start = 0;

    // `column` is relative to the line; a line starting at byte 120 with a fault in column 5 is
    // reported as byte 125.
    [[noreturn]] void fail(std::size_t column, const std::string& what) const {
        throw RecordingError(line, line_start + column, what);
    }
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not what the recorder writes
}

// Exactly `n` bytes as 2n lower-case hex digits.
void parseHex(const Position& at, std::size_t column, const std::string& text, uint8_t* out,
              std::size_t n, const char* what) {
    // Checking the length first keeps the indexing below within the text.
    if (text.size() != 2 * n) {
        at.fail(column, std::string(what) + ": " + std::to_string(2 * n) +
                            " hex digits expected, " + std::to_string(text.size()) + " found");
    }
    for (std::size_t i = 0; i < n; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Points at the offending digit itself: if the low digit of byte 3 is wrong, the
            // column moves by 2 * 3 + 1 = 7. Bytes before it have already been stored in `out` by
            // then.
            at.fail(column + 2 * i + (high < 0 ? 0 : 1), std::string(what) + ": not a hex digit");
        }
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
}

// The line without its CRC, once the CRC is checked.
std::string checkedBody(const Position& at, const std::string& line) {
    // The last space separates the checksum, as the body has spaces of its own. The word after it
    // must be exactly eight characters long.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos || line.size() - space - 1 != kCrcDigits) {
        at.fail(line.size(), "no checksum at the end of the line");
    }
    const std::string body = line.substr(0, space);
    uint8_t crc_bytes[4];
    parseHex(at, space + 1, line.substr(space + 1), crc_bytes, sizeof crc_bytes, "checksum");
    // Puts the bytes together with the most significant first, matching the order in which withCrc
    // prints the number.
    const uint32_t stored = static_cast<uint32_t>(crc_bytes[0]) << 24 |
                            static_cast<uint32_t>(crc_bytes[1]) << 16 |
                            static_cast<uint32_t>(crc_bytes[2]) << 8 | crc_bytes[3];
    if (stored != crc32(body)) at.fail(0, "the line was changed (its checksum does not match)");
    return body;
}

// Space-separated words with the column each starts at.
std::vector<std::pair<std::size_t, std::string>> words(const std::string& text) {
    std::vector<std::pair<std::size_t, std::string>> found;
    std::size_t i = 0;
    while (i < text.size()) {
        // Without a further space, find gives npos, the largest size, and min turns that into the
        // end of the text. "ab c" yields (0, "ab") and (3, "c"). Two spaces in a row yield an
        // empty word, which the callers then refuse as a field.
        const std::size_t end = std::min(text.find(' ', i), text.size());
        found.emplace_back(i, text.substr(i, end - i));
        i = end + 1;
    }
    return found;
}

uint8_t byteField(const Position& at, std::size_t column, const std::string& text,
                  const char* what) {
    uint8_t value = 0;
    parseHex(at, column, text, &value, 1, what);
    return value;
}

RecordingHeader parseHeader(const Position& at, const std::string& line) {
    const std::string magic = std::string(kRecordingMagic) + " ";
    // Tested before the checksum, so that a file of another kind is reported as such and not as a
    // damaged line.
    if (line.compare(0, magic.size(), magic) != 0) {
        at.fail(0, std::string("not a recording (it does not start with ") + kRecordingMagic + ")");
    }
    const std::string body = checkedBody(at, line);
    const auto fields = words(body);
    // The version is compared before the fields are looked at, so a header of another version
    // fails with that message and not with an unknown field.
    if (fields.size() < 2 || fields[1].second != std::to_string(kRecordingVersion)) {
        at.fail(fields.size() < 2 ? body.size() : fields[1].first,
                "recording version " +
                    (fields.size() < 2 ? std::string("missing") : fields[1].second) +
                    " (this program reads version " + std::to_string(kRecordingVersion) + ")");
    }
    RecordingHeader header;
    using Setter = std::function<void(std::size_t, const std::string&)>;
    // Serves two purposes: it finds the parser for a field by name, and its keys are the list of
    // fields a header must have. An entry added here thus becomes mandatory. The setters write
    // into `header` by reference and must not outlive this function.
    std::map<std::string, Setter> setters = {
        {"rate",
         [&](std::size_t column, const std::string& value) {
             char* end = nullptr;
             header.rate_hz = std::strtod(value.c_str(), &end);
             // *end must be the terminating null, so "100x" is refused; the negated comparison
             // also refuses NaN.
             if (value.empty() || *end != '\0' || !(header.rate_hz > 0.0)) {
                 at.fail(column, "rate: not a positive number");
             }
         }},
        {"chip",
         [&](std::size_t column, const std::string& value) {
             // Four two-digit bytes and three commas make 11 characters, as in "01,02,03,04". Byte
             // i then starts at 3 * i, that is at 0, 3, 6 and 9.
             if (value.size() != 11 || value[2] != ',' || value[5] != ',' || value[8] != ',') {
                 at.fail(column, "chip: four hex bytes separated by commas expected");
             }
             for (std::size_t i = 0; i < header.chip.size(); ++i) {
                 header.chip[i] = byteField(at, column + 3 * i, value.substr(3 * i, 2), "chip");
             }
         }},
        {"sw",
         [&](std::size_t column, const std::string& value) {
             uint8_t bytes[2];
             parseHex(at, column, value, bytes, 2, "sw");
             // High byte first: "0311" becomes 0x0311, the order headerLine writes.
             header.software = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
         }},
        {"offsets",
         [&](std::size_t c, const std::string& v) {
             parseHex(at, c, v, header.offsets.data(), header.offsets.size(), "offsets");
         }},
        {"started", [&](std::size_t, const std::string& v) { header.started = v; }},
    };
    // The one-byte registers, all written the same way.
    const std::pair<const char*, uint8_t RecordingHeader::*> byte_fields[] = {
        {"bl", &RecordingHeader::bootloader},
        {"opr_mode", &RecordingHeader::opr_mode},
        {"pwr_mode", &RecordingHeader::pwr_mode},
        {"unit_sel", &RecordingHeader::unit_sel},
        {"axis_map_config", &RecordingHeader::axis_map_config},
        {"axis_map_sign", &RecordingHeader::axis_map_sign},
        {"sys_trigger", &RecordingHeader::sys_trigger},
    };
    for (const auto& [name, member] : byte_fields) {
        // name and member are copied into the setter, because it runs after this loop, when the
        // loop's own bindings are gone.
        setters.emplace(name,
                        [&, name = name, member = member](std::size_t c, const std::string& v) {
                            header.*member = byteField(at, c, v, name);
                        });
    }
    std::map<std::string, bool> seen;
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const auto& [column, word] = fields[i];
        // For "rate=100" equals is 4, so the key is "rate" and the value starts 5 columns into the
        // word. Without '=' the whole word becomes the key, and the check below refuses it.
        const std::size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const auto setter = setters.find(key);
        if (equals == std::string::npos || setter == setters.end()) {
            at.fail(column, "unknown header field '" + key + "'");
        }
        if (seen[key]) at.fail(column, "header field '" + key + "' given twice");
        seen[key] = true;
        setter->second(column + equals + 1, word.substr(equals + 1));
    }
    // Fields may come in any order, so completeness can be judged only after the last one. The map
    // is sorted, so of several absent fields the alphabetically first is reported.
    for (const auto& [key, setter] : setters) {
        if (!seen[key]) at.fail(body.size(), "header field '" + key + "' missing");
    }
    return header;
}

RecordedStep parseStep(const Position& at, const std::string& line, double previous_t) {
    const std::string body = checkedBody(at, line);
    const auto fields = words(body);
    // One less than kStepFields, since checkedBody has already removed the checksum.
    if (fields.size() != kStepFields - 1) {
        at.fail(0, "a step has a time, the output registers and the status registers");
    }
    RecordedStep step;
    const std::string& time_text = fields[0].second;
    char* end = nullptr;
    step.t = std::strtod(time_text.c_str(), &end);
    // Refuses an empty field, trailing characters, negative times and NaN, for which the
    // comparison is false.
    if (time_text.empty() || *end != '\0' || !(step.t >= 0.0)) {
        at.fail(0, "not a time in seconds: '" + time_text.substr(0, 20) + "'");
    }
    // Equal times pass. stepLine rounds to microseconds, so two steps close together can end up
    // with the same time. The ascending order is what the binary search in ReplayPlayer::stepAt
    // depends on.
    if (step.t < previous_t) at.fail(0, "the time goes backwards");
    parseHex(at, fields[1].first, fields[1].second, step.outputs.data(), step.outputs.size(),
             "output registers");
    parseHex(at, fields[2].first, fields[2].second, step.status.data(), step.status.size(),
             "status registers");
    return step;
}

}  // namespace

RecordingError::RecordingError(std::size_t line, std::size_t byte, const std::string& what)
    : std::runtime_error("line " + std::to_string(line) + " (byte " + std::to_string(byte) +
                         "): " + what),
      line_(line),
      byte_(byte) {}

// Works bit by bit, lowest bit first, without a table. The start value and the final inversion
// belong to the checksum: an empty text gives 0, and "123456789" gives 0xCBF43926. Changing either
// makes existing recordings unreadable.
uint32_t crc32(const std::string& text) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : text) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // 0 - 1 wraps to all ones and 0 - 0 stays 0, so the polynomial is applied just when
            // the bit shifted out was 1.
            crc = (crc >> 1) ^ (kCrcPolynomial & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// parseHeader splits at spaces, so `started` must not contain one: the part after it would be read
// as a further field. An empty `started` is written as "-" and comes back as that text.
std::string headerLine(const RecordingHeader& h) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.9g", h.rate_hz);
    const uint8_t software[2] = {static_cast<uint8_t>(h.software >> 8),
                                 static_cast<uint8_t>(h.software & 0xFF)};
    std::string body =
        std::string(kRecordingMagic) + " " + std::to_string(kRecordingVersion) + " rate=" + rate +
        " chip=" + hexByte(h.chip[0]) + "," + hexByte(h.chip[1]) + "," + hexByte(h.chip[2]) + "," +
        hexByte(h.chip[3]) + " sw=" + hexBytes(software, 2) + " bl=" + hexByte(h.bootloader) +
        " opr_mode=" + hexByte(h.opr_mode) + " pwr_mode=" + hexByte(h.pwr_mode) +
        " unit_sel=" + hexByte(h.unit_sel) + " axis_map_config=" + hexByte(h.axis_map_config) +
        " axis_map_sign=" + hexByte(h.axis_map_sign) + " sys_trigger=" + hexByte(h.sys_trigger) +
        " offsets=" + hexBytes(h.offsets.data(), h.offsets.size()) +
        " started=" + (h.started.empty() ? "-" : h.started);
    return withCrc(body);
}

// Six decimals keep the time to the microsecond: 1.5 s is written as "1.500000".
std::string stepLine(const RecordedStep& step) {
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", step.t);
    return withCrc(std::string(time) + " " + hexBytes(step.outputs.data(), step.outputs.size()) +
                   " " + hexBytes(step.status.data(), step.status.size()));
}

Recording parseRecording(std::istream& in) {
    Recording recording;
    Position at;
    std::string line;
    std::size_t offset = 0;
    double previous_t = 0.0;
    while (true) {
        at.line_start = offset;
        line.clear();
        // Getting no characters at all means the file ended after a complete line. An unfinished
        // last line still has text and goes on to the check below.
        if (!std::getline(in, line) && line.empty()) break;
        ++at.line;
        // getline reaches the end of the file just when it found no line end, so eof here means a
        // last line that was cut off. The line end itself is not in `line` and is added to the
        // offset separately.
        const bool ended = !in.eof();
        offset += line.size() + (ended ? 1 : 0);
        if (!ended) at.fail(line.size(), "the line is cut short (the file ends inside it)");
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos) {
            // If one of the two characters is absent, its npos is the larger value, so min picks
            // the one that was found.
            at.fail(std::min(line.find('\r'), line.find('\0')), "a byte that is not of the format");
        }
        if (at.line == 1) {
            recording.header = parseHeader(at, line);
            continue;
        }
        recording.steps.push_back(parseStep(at, line, previous_t));
        previous_t = recording.steps.back().t;
    }
    if (at.line == 0) throw RecordingError(1, 0, "the file is empty");
    if (recording.steps.empty()) {
        throw RecordingError(at.line + 1, offset, "the recording holds no step");
    }
    return recording;
}

Recording loadRecording(const std::string& path) {
    // Binary mode keeps line ends untranslated, so byte offsets match the file and a carriage
    // return reaches the check in parseRecording.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(path + ": " + std::strerror(errno));
    return parseRecording(file);
}

}  // namespace bno055sim
