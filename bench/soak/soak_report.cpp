// SPDX-License-Identifier: MIT
#include "soak_report.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace soak {

namespace {

// Formats a number through snprintf, which rounds instead of cutting: 12.36 becomes "12.4" with
// the default single decimal and "12" with none. The buffer bounds the text to 31 characters plus
// the terminator.
std::string fixed(double value, int decimals = 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Text for the summary, in whole milliseconds. An empty value means the event was not seen, and it
// must not print as 0, which would read as an instant recovery. The JSON counterpart is
// JsonObject::optional, which writes null.
std::string optionalMs(const std::optional<double>& value) {
    return value ? fixed(*value, 0) : std::string("never");
}

// Order statistics of a set of times in which some may be absent. The count and the three figures
// cover only the times that are present; the absent ones are counted apart in missing, so count
// plus missing is the size of the input.
struct Spread {
    std::size_t count = 0;
    std::size_t missing = 0;
    double median = 0;
    double p90 = 0;
    double max = 0;
};

// Splits the values into present and absent, then sorts the present ones and picks figures by
// index, without interpolation. With no present value the three figures stay 0 and only missing
// tells what happened.
Spread spreadOf(const std::vector<std::optional<double>>& values) {
    std::vector<double> present;
    Spread spread;
    for (const auto& value : values) {
        if (value) {
            present.push_back(*value);
        } else {
            ++spread.missing;
        }
    }
    spread.count = present.size();
    if (!present.empty()) {
        std::sort(present.begin(), present.end());
        // With an even count this is the upper of the two middle values: for 10, 20, 30, 40 the
        // index is 4 / 2 = 2, giving 30.
        spread.median = present[present.size() / 2];
        // Multiplying before dividing keeps the integer arithmetic exact enough: 20 values give
        // index 180 / 10 = 18, the 19th smallest. With 10 values or fewer the index is the last
        // one, so p90 equals the maximum.
        spread.p90 = present[std::min(present.size() - 1, present.size() * 9 / 10)];
        spread.max = present.back();
    }
    return spread;
}

std::string spreadText(const Spread& spread) {
    std::string text = "median " + fixed(spread.median, 0) + " ms, p90 " + fixed(spread.p90, 0) +
                       " ms, max " + fixed(spread.max, 0) + " ms";
    // The median, p90 and maximum leave out the absent times, so their number has to be shown
    // beside them; otherwise a set with many failures would look as quick as one without any.
    if (spread.missing > 0) {
        text += ", never within the window: " + std::to_string(spread.missing);
    }
    return text;
}

// A minimal JSON writer: the soak's output is flat objects, arrays and plain strings.
std::string quoted(const std::string& text) {
    // Quotes and backslashes get a backslash in front, and control characters become a four-digit
    // hex escape, because JSON forbids them raw inside a string. Everything else is copied byte
    // for byte, so UTF-8 text passes through unchanged.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
            // compare below 0x20 and be escaped as if it were a control character.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Room for the backslash, the letter u, four hex digits and the terminator, seven
            // bytes in all. A newline, for example, comes out with the digits 000a.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Builds one JSON object by appending members to a string in call order. Each adder returns the
// object itself, so calls can be chained, also on a temporary, and str() at the end of the chain
// returns a finished copy. Keys are escaped but not checked for duplicates.
class JsonObject {
  public:
    // The base of the other adders. raw_value goes in as it stands, so it must already be valid
    // JSON: a nested object, an array, a number or a literal. Plain text has to go through text(),
    // which quotes it. The comma depends on whether a member was written before.
    JsonObject& add(const std::string& key, const std::string& raw_value) {
        text_ += (text_.empty() ? "" : ",") + quoted(key) + ":" + raw_value;
        return *this;
    }
    JsonObject& text(const std::string& key, const std::string& value) {
        return add(key, quoted(value));
    }
    // Whole values are written without a decimal point and others with one decimal: 5.0 gives 5
    // and 12.34 gives 12.3. The test compares the value with itself after a round trip through an
    // integer, which lets counters and measured times share one method.
    JsonObject& number(const std::string& key, double value) {
        return add(
            key, fixed(value, value == static_cast<double>(static_cast<long long>(value)) ? 0 : 1));
    }
    JsonObject& flag(const std::string& key, bool value) {
        return add(key, value ? "true" : "false");
    }
    // An absent value becomes null and the key stays, so a script finds the same keys in every
    // fault object.
    JsonObject& optional(const std::string& key, const std::optional<double>& value) {
        return add(key, value ? fixed(*value, 0) : "null");
    }
    std::string str() const { return "{" + text_ + "}"; }

  private:
    std::string text_;
};

// Render must return a std::string holding finished JSON for one item, since its result is joined
// in unchanged and the separator is prepended with string addition. An empty vector gives an empty
// pair of brackets.
template <typename Item, typename Render>
std::string jsonArray(const std::vector<Item>& items, Render render) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? "," : "") + render(items[i]);
    }
    return out + "]";
}

std::string usageJson(const ProcessUsage& usage) {
    return JsonObject()
        .number("fds", usage.open_fds)
        .number("rss_kib", static_cast<double>(usage.rss_kib))
        .number("threads", usage.threads)
        .str();
}

std::string simCountsJson(const SimCounts& counts) {
    return JsonObject()
        .number("injected", static_cast<double>(counts.injected))
        .number("silent", static_cast<double>(counts.silent))
        .number("resets", static_cast<double>(counts.resets))
        .str();
}

std::string logJson(const LogCounts& counts) {
    return JsonObject()
        .number("info", static_cast<double>(counts.info))
        .number("warnings", static_cast<double>(counts.warnings))
        .number("errors", static_cast<double>(counts.errors))
        .str();
}

// Pairs names and values by position and stops at the shorter list, so a surplus name or value is
// left out. It serves both the absolute counters and the per-fault deltas, which share one order
// of names.
std::string diagnosticsJson(const std::vector<std::string>& names,
                            const std::vector<uint64_t>& values) {
    JsonObject object;
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        object.number(names[i], static_cast<double>(values[i]));
    }
    return object.str();
}

std::string usageText(const ProcessUsage& usage) {
    return std::to_string(usage.open_fds) + " fds, " + std::to_string(usage.rss_kib) +
           " KiB RSS, " + std::to_string(usage.threads) + " threads";
}

// Takes one worker's column out of the fault list. Faults without a good reading are kept as empty
// entries, because spreadOf has to count them as missing.
std::vector<std::optional<double>> firstGood(const std::vector<FaultResult>& faults,
                                             std::size_t worker) {
    std::vector<std::optional<double>> values;
    for (const FaultResult& fault : faults) {
        values.push_back(fault.first_good_ms[worker]);
    }
    return values;
}

// Only the faults that changed the chip's configuration: the others would add zeros.
std::vector<std::optional<double>> configRestores(const std::vector<FaultResult>& faults) {
    // A fault whose configuration went wrong and was not restored still adds its empty time, so it
    // appears in the "never within the window" count and does not drop out of the figures.
    std::vector<std::optional<double>> values;
    for (const FaultResult& fault : faults) {
        if (fault.config_wrong_seen) {
            values.push_back(fault.restored_ms);
        }
    }
    return values;
}

// Per fault kind: how many, how many restored, the slowest restore, and what the
// simulator counted beside what the driver counted in the same windows.
void printKindTable(std::ostream& out, const SoakResult& result) {
    // Running sums for one kind. The counters start at zero, which the map relies on when it
    // creates an entry at the first fault of a kind.
    struct Tally {
        int count = 0;
        int restored = 0;
        int workers_only = 0;
        double slowest_ms = 0;
        SimCounts sim;
        std::vector<uint64_t> diagnostics;
        uint64_t driver_resets = 0;
        std::vector<std::optional<double>> recovery_after_end;
    };
    // An ordered map, so the kinds print alphabetically whatever order the faults were injected
    // in.
    std::map<std::string, Tally> by_kind;
    for (const FaultResult& fault : result.faults) {
        Tally& tally = by_kind[fault.kind];
        ++tally.count;
        tally.restored += fault.restored ? 1 : 0;
        tally.workers_only += fault.workers_only ? 1 : 0;
        // Only measured restores compete for the slowest. A kind with none prints 0 ms, which has
        // to be read together with its restored count.
        if (fault.restored_ms) {
            tally.slowest_ms = std::max(tally.slowest_ms, *fault.restored_ms);
        }
        tally.sim.injected += fault.sim_delta.injected;
        tally.sim.silent += fault.sim_delta.silent;
        tally.sim.resets += fault.sim_delta.resets;
        tally.driver_resets += fault.driverResets();
        tally.recovery_after_end.push_back(fault.recoveryAfterEndMs());
        // The first fault of a kind grows the vector from empty to zeros; later faults with the
        // same number of counters leave the sums untouched. This needs all deltas to have the same
        // length, as a shorter one would cut off sums already gathered.
        tally.diagnostics.resize(fault.diagnostics_delta.size());
        for (std::size_t i = 0; i < fault.diagnostics_delta.size(); ++i) {
            tally.diagnostics[i] += fault.diagnostics_delta[i];
        }
    }
    out << "  by kind (sim: broken/unanswered transfers, resets incl. the driver's; driver:";
    for (const std::string& name : result.diagnostics_names) {
        out << " " << name;
    }
    out << "):\n";
    for (const auto& [kind, tally] : by_kind) {
        out << "    " << kind << ": " << tally.count << " (" << tally.workers_only
            << " workers only), restored " << tally.restored << "/" << tally.count << ", slowest "
            << fixed(tally.slowest_ms, 0) << " ms; sim " << tally.sim.injected << "/"
            << tally.sim.silent << "/" << tally.sim.resets << "; driver";
        // The values carry no names here; they follow the order of diagnostics_names printed in
        // the heading above, so both loops must keep the same order.
        for (const uint64_t value : tally.diagnostics) {
            out << " " << value;
        }
        out << "; RST_SYS sent by the driver " << tally.driver_resets
            << "; good reading after the fault's end (slowest worker) "
            << spreadText(spreadOf(tally.recovery_after_end)) << "\n";
    }
}

}  // namespace

uint64_t FaultResult::driverResets() const {
    // A fault of kind "reset" causes one simulator reset itself, which must not be charged to the
    // driver: 3 resets in such a window mean 2 from the driver, while 3 in another kind of window
    // are all counted.
    const uint64_t injected = kind == "reset" ? 1 : 0;
    // The comparison comes before the subtraction because the counters are unsigned: 0 resets less
    // 1 would wrap to a huge number instead of giving 0.
    return sim_delta.resets > injected ? sim_delta.resets - injected : 0;
}

// One worker without a good reading makes the whole result empty, since the recovery is complete
// only when every worker has recovered. Times of 40, 120 and 80 ms give 120; 40, none and 80 give
// no value.
std::optional<double> FaultResult::recoveryAfterEndMs() const {
    std::optional<double> slowest;
    for (const std::optional<double>& value : first_good_after_end_ms) {
        if (!value) {
            return std::nullopt;
        }
        slowest = std::max(slowest.value_or(0.0), *value);
    }
    return slowest;
}

// Sums the workers' own delivery figures, not the per-fault deltas, so records delivered outside
// the fault windows count as well.
uint64_t SoakResult::zeroRecordsDelivered() const {
    uint64_t total = 0;
    for (const DeliveryFigures& figures : workers) {
        total += figures.reset_state;
    }
    return total;
}

double SoakResult::logLinesPerSecond() const {
    const double lines = static_cast<double>(log.info + log.warnings + log.errors);
    // A result without a duration gives 0, which avoids a division by zero in both report forms.
    // For example, 600 lines over 300 s give 2.0.
    return duration_s > 0 ? lines / duration_s : 0.0;
}

int SoakResult::restoredCount() const {
    return static_cast<int>(std::count_if(faults.begin(), faults.end(),
                                          [](const FaultResult& fault) { return fault.restored; }));
}

// Demands more than a good end state. A single recorded file event fails it even if the file
// became good again, and so does one offset read that returned an all-zero or otherwise wrong
// block. Offset reads that merely failed are not held against it.
bool SoakResult::calibrationKept() const {
    return calibration_file_final == fileStateName(FileState::Good) && offsets_final_good &&
           calibration_file_events.empty() && user.offset_reads_zero == 0 &&
           user.offset_reads_other == 0;
}

// Compares two pairs of moments: the start and end of the run, and the process before the handle
// existed against its state after shutdown. Resident memory is judged only between start and end,
// with a tolerance that is inclusive: growth of 1024 KiB passes and 1025 fails. Shrinking always
// passes.
bool SoakResult::noGrowth() const {
    return usage_end.open_fds <= usage_start.open_fds && usage_end.threads <= usage_start.threads &&
           usage_end.rss_kib - usage_start.rss_kib <= kRssToleranceKib &&
           usage_stopped.threads <= usage_before.threads &&
           usage_destroyed.threads <= usage_before.threads &&
           usage_destroyed.open_fds <= usage_before.open_fds;
}

// Looks the counter up by name and then uses its position in all the value lists. It checks each
// fault window on its own first, then the whole run, so that a detection between two windows is
// caught too.
bool SoakResult::frozenOutputsRight() const {
    const auto found =
        std::find(diagnostics_names.begin(), diagnostics_names.end(), "frozen_outputs_detected");
    // Without the counter nothing can be proved, so the target counts as missed.
    if (found == diagnostics_names.end()) {
        return false;
    }
    const auto index = static_cast<std::size_t>(found - diagnostics_names.begin());
    uint64_t during_freezes = 0;
    for (const FaultResult& fault : faults) {
        // Uses at(), which throws std::out_of_range if a fault's list is too short to hold the
        // counter, in place of reading past its end.
        const uint64_t detected = fault.diagnostics_delta.at(index);
        const bool freeze = fault.kind == "freeze-outputs";
        // A freeze needs at least one detection, and several are fine; any other kind of fault
        // needs exactly zero.
        if (freeze ? detected == 0 : detected != 0) {
            return false;
        }
        during_freezes += detected;
    }
    // The counter's growth over the run must be fully explained by the freezes. If the freezes add
    // up to 4, going from 5 to 9 passes, while going from 5 to 10 means one detection happened
    // outside the fault windows.
    return diagnostics_end.at(index) - diagnostics_start.at(index) == during_freezes;
}

bool SoakResult::targetsMet() const {
    // The check for an empty list comes first because 0 restored of 0 faults would otherwise count
    // as a success.
    return !faults.empty() && restoredCount() == static_cast<int>(faults.size()) &&
           calibrationKept() && noGrowth() && frozenOutputsRight();
}

// Writes the sections in a fixed order: each fault, the deliveries, recovery times, totals by
// kind, counters, calibration, process usage and finally the verdicts. It reads the result only
// through its fields and const methods and computes nothing that is stored back.
void printSummary(std::ostream& out, const SoakResult& result) {
    out << "\n=== fault soak over " << result.link << ", seed " << result.seed << ", "
        << fixed(result.duration_s) << " s, " << result.faults.size() << " faults ===\n";
    out << "recorded configuration: " << result.expected_config << "\n\n";

    out << "faults (ms from injection; config = start of the final run of correct checks):\n";
    for (const FaultResult& fault : result.faults) {
        out << "  #" << fault.index << " t=" << fixed(fault.at_s) << "s " << fault.command;
        if (fault.duration_ms > 0) {
            out << " for " << fixed(fault.duration_ms, 0) << " ms";
        }
        out << (fault.workers_only ? " [workers only]" : " [with user thread]");
        // The labels are written out by hand and rely on the worker order in kWorkerNames: 0 is
        // alldata, 1 is raw and 2 is irq. A change to that order or to kWorkers has to be made
        // here and in the zero records below too.
        out << ": good alldata " << optionalMs(fault.first_good_ms[0]) << ", raw "
            << optionalMs(fault.first_good_ms[1]) << ", irq " << optionalMs(fault.first_good_ms[2])
            << " (after its end: " << optionalMs(fault.recoveryAfterEndMs())
            << "); RST_SYS by the driver " << fault.driverResets() << "; config "
            << (fault.restored ? "restored " + optionalMs(fault.restored_ms)
                               : "NOT RESTORED (" + fault.final_difference + ")");
        // Separates a configuration that was never seen wrong from one that went wrong and came
        // back. The first difference is shown even when the fault was not restored, next to the
        // final difference, so both ends of the window can be compared.
        if (!fault.config_wrong_seen && fault.restored) {
            out << " (never wrong)";
        } else if (fault.config_wrong_seen) {
            out << " (first wrong: " << fault.first_difference << ")";
        }
        out << "; zero records " << fault.reset_state_delta[0] << "/" << fault.reset_state_delta[1]
            << "/" << fault.reset_state_delta[2] << "; diag +";
        for (std::size_t i = 0; i < fault.diagnostics_delta.size(); ++i) {
            out << (i ? "/" : "") << fault.diagnostics_delta[i];
        }
        out << "\n";
    }

    out << "\ndeliveries (after the warm-up):\n";
    for (std::size_t w = 0; w < kWorkers; ++w) {
        const DeliveryFigures& f = result.workers[w];
        out << "  " << kWorkerNames[w] << ": " << f.deliveries << " delivered, " << f.good
            << " good, " << f.reset_state << " all-zero (chip in reset state; "
            << f.reset_state_in_config_call << " of them during a user configuration call), "
            << f.wrong_placement << " wrong placement, " << f.implausible
            << " implausible; longest gap " << fixed(f.longest_gap_ms, 0)
            << " ms, longest without a good reading " << fixed(f.longest_good_gap_ms, 0)
            << " ms (until t=" << fixed(f.longest_good_gap_end_s) << "s)\n";
    }

    out << "\ntime to restore after a fault:\n";
    for (std::size_t w = 0; w < kWorkers; ++w) {
        out << "  first good " << kWorkerNames[w]
            << " reading: " << spreadText(spreadOf(firstGood(result.faults, w))) << "\n";
    }
    // One value per fault, that of its slowest worker, unlike the lines above, which treat each
    // worker separately. A fault after which some worker never recovered is counted as missing.
    std::vector<std::optional<double>> after_end;
    for (const FaultResult& fault : result.faults) {
        after_end.push_back(fault.recoveryAfterEndMs());
    }
    out << "  first good reading of every worker after the fault's end: "
        << spreadText(spreadOf(after_end)) << "\n";
    const auto restores = configRestores(result.faults);
    // The number in brackets includes the faults that were never restored, because configRestores
    // keeps their empty entries.
    out << "  configuration held again (" << restores.size()
        << " faults changed it): " << spreadText(spreadOf(restores)) << "\n";
    printKindTable(out, result);
    out << "\nconfig restored after " << result.restoredCount() << " of " << result.faults.size()
        << " faults\n";

    out << "\nuser thread: " << result.user.reads_ok << " reads ok, " << result.user.reads_failed
        << " failed; " << result.user.config_calls << " configuration calls; offset reads "
        << result.user.offset_reads_good << " good, " << result.user.offset_reads_failed
        << " failed, " << result.user.offset_reads_zero << " all-zero, "
        << result.user.offset_reads_other << " other; saves " << result.user.saves_ok << " ok, "
        << result.user.saves_failed << " failed\n";
    for (const std::string& event : result.user.offset_read_events) {
        out << "  offset read returned a wrong block: " << event << "\n";
    }

    out << "\ndiagnostics (start -> end):";
    // Runs over the names and indexes both value lists directly, so each must be at least as long
    // as diagnostics_names.
    for (std::size_t i = 0; i < result.diagnostics_names.size(); ++i) {
        out << " " << result.diagnostics_names[i] << " " << result.diagnostics_start[i] << " -> "
            << result.diagnostics_end[i];
    }
    out << "\nsimulator (start -> end): injected " << result.sim_start.injected << " -> "
        << result.sim_end.injected << ", silent " << result.sim_start.silent << " -> "
        << result.sim_end.silent << ", resets " << result.sim_start.resets << " -> "
        << result.sim_end.resets << "\n";
    out << "driver log: " << result.log.info << " info, " << result.log.warnings << " warnings, "
        << result.log.errors << " errors (" << fixed(result.logLinesPerSecond())
        << " lines a second)\n";
    // Adds up the fault windows only, while the simulator line above covers the whole run and
    // includes injected resets, so the two numbers need not agree.
    uint64_t driver_resets = 0;
    for (const FaultResult& fault : result.faults) {
        driver_resets += fault.driverResets();
    }
    out << "RST_SYS sent by the driver during the faults: " << driver_resets
        << "; zero records delivered: " << result.zeroRecordsDelivered() << "\n";

    out << "\ncalibration file: final state " << result.calibration_file_final << "; looks:";
    for (const auto& entry : result.calibration_file_looks) {
        out << " " << entry.first << " " << entry.second;
    }
    out << "\n";
    for (const std::string& event : result.calibration_file_events) {
        out << "  " << event << "\n";
    }
    out << "offset block read at the end: " << result.offsets_final
        << (result.offsets_final_good ? " (the good block)" : " (NOT the good block)") << "\n";

    out << "\nprocess: before the handle " << usageText(result.usage_before) << "\n"
        << "         running, start     " << usageText(result.usage_start) << "\n"
        << "         running, end       " << usageText(result.usage_end) << "\n"
        << "         workers stopped    " << usageText(result.usage_stopped) << "\n"
        << "         handle destroyed   " << usageText(result.usage_destroyed) << "\n";

    // Spells out each target separately, so a reader can see which one failed; the JSON form gives
    // the combined result of targetsMet() as well.
    out << "\ntargets: config restored after every fault "
        << (result.restoredCount() == static_cast<int>(result.faults.size()) ? "yes" : "NO")
        << ", calibration never lost " << (result.calibrationKept() ? "yes" : "NO")
        << ", no growth " << (result.noGrowth() ? "yes" : "NO")
        << ", frozen outputs noticed after every freeze and never otherwise "
        << (result.frozenOutputsRight() ? "yes" : "NO") << "\n";
}

// Renders the nested parts into strings first and then joins them in one chain, using add() for
// what is already JSON and text() for what still needs quoting. The expected configuration, the
// final offset block and the list of offset read events appear only in the summary.
std::string toJson(const SoakResult& result) {
    std::string workers = "{";
    for (std::size_t w = 0; w < kWorkers; ++w) {
        const DeliveryFigures& f = result.workers[w];
        // Keyed by worker name and not by position, so scripts do not depend on the worker order.
        workers += (w ? "," : "") + quoted(kWorkerNames[w]) + ":" +
                   JsonObject()
                       .number("deliveries", static_cast<double>(f.deliveries))
                       .number("good", static_cast<double>(f.good))
                       .number("reset_state", static_cast<double>(f.reset_state))
                       .number("reset_state_in_config_call",
                               static_cast<double>(f.reset_state_in_config_call))
                       .number("wrong_placement", static_cast<double>(f.wrong_placement))
                       .number("implausible", static_cast<double>(f.implausible))
                       .number("longest_gap_ms", f.longest_gap_ms)
                       .number("longest_good_gap_ms", f.longest_good_gap_ms)
                       .str();
    }
    workers += "}";
    // Called once per fault. It captures the result because the names of the diagnostics counters
    // are stored there once, while each fault holds only the bare numbers.
    const std::string faults = jsonArray(result.faults, [&](const FaultResult& fault) {
        JsonObject object;
        object.number("index", fault.index)
            .number("at_s", fault.at_s)
            .text("kind", fault.kind)
            .text("command", fault.command)
            .number("duration_ms", fault.duration_ms)
            .number("window_ms", fault.window_ms);
        for (std::size_t w = 0; w < kWorkers; ++w) {
            // The key is composed from the worker's name, for example first_good_raw_ms. Renaming
            // a worker therefore renames keys that scripts may read.
            object.optional(std::string("first_good_") + kWorkerNames[w] + "_ms",
                            fault.first_good_ms[w]);
        }
        for (std::size_t w = 0; w < kWorkers; ++w) {
            object.optional(std::string("first_good_after_end_") + kWorkerNames[w] + "_ms",
                            fault.first_good_after_end_ms[w]);
        }
        object.number("driver_resets", static_cast<double>(fault.driverResets()));
        object.flag("workers_only", fault.workers_only)
            .flag("config_wrong_seen", fault.config_wrong_seen)
            .text("first_difference", fault.first_difference)
            .number("checks_during_config_calls", fault.checks_during_config_calls)
            .flag("restored", fault.restored)
            .optional("restored_ms", fault.restored_ms)
            .text("final_difference", fault.final_difference)
            .add("diagnostics_delta",
                 diagnosticsJson(result.diagnostics_names, fault.diagnostics_delta))
            .add("sim_delta", simCountsJson(fault.sim_delta))
            .add("log_delta", logJson(fault.log_delta));
        // Joined by hand because jsonArray takes a std::vector and these deltas are in a
        // std::array. The order is that of kWorkerNames.
        std::string zero = "[";
        for (std::size_t w = 0; w < kWorkers; ++w) {
            zero += (w ? "," : "") + std::to_string(fault.reset_state_delta[w]);
        }
        object.add("zero_records", zero + "]");
        return object.str();
    });
    std::string looks = "{";
    // A map has no index to test, so a flag marks the first entry, the one that gets no comma in
    // front. The states come out in the map's sorted order.
    bool first = true;
    for (const auto& entry : result.calibration_file_looks) {
        looks += (first ? "" : ",") + quoted(entry.first) + ":" + std::to_string(entry.second);
        first = false;
    }
    looks += "}";
    const UserFigures& u = result.user;
    return JsonObject()
        .text("link", result.link)
        .number("seed", static_cast<double>(result.seed))
        .number("duration_s", result.duration_s)
        .number("faults_injected", static_cast<double>(result.faults.size()))
        .number("config_restored", result.restoredCount())
        .flag("calibration_kept", result.calibrationKept())
        .flag("no_growth", result.noGrowth())
        .flag("targets_met", result.targetsMet())
        .add("workers", workers)
        .add("user", JsonObject()
                         .number("reads_ok", static_cast<double>(u.reads_ok))
                         .number("reads_failed", static_cast<double>(u.reads_failed))
                         .number("config_calls", static_cast<double>(u.config_calls))
                         .number("offset_reads_good", static_cast<double>(u.offset_reads_good))
                         .number("offset_reads_failed", static_cast<double>(u.offset_reads_failed))
                         .number("offset_reads_zero", static_cast<double>(u.offset_reads_zero))
                         .number("offset_reads_other", static_cast<double>(u.offset_reads_other))
                         .number("saves_ok", static_cast<double>(u.saves_ok))
                         .number("saves_failed", static_cast<double>(u.saves_failed))
                         .str())
        .add("diagnostics_start",
             diagnosticsJson(result.diagnostics_names, result.diagnostics_start))
        .add("diagnostics_end", diagnosticsJson(result.diagnostics_names, result.diagnostics_end))
        .add("sim_start", simCountsJson(result.sim_start))
        .add("sim_end", simCountsJson(result.sim_end))
        .add("log", logJson(result.log))
        .number("log_lines_per_second", result.logLinesPerSecond())
        .number("zero_records_delivered", static_cast<double>(result.zeroRecordsDelivered()))
        .text("calibration_file_final", result.calibration_file_final)
        .add("calibration_file_looks", looks)
        .add("calibration_file_events", jsonArray(result.calibration_file_events,
                                                  [](const std::string& e) { return quoted(e); }))
        .flag("offsets_final_good", result.offsets_final_good)
        .add("usage_before", usageJson(result.usage_before))
        .add("usage_start", usageJson(result.usage_start))
        .add("usage_end", usageJson(result.usage_end))
        .add("usage_stopped", usageJson(result.usage_stopped))
        .add("usage_destroyed", usageJson(result.usage_destroyed))
        .add("faults", faults)
        .str();
}

}  // namespace soak
