// SPDX-License-Identifier: MIT
// bno055 stream: readings at a fixed rate as CSV, JSON lines or a table, each with a
// monotonic time stamp and a sequence number; a summary on stderr at the end.
//
// The sequence number counts periods since the start: a period whose reading failed or was
// skipped because the reading before it overran shows as a gap in `seq`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "command.hpp"
#include "exit_codes.hpp"
#include "periodic_wait.hpp"
#include "sample.hpp"
#include "signal_wait.hpp"

namespace bno055tool {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr double MAX_STREAM_RATE_HZ = 1000.0;
// The last column of CSV and JSONL whenever the field is read.
constexpr const char* MAGNETIC_COLUMN = "magnetic_disturbance";

struct StreamOptions {
    double rate_hz = 50.0;
    double duration_s = 0.0;
    std::string format;
    std::string fields;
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
        std::snprintf(cell, sizeof cell, " %8s", name.c_str());
        line += cell;
    }
    std::snprintf(cell, sizeof cell, "%8s %6s", "t", "seq");
    return cell + line + "\n";
}

// `magnetic`: the disturbance flag when the field is read (CSV and JSONL only; its column
// is the last one).
std::string line(Format format, const std::vector<std::string>& columns, double t, long seq,
                 const std::vector<double>& values, std::optional<bool> magnetic) {
    char cell[48];
    if (format == Format::Jsonl) {
        Json object = Json::object();
        object["t"] = std::round(t * 1e6) / 1e6;
        object["seq"] = seq;
        for (std::size_t i = 0; i < values.size(); ++i) {
            object[columns[i]] = values[i];
        }
        if (magnetic) {
            object[MAGNETIC_COLUMN] = *magnetic;
        }
        return object.dump() + "\n";
    }
    if (format == Format::Csv) {
        std::snprintf(cell, sizeof cell, "%.6f,%ld", t, seq);
        std::string text = cell;
        for (double value : values) {
            text += "," + formatNumber(value);
        }
        if (magnetic) {
            text += *magnetic ? ",true" : ",false";
        }
        return text + "\n";
    }
    std::snprintf(cell, sizeof cell, "%8.2f %6ld", t, seq);
    std::string text = cell;
    for (double value : values) {
        std::snprintf(cell, sizeof cell, " %8.2f", value);
        text += cell;
    }
    return text + "\n";
}

struct Tally {
    long samples = 0;
    long failed = 0;
    double last_t = -1.0;
    double longest_gap = 0.0;
};

// Named only when it happened: the chip's outputs stopped updating and the driver reset it.
std::string frozenOutputsText(uint32_t resets) {
    if (resets == 0) {
        return "";
    }
    return ", " + std::to_string(resets) + (resets == 1 ? " reset" : " resets") +
           " for frozen outputs";
}

void printSummary(const Tally& tally, const PeriodicWait& wait, double rate_hz,
                  const tarvik::Diagnostics& before, const tarvik::Diagnostics& after,
                  const std::string& plan) {
    // Samples per period offered, times the rate: a run of 0.25 s at 10 Hz offers three
    // periods (0, 0.1 and 0.2 s) and reads three samples, which is 10 Hz, not 12.
    const long offered = wait.periodsOffered();
    const double achieved = offered > 0 ? rate_hz * tally.samples / offered : 0.0;
    std::fprintf(
        stderr,
        "bno055 stream: %ld samples in %.2f s, %.1f Hz achieved (%.1f Hz asked), "
        "longest gap %.3f s, %ld failed samples, %u read failures, %u reconnections%s "
        "(%s)\n",
        tally.samples, wait.covered(), achieved, rate_hz, tally.longest_gap, tally.failed,
        after.read_failures - before.read_failures,
        after.reconnect_attempts - before.reconnect_attempts,
        frozenOutputsText(after.frozen_outputs_detected - before.frozen_outputs_detected).c_str(),
        plan.c_str());
}

int run(const StreamOptions& options, const ConnectionOptions& connection) {
    // On a terminal without --fields: the orientation and the calibration levels, which
    // fit a line; every field is for programs (or asked for).
    const Format format = parseFormat(options.format);
    const std::vector<Field> fields =
        parseFields(options.fields.empty() ? (format == Format::Table ? "euler,calib" : "all")
                                           : options.fields);
    // Taken before connecting, so that a Ctrl-C during the start-up ends the run cleanly.
    SignalWait signals;
    Chip chip = connect(connection);
    ensureRunning(chip, options.mode);

    const std::vector<std::string> columns =
        format == Format::Table ? tableColumnNames(fields) : columnNames(fields);
    // The table stays within a terminal's line: the flag goes to the machine formats.
    const bool judges_field = hasField(fields, Field::Mag) && format != Format::Table;
    if (format == Format::Csv) {
        std::vector<std::string> named = columns;
        if (judges_field) {
            named.emplace_back(MAGNETIC_COLUMN);
        }
        emit(header(format, named));
    } else if (format == Format::Table) {
        emit(header(format, columns));
    }
    tarvik::MagneticDisturbanceCheck magnetic_check;
    const tarvik::Diagnostics before = chip.imu->getDiagnostics();
    std::optional<PeriodicWait::Clock::duration> limit;
    if (options.duration_s > 0.0) {
        limit =
            std::chrono::duration_cast<PeriodicWait::Clock::duration>(Seconds(options.duration_s));
    }
    PeriodicWait wait(
        signals,
        std::chrono::duration_cast<PeriodicWait::Clock::duration>(Seconds(1.0 / options.rate_hz)),
        limit);

    Tally tally;
    while (wait.next() == PeriodicWait::Next::Due) {
        const double t = wait.elapsed();
        Sample sample;
        if (!readSample(*chip.imu, fields, sample)) {
            ++tally.failed;
            continue;
        }
        const std::vector<double> values = format == Format::Table
                                               ? tableColumnValues(fields, sample)
                                               : columnValues(fields, sample);
        std::optional<bool> magnetic;
        if (judges_field) {
            const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(t));
            magnetic = checkMagneticField(magnetic_check, fields, sample, at).disturbed;
        }
        emit(line(format, columns, t, wait.period(), values, magnetic));
        if (tally.last_t >= 0.0) {
            tally.longest_gap = std::max(tally.longest_gap, t - tally.last_t);
        }
        tally.last_t = t;
        ++tally.samples;
    }
    printSummary(tally, wait, options.rate_hz, before, chip.imu->getDiagnostics(),
                 readPlan(fields));
    // Ctrl-C is how an unbounded stream ends: a normal end. A failed sample is not: the
    // data is incomplete.
    if (tally.failed > 0) {
        throw ToolError(kExitFailure, std::to_string(tally.failed) + " of " +
                                          std::to_string(tally.failed + tally.samples) +
                                          " samples failed; the data is incomplete");
    }
    return kExitOk;
}

}  // namespace

Command addStreamCommand(CLI::App& app, const ConnectionOptions& connection) {
    auto options = std::make_shared<StreamOptions>();
    CLI::App* command = app.add_subcommand(
        "stream",
        "Readings at a fixed rate until --duration or Ctrl-C. Each line carries t (seconds "
        "since the start, monotonic) and seq (the period's number). CSV and JSONL: radians "
        "(roll, pitch, heading), rad/s, m/s², µT, °C, and last magnetic_disturbance "
        "(true/false) whenever mag is read; the table: degrees and dps. A summary "
        "goes to stderr at the end; exit status 1 when any sample failed");
    command->add_option("--rate", options->rate_hz, "readings per second (default 50)")
        ->type_name("HZ")
        ->check(CLI::Range(0.001, MAX_STREAM_RATE_HZ));
    command
        ->add_option("--duration", options->duration_s,
                     "stop after S seconds (default: until Ctrl-C)")
        ->type_name("S")
        ->check(CLI::NonNegativeNumber);
    command
        ->add_option("--format", options->format,
                     "csv (with a header line), jsonl (one object per line) or table; "
                     "default table on a terminal, csv otherwise")
        ->type_name("csv|jsonl|table")
        ->check(CLI::IsMember({"csv", "jsonl", "table"}));
    command
        ->add_option("--fields", options->fields,
                     "comma-separated: " + fieldNames() +
                         " (default all; euler,calib in the table on a terminal). One field is "
                         "read alone, accel/mag/gyro together in the 18-byte burst, anything "
                         "else in the 45-byte burst")
        ->type_name("LIST");
    addModeOption(*command, options->mode, "mode to start a chip in CONFIGMODE in");
    command->footer(examples({"bno055 --sim stream --rate 50 --duration 2 --format csv",
                              "bno055 stream --fields euler,calib --format jsonl > run.jsonl"}));
    return {command, [options, &connection] { return run(*options, connection); }};
}

}  // namespace bno055tool
