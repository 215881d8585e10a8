// SPDX-License-Identifier: MIT
#include "control_commands.hpp"

#include "bno055sim/motion_scripts.hpp"
#include "bno055sim/mounting.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace bno055sim::tool {

// Turns one line of control text into calls on the simulated chip and its faces, and the outcome
// into one reply line. executeControlCommand splits the line into words, looks the first one up in
// the handlers() table and runs the handler found there on the ControlTargets. Handlers check the
// word count, convert the arguments with the small parsers and then act; a parser that refuses a
// word throws, and executeControlCommand turns the exception into an "error: ..." reply. The UART
// and I2C faces may be absent, so their pointers are tested before use. This help text is separate
// from the table, so a new command has to be entered in both.
const char* const kControlHelp =
    R"(Control commands (one per line on the --control socket; each gets one reply line,
"ok", "ok <data>" or "error: <why>"; numbers may be decimal or 0x-hex):
  fail N [KIND] [reads|writes]     the next N transfers fail (default KIND nak, both ways)
  fault-rate P [KIND] [reads|writes]  each transfer fails with probability P (0 stops)
      KIND: nak | status S | wrong-length | wrong-header | truncated
      (I2C answers every kind with EREMOTEIO; UART sends nothing, EE S, BB n-1...,
      a corrupted start byte, or a response cut half-way)
  uart-status S [N]                the next N transfers (default 1) are answered EE S
  uart-busy MS                     the chip is busy for MS ms: every request in that time
                                   is answered EE 07 (BUS_OVER_RUN_ERROR; I2C: a NAK)
  wrong-length [N]                 the next N reads (default 1) are answered BB n-1 ...
  silent on|off                    the chip answers nothing while on
  reset                            spontaneous reset (brown-out), then the boot period
  link on|off                      the link vanishes (device cannot be opened) / returns
  irq                              test control: one pulse on INT (up and down) whatever
                                   the interrupt registers say (the chip itself raises
                                   INT only for the motion interrupts the host enabled)
  irq-hz HZ                        test control: such a pulse at HZ (0 stops)
  uart-delay HEADER_MS DATA_MS     extra silence before a response / between its header
                                   and its data
  uart-late MS [N]                 the next N responses (default 1) start MS late
  uart-noise [N]                   the next N responses (default 1) come after a stray byte
  output REG BYTE...               freeze output registers from REG (0x08..0x34)
  freeze-outputs                   every output register keeps its present value while
                                   the chip goes on answering, until a reset (RST_SYS or
                                   the reset control) or unfreeze
  unfreeze                         outputs follow the motion model again
  temperature C                    the body's temperature in degrees Celsius
  motion ROLL PITCH HEADING        the body turns at these whole degrees per second
                                   (roll about y, pitch about x, heading clockwise)
  motion-script NAME               the body plays a scripted scenario, looping (tour)
  attitude ROLL PITCH HEADING      the body holds still at this attitude in degrees (roll
                                   about its y axis, pitch about x: +30 raises its front,
                                   +y; heading clockwise from north seen from above)
  mounting [MAP]                   the chip is mounted on the body as MAP (P0..P7 or
                                   x=..,y=..,z=..: the placement that makes the outputs
                                   follow the body); the body keeps its attitude
                                   -> ok MAP (the mounting in force)
  mag-disturb EAST NORTH UP        a magnetic field in µT (east-north-up world frame) is
                                   added to the Earth's where the body is, as near a motor
                                   or steel; the magnetometer measures the sum, the fused
                                   orientation ignores it; mag-disturb 0 0 0 ends it
  calibration SYS GYR ACC MAG      set CALIB_STAT levels and hold them
  poke PAGE REG VALUE              set a register directly
  peek PAGE REG                    -> ok 0xVV
  counts                           -> ok injected N silent N resets N
  log                              -> ok N r0:08:45 w0:3d:0c ... (every transfer since
                                   clear-log: page:register:count read / data written,
                                   a failed one ends in !nak, !status, ...)
  clear-log                        forget the transfers logged so far
  port                             -> ok baud B vmin V vtime T raw yes|no iflag 0x.. oflag 0x..
                                   cflag 0x.. lflag 0x.. (the settings the driver applied)
  stats                            -> ok uart-requests N uart-last-request HEX uart-dropped N
                                   uart-error-answers N (statuses of the line's own, with
                                   --realistic-uart)
                                   i2c-opens N i2c-slave 0xAA i2c-combined N
                                   i2c-messages N i2c-writes N i2c-reads N
                                   i2c-smbus N (I2C_SMBUS requests)
  clear-stats                      zero the face statistics
  help                             -> ok <the command names>)";

namespace {

// Carries a refusal of the user's input; its message becomes the reply text after "error: ", so it
// should read well there.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Words = std::vector<std::string>;

// Base 0 lets the prefix choose the notation: "0x1F" gives 31, but a leading zero means octal, so
// "010" gives 8. The whole word must be consumed, which refuses "12x" and "1.5". The callers'
// limits also make their later casts to narrower types lossless.
long long number(const std::string& word, long long min, long long max) {
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0' || errno != 0 || value < min || value > max) {
        throw CommandError("'" + word + "' is not a number from " + std::to_string(min) + " to " +
                           std::to_string(max));
    }
    return value;
}

// Unlike number(), this accepts fractions such as "12.5". Both ends of the range are allowed.
double degrees(const std::string& word) {
    constexpr double kFullTurn = 360.0;
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // The range test is written as a negated "inside" because comparisons with NaN are false:
    // strtod accepts "nan", and `value < min || value > max` would let it through.
    if (word.empty() || *end != '\0' || !(value >= -kFullTurn && value <= kFullTurn)) {
        throw CommandError("'" + word + "' is not an angle from -360 to 360 degrees");
    }
    return value;
}

// Parses a probability, for example "0.25" for one transfer in four on average. The negated range
// test refuses "nan" here as well.
double fraction(const std::string& word) {
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    if (word.empty() || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
        throw CommandError("'" + word + "' is not a share from 0 to 1");
    }
    return value;
}

// Parses one component of a field vector; the sign gives the direction along its axis, so "-40" is
// valid. NaN and infinity fail the range test.
double microtesla(const std::string& word) {
    // The magnetometer's widest range is +-2500 µT (its z axis).
    constexpr double kLimit = 2500.0;
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    if (word.empty() || *end != '\0' || !(value >= -kLimit && value <= kLimit)) {
        throw CommandError("'" + word + "' is not a field from -2500 to 2500 µT");
    }
    return value;
}

// The range is checked before the cast, so "256" is an error instead of wrapping to 0.
uint8_t byteArgument(const std::string& word) {
    return static_cast<uint8_t>(number(word, 0, 0xFF));
}

// Only the exact lower-case words count; "ON" or "1" is an error, so a mistyped switch changes
// nothing.
bool onOff(const std::string& word) {
    if (word == "on") {
        return true;
    }
    if (word == "off") {
        return false;
    }
    throw CommandError("expected on or off, not '" + word + "'");
}

// The limits include the command name itself: "fail 3" has two words. Handlers call this before
// indexing their words, which keeps w[1] and the like within bounds. `words` must not be empty,
// since the message uses its first element; executeControlCommand has already turned empty lines
// away.
void expectCount(const Words& words, std::size_t min, std::size_t max) {
    if (words.size() < min || words.size() > max) {
        throw CommandError("wrong number of arguments to " + words.front() + " (see help)");
    }
}

// Gives two lower-case digits without a prefix, so 10 becomes "0a"; callers that want "0x" add it
// themselves.
std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%02x", value);
    return text;
}

// An empty list becomes "-" so that the field still holds a word and a reader splitting the reply
// at blanks does not lose its place.
std::string hexBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        text += hexByte(byte);
    }
    return text.empty() ? "-" : text;
}

// The failure names are the same words faultFrom accepts as KIND, so a log entry can be matched
// with the command that caused it. The switch has no default, which lets compilers warn when a new
// BusResult is not handled; "?" covers values outside the enumeration.
const char* resultName(BusResult result) {
    switch (result) {
        case BusResult::Ok:
            return "ok";
        case BusResult::Nak:
            return "nak";
        case BusResult::ErrorStatus:
            return "status";
        case BusResult::WrongLength:
            return "wrong-length";
        case BusResult::WrongHeader:
            return "wrong-header";
        case BusResult::Truncated:
            return "truncated";
    }
    return "?";
}

// Parses "[KIND] [reads|writes|any]" from words[first] on.
Fault faultFrom(const Words& words, std::size_t first) {
    // What the words leave out keeps the defaults that Fault itself defines.
    Fault fault;
    std::size_t i = first;
    // Both parts are optional. A word that is no known kind is not consumed here but left for the
    // direction test below, which is how "fail 3 writes" works without a kind and why that test's
    // error message mentions both.
    if (i < words.size()) {
        const std::string& kind = words[i];
        if (kind == "nak") {
            fault.result = BusResult::Nak;
            ++i;
        } else if (kind == "status") {
            // "status" is the one kind that takes a second word, so its presence is checked before
            // it is read, and the index then moves on by two.
            if (i + 1 >= words.size()) {
                throw CommandError("status needs its status byte");
            }
            fault.result = BusResult::ErrorStatus;
            fault.status = byteArgument(words[i + 1]);
            i += 2;
        } else if (kind == "wrong-length") {
            fault.result = BusResult::WrongLength;
            ++i;
        } else if (kind == "wrong-header") {
            fault.result = BusResult::WrongHeader;
            ++i;
        } else if (kind == "truncated") {
            fault.result = BusResult::Truncated;
            ++i;
        }
    }
    if (i < words.size()) {
        // "any" passes without an assignment, which leaves the default direction in place.
        if (words[i] == "reads") {
            fault.applies = Fault::Applies::Reads;
        } else if (words[i] == "writes") {
            fault.applies = Fault::Applies::Writes;
        } else if (words[i] != "any") {
            throw CommandError("unknown fault kind or direction '" + words[i] + "'");
        }
        ++i;
    }
    // Catches leftovers that the handler's word count lets through: in "fail 3 nak reads writes"
    // the index stops at 4 of 5 words, and "writes" is reported.
    if (i != words.size()) {
        throw CommandError("unexpected '" + words[i] + "'");
    }
    return fault;
}

// Commands that make no sense without a UART go through here, so they answer with an error instead
// of following a null pointer. Commands that merely include the UART, such as link and stats, test
// the pointer themselves and skip it.
UartFace& uartOf(const ControlTargets& targets) {
    if (targets.uart == nullptr) {
        throw CommandError("no UART face (start with --uart)");
    }
    return *targets.uart;
}

// The decimal fields come first because std::hex stays in force for every later integer in the
// stream. The casts make vmin and vtime print as numbers, since a character type would be streamed
// as a character.
std::string portReply(const PortSettings& port) {
    std::ostringstream reply;
    reply << "ok baud " << port.baud << " vmin " << static_cast<unsigned>(port.vmin) << " vtime "
          << static_cast<unsigned>(port.vtime) << " raw " << (port.raw() ? "yes" : "no") << std::hex
          << " iflag 0x" << port.iflag << " oflag 0x" << port.oflag << " cflag 0x" << port.cflag
          << " lflag 0x" << port.lflag;
    return reply.str();
}

// An absent face contributes no fields, so a reader should look fields up by name, not by
// position. With neither face the reply is just "ok".
std::string statsReply(const ControlTargets& targets) {
    std::ostringstream reply;
    reply << "ok";
    if (targets.uart != nullptr) {
        const UartStats uart = targets.uart->stats();
        reply << " uart-requests " << uart.requests << " uart-last-request "
              << hexBytes(uart.last_request) << " uart-dropped " << uart.dropped_bytes
              << " uart-error-answers " << uart.error_answers;
    }
    if (targets.i2c != nullptr) {
        const I2cStats i2c = targets.i2c->bus().stats();
        // The slave address is optional; "-" is shown while there is none.
        reply << " i2c-opens " << i2c.opens << " i2c-slave "
              << (i2c.slave_address ? "0x" + hexByte(static_cast<uint8_t>(*i2c.slave_address))
                                    : std::string("-"))
              << " i2c-combined " << i2c.combined_transfers << " i2c-messages "
              << i2c.combined_messages << " i2c-writes " << i2c.plain_writes << " i2c-reads "
              << i2c.plain_reads << " i2c-smbus " << i2c.smbus_transfers;
    }
    return reply.str();
}

// Each entry reads direction, page, register, then a byte count for a read or the data for a
// write. A successful read of 8 bytes from register 0x08 on page 0 gives " r0:08:8", and writing
// 0x0c to register 0x3d gives " w0:3d:0c". The count is decimal, the register and data are hex.
std::string logReply(const VirtualChip& chip) {
    const std::vector<Transaction> transactions = chip.transactions();
    std::string reply = "ok " + std::to_string(transactions.size());
    for (const Transaction& entry : transactions) {
        reply += entry.kind == TransferKind::Read ? " r" : " w";
        reply += std::to_string(entry.page) + ":" + hexByte(entry.reg) + ":";
        // A failed read counts as 0 bytes whatever data its entry holds, so it shows up as, say,
        // "r0:08:0!nak". A failed write still lists its data.
        reply += entry.kind == TransferKind::Read
                     ? std::to_string(entry.result == BusResult::Ok ? entry.data.size() : 0)
                     : hexBytes(entry.data);
        if (entry.result != BusResult::Ok) {
            reply += std::string("!") + resultName(entry.result);
        }
    }
    return reply;
}

using Handler = std::function<std::string(const ControlTargets&, const Words&)>;

// The table is built on the first call and shared afterwards; the language makes that
// initialisation safe when several threads arrive at once. Being a std::map, it also gives the
// help reply its alphabetical order. A handler returns its reply without a line end and reports
// failure by throwing.
const std::map<std::string, Handler>& handlers() {
    static const std::map<std::string, Handler> table{
        {"fail",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 6);
             // Both arguments are parsed before failNext is called, so a bad KIND leaves the chip
             // untouched. The limit of 1000000 keeps the cast to int lossless.
             t.chip.failNext(static_cast<int>(number(w[1], 0, 1000000)), faultFrom(w, 2));
             return std::string("ok");
         }},
        {"fault-rate",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 6);
             t.chip.setFaultRate(fraction(w[1]), faultFrom(w, 2));
             return std::string("ok");
         }},
        {"uart-status",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 3);
             // Only the result and status are given, so the direction keeps Fault's default.
             // "uart-status 7 2" makes the next two transfers fail with status 7.
             Fault fault{BusResult::ErrorStatus, byteArgument(w[1])};
             t.chip.failNext(w.size() > 2 ? static_cast<int>(number(w[2], 0, 1000000)) : 1, fault);
             return std::string("ok");
         }},
        {"uart-busy",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 2);
             // The upper limit is ten minutes.
             t.chip.setBusyFor(std::chrono::milliseconds(number(w[1], 0, 600000)));
             return std::string("ok");
         }},
        {"wrong-length",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 2);
             // The direction is the third member, so the status has to be written out as 0 to
             // reach it. Limiting the fault to reads lets writes pass without using up the count.
             Fault fault{BusResult::WrongLength, 0, Fault::Applies::Reads};
             t.chip.failNext(w.size() > 1 ? static_cast<int>(number(w[1], 0, 1000000)) : 1, fault);
             return std::string("ok");
         }},
        {"silent",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 2);
             t.chip.setSilent(onOff(w[1]));
             return std::string("ok");
         }},
        {"reset",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             t.chip.resetNow();
             return std::string("ok");
         }},
        {"link",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 2);
             // Parsed once, before either call, so a bad word cannot leave the chip and the UART
             // face disagreeing about the link.
             const bool present = onOff(w[1]);
             t.chip.setLinkPresent(present);
             if (t.uart != nullptr) {
                 t.uart->setLinkVisible(present);
             }
             return std::string("ok");
         }},
        {"irq",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             t.chip.pulseInterrupt();
             return std::string("ok");
         }},
        {"irq-hz",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 2);
             // The rate goes through number(), so it is a whole number of hertz; "irq-hz 0.5" is
             // refused.
             t.pulser.setRate(static_cast<double>(number(w[1], 0, 100000)));
             return std::string("ok");
         }},
        {"uart-delay",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 3, 3);
             // The first delay is the silence before the response, the second the gap between
             // header and data. Each may be up to a minute, and both must be given even if one is
             // 0.
             uartOf(t).setResponseDelays(std::chrono::milliseconds(number(w[1], 0, 60000)),
                                         std::chrono::milliseconds(number(w[2], 0, 60000)));
             return std::string("ok");
         }},
        {"uart-late",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 3);
             // The delay is required and the count optional: "uart-late 50" delays one response,
             // "uart-late 50 3" delays three.
             uartOf(t).delayNextResponses(
                 std::chrono::milliseconds(number(w[1], 0, 60000)),
                 w.size() > 2 ? static_cast<int>(number(w[2], 0, 1000000)) : 1);
             return std::string("ok");
         }},
        {"uart-noise",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 2);
             uartOf(t).noiseBeforeNextResponses(
                 w.size() > 1 ? static_cast<int>(number(w[1], 0, 1000000)) : 1);
             return std::string("ok");
         }},
        {"output",
         [](const ControlTargets& t, const Words& w) {
             // The least is the name, a register and one byte; the bytes then apply to consecutive
             // registers starting at REG.
             expectCount(w, 3, 48);
             std::vector<uint8_t> bytes;
             // The bytes are collected before the chip is called, so an invalid one late in the
             // list freezes nothing.
             for (std::size_t i = 2; i < w.size(); ++i) {
                 bytes.push_back(byteArgument(w[i]));
             }
             t.chip.setOutputBytes(byteArgument(w[1]), bytes);
             return std::string("ok");
         }},
        {"freeze-outputs",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             t.chip.holdOutputs();
             return std::string("ok");
         }},
        {"unfreeze",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             t.chip.unfreezeOutputs();
             return std::string("ok");
         }},
        {"temperature",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 2);
             // The limits are exactly those of int8_t, so the cast cannot change the sign or
             // value.
             t.chip.setTemperature(static_cast<int8_t>(number(w[1], -128, 127)));
             return std::string("ok");
         }},
        {"motion",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 4, 4);
             constexpr long long MAX_DPS = 2000;  // the gyroscope's range
             // The three rates are filled in first and handed over together, so an error in the
             // last one does not leave the body with a half-changed motion. "motion 0 0 90" turns
             // the heading a full circle in four seconds.
             Motion motion;
             motion.roll_rate_dps = static_cast<double>(number(w[1], -MAX_DPS, MAX_DPS));
             motion.pitch_rate_dps = static_cast<double>(number(w[2], -MAX_DPS, MAX_DPS));
             motion.heading_rate_dps = static_cast<double>(number(w[3], -MAX_DPS, MAX_DPS));
             t.chip.setMotion(motion);
             return std::string("ok");
         }},
        {"motion-script",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 2, 2);
             t.chip.setMotionScript(motionScript(w[1]));
             return std::string("ok");
         }},
        {"attitude",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 4, 4);
             // The angles may have fractions, unlike the rates of "motion": "attitude 0 12.5 90"
             // is valid.
             t.chip.holdAttitude(degrees(w[1]), degrees(w[2]), degrees(w[3]));
             return std::string("ok");
         }},
        {"mounting",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 2);
             // Without a map the command is a pure query. The reply is read back from the chip in
             // both cases, so it shows the mounting in force and may spell it differently from the
             // argument.
             if (w.size() == 2) {
                 t.chip.setMounting(parseMounting(w[1]));
             }
             return "ok " + mountingMap(t.chip.mounting());
         }},
        {"mag-disturb",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 4, 4);
             // The order is east, north, up. One bad component stops the call, so the earlier
             // disturbance then stays as it was.
             t.chip.setMagneticDisturbance(microtesla(w[1]), microtesla(w[2]), microtesla(w[3]));
             return std::string("ok");
         }},
        {"calibration",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 5, 5);
             // Each level is a two-bit field in CALIB_STAT, hence 0 to 3. The order of the
             // arguments, system, gyroscope, accelerometer, magnetometer, must match the help
             // text.
             t.chip.setCalibrationLevels(static_cast<uint8_t>(number(w[1], 0, 3)),
                                         static_cast<uint8_t>(number(w[2], 0, 3)),
                                         static_cast<uint8_t>(number(w[3], 0, 3)),
                                         static_cast<uint8_t>(number(w[4], 0, 3)));
             return std::string("ok");
         }},
        {"poke",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 4, 4);
             // The register map has two pages, so only 0 and 1 are accepted; register and value
             // may each be any byte.
             t.chip.poke(static_cast<uint8_t>(number(w[1], 0, 1)), byteArgument(w[2]),
                         byteArgument(w[3]));
             return std::string("ok");
         }},
        {"peek",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 3, 3);
             // The "0x" prefix is added here, so the value can be passed straight back to poke.
             return "ok 0x" + hexByte(t.chip.peek(static_cast<uint8_t>(number(w[1], 0, 1)),
                                                  byteArgument(w[2])));
         }},
        {"counts",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             // The counters are fetched in one call, and the reply is built from that one result.
             const FaultCounts counts = t.chip.faultCounts();
             return "ok injected " + std::to_string(counts.injected) + " silent " +
                    std::to_string(counts.silent) + " resets " + std::to_string(counts.resets);
         }},
        {"log",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             return logReply(t.chip);
         }},
        {"clear-log",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             t.chip.clearTransactions();
             return std::string("ok");
         }},
        {"port",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             return portReply(uartOf(t).portSettings());
         }},
        {"stats",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             return statsReply(t);
         }},
        {"clear-stats",
         [](const ControlTargets& t, const Words& w) {
             expectCount(w, 1, 1);
             // Only the faces that exist are cleared, and the reply is "ok" even when there is
             // none. The chip's transfer log and fault counters are not touched; clear-log handles
             // the log.
             if (t.uart != nullptr) {
                 t.uart->resetStats();
             }
             if (t.i2c != nullptr) {
                 t.i2c->bus().resetStats();
             }
             return std::string("ok");
         }},
    };
    return table;
}

}  // namespace

// Returns a reply for bad input too, so the caller need not tell refusals from successes. The
// reply carries no line end.
std::string executeControlCommand(const ControlTargets& targets, const std::string& line) {
    std::istringstream stream(line);
    Words words;
    // Extraction skips white space, so repeated blanks, tabs and a trailing carriage return do no
    // harm. It also means that an argument cannot contain a blank; there is no quoting.
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    // A blank line has to be turned away here, because the code below and expectCount both use the
    // first word.
    if (words.empty()) {
        return "error: empty command";
    }
    // Handled apart from the table, whose entries it lists, so "help" does not appear among the
    // names. Extra words after it are ignored.
    if (words.front() == "help") {
        std::string names = "ok";
        for (const auto& entry : handlers()) {
            names += " " + entry.first;
        }
        return names + " (details: bno055-sim --help)";
    }
    // The match is exact, including case, and abbreviations are not recognised.
    const auto handler = handlers().find(words.front());
    if (handler == handlers().end()) {
        return "error: unknown command '" + words.front() + "' (see help)";
    }
    // Catching std::exception covers CommandError and what the chip or the parsers for scripts and
    // mountings throw from that family, so one bad command becomes a reply and does not unwind
    // into the caller.
    try {
        return handler->second(targets, words);
    } catch (const std::exception& error) {
        // The chip's own checks (out-of-range registers, bad levels) land here too.
        return std::string("error: ") + error.what();
    }
}

}  // namespace bno055sim::tool
