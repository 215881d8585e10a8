// bno055 stream: readings at a fixed rate as CSV, JSON lines or a table, each with a
// monotonic time stamp and a sequence number; a summary on stderr at the end.
//
// The sequence number counts periods since the start: a period whose reading failed or was
// skipped because the reading before it overran shows as a gap in `seq`.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "command.hpp"
#include "exit_codes.hpp"
#include "sample.hpp"
#include "signal_wait.hpp"

namespace bno055tool {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double MAX_RATE_HZ = 1000.0;

struct StreamOptions {
    double rate_hz = 50.0;
    double duration_s = 0.0;
    std::string format;
    std::string fields = "all";
    std::string mode;
};

enum class Format { Csv, Jsonl, Table };

Format parseFormat(const std::string& text) {
    if (text == "csv") return Format::Csv;
    if (text == "jsonl") return Format::Jsonl;
    if (text == "table") return Format::Table;
    // Without --format: a table for a person at a terminal, CSV for a program.
    return ::isatty(STDOUT_FILENO) ? Format::Table : Format::Csv;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) {
        text += text.empty() ? "" : separator;
        text += part;
    }
    return text;
}

std::string header(Format format, const std::vector<std::string>& columns) {
    if (format == Format::Csv) {
        return "t,seq," + join(columns, ",") + "\n";
    }
    std::string line;
    char cell[32];
    for (const std::string& name : columns) {
        std::snprintf(cell, sizeof cell, " %11s", name.c_str());
        line += cell;
    }
    std::snprintf(cell, sizeof cell, "%10s %7s", "t", "seq");
    return cell + line + "\n";
}

std::string line(Format format, const std::vector<std::string>& columns, double t, long seq,
                 const std::vector<double>& values) {
    char cell[48];
    if (format == Format::Jsonl) {
        Json object = Json::object();
        object["t"] = std::round(t * 1e6) / 1e6;
        object["seq"] = seq;
        for (std::size_t i = 0; i < values.size(); ++i) {
            object[columns[i]] = values[i];
        }
        return object.dump() + "\n";
    }
    if (format == Format::Csv) {
        std::snprintf(cell, sizeof cell, "%.6f,%ld", t, seq);
        std::string text = cell;
        for (double value : values) {
            text += "," + formatNumber(value);
        }
        return text + "\n";
    }
    std::snprintf(cell, sizeof cell, "%10.3f %7ld", t, seq);
    std::string text = cell;
    for (double value : values) {
        std::snprintf(cell, sizeof cell, " %11.4f", value);
        text += cell;
    }
    return text + "\n";
}

struct Tally {
    long samples = 0;
    long failed = 0;
    double first_t = -1.0;
    double last_t = -1.0;
    double longest_gap = 0.0;
};

void printSummary(const Tally& tally, double elapsed_s, double rate_hz,
                  const tarvik::Diagnostics& before, const tarvik::Diagnostics& after,
                  const std::string& plan) {
    const double achieved = elapsed_s > 0.0 ? tally.samples / elapsed_s : 0.0;
    std::fprintf(stderr,
                 "bno055 stream: %ld samples in %.2f s, %.1f Hz achieved (%.1f Hz asked), "
                 "longest gap %.3f s, %ld failed samples, %u read failures, %u reconnections "
                 "(%s)\n",
                 tally.samples, elapsed_s, achieved, rate_hz, tally.longest_gap, tally.failed,
                 after.read_failures - before.read_failures,
                 after.reconnect_attempts - before.reconnect_attempts, plan.c_str());
}

int run(const StreamOptions& options, const ConnectionOptions& connection) {
    const std::vector<Field> fields = parseFields(options.fields);
    const Format format = parseFormat(options.format);
    // Taken before connecting, so that a Ctrl-C during the start-up ends the run cleanly.
    SignalWait signals;
    Chip chip = connect(connection);
    ensureRunning(chip, modeFromOption(options.mode));

    const std::vector<std::string> columns = columnNames(fields);
    if (format != Format::Jsonl) {
        emit(header(format, columns));
    }
    const tarvik::Diagnostics before = chip.imu->getDiagnostics();
    const auto period = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / options.rate_hz));
    const Clock::time_point start = Clock::now();
    const bool bounded = options.duration_s > 0.0;
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(Seconds(options.duration_s));

    Tally tally;
    for (long tick = 0;;) {
        const Clock::time_point due = start + period * tick;
        if (bounded && due >= end) {
            break;
        }
        if (signals.until(due)) {
            break;
        }
        const double t = Seconds(Clock::now() - start).count();
        Sample sample;
        if (readSample(*chip.imu, fields, sample)) {
            emit(line(format, columns, t, tick, columnValues(fields, sample)));
            if (tally.last_t >= 0.0) {
                tally.longest_gap = std::max(tally.longest_gap, t - tally.last_t);
            }
            tally.last_t = t;
            ++tally.samples;
        } else {
            ++tally.failed;
        }
        // A reading that overran its period skips the periods it overlapped.
        const long behind = static_cast<long>((Clock::now() - start) / period);
        tick = std::max(tick + 1, behind + 1);
    }
    // A run that lasted its whole --duration is measured over that duration: the last
    // period ends there, not at the last reading.
    const double elapsed = bounded && !signals.interrupted()
                               ? options.duration_s
                               : Seconds(Clock::now() - start).count();
    printSummary(tally, elapsed, options.rate_hz, before, chip.imu->getDiagnostics(),
                 readPlan(fields));
    // Ctrl-C is how an unbounded stream ends: a normal end.
    return kExitOk;
}

}  // namespace

Command addStreamCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<StreamOptions>();
    CLI::App* command = app.add_subcommand(
        "stream",
        "Readings at a fixed rate until --duration or Ctrl-C. Each line carries t (seconds "
        "since the start, monotonic) and seq (the period's number); units: radians, rad/s, "
        "m/s², µT, °C. A summary goes to stderr at the end");
    command->add_option("--rate", options->rate_hz, "readings per second (default 50)")
        ->type_name("HZ")
        ->check(CLI::Range(0.001, MAX_RATE_HZ));
    command
        ->add_option("--duration", options->duration_s,
                     "stop after S seconds (default: until Ctrl-C)")
        ->type_name("S")
        ->check(CLI::NonNegativeNumber);
    command
        ->add_option("--format", options->format,
                     "csv (with a header line), jsonl (one object per line) or table; "
                     "default table on a terminal, csv otherwise")
        ->check(CLI::IsMember({"csv", "jsonl", "table"}));
    command
        ->add_option("--fields", options->fields,
                     "comma-separated: " + fieldNames() +
                         " (default all). One field is read alone, accel/mag/gyro together "
                         "in the 18-byte burst, anything else in the 45-byte burst")
        ->type_name("LIST");
    addModeOption(*command, options->mode, "mode to start a chip in CONFIGMODE in");
    command->footer(examples({"bno055 --sim stream --rate 50 --duration 2 --format csv",
                              "bno055 stream --fields euler,calib --format jsonl > run.jsonl"}));
    return {command, [options, &connection] { return run(*options, connection); }};
}

}  // namespace bno055tool
