// SPDX-License-Identifier: MIT
// What every subcommand file provides, and the output helpers they share.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "connection.hpp"

namespace bno055tool {

using Json = nlohmann::ordered_json;

// One subcommand: its parser node and what runs when it was chosen (returns the exit code).
struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

// Each adds itself to `app`; `connection` is filled in by the parse before `run` is called.
Command addInfoCommand(CLI::App& app, const ConnectionOptions& connection);
Command addReadCommand(CLI::App& app, const ConnectionOptions& connection);
Command addStreamCommand(CLI::App& app, const ConnectionOptions& connection);
Command addCalibrateCommand(CLI::App& app, const ConnectionOptions& connection);
Command addCalibrationCommand(CLI::App& app, const ConnectionOptions& connection);
Command addDumpCommand(CLI::App& app, const ConnectionOptions& connection);
Command addSelftestCommand(CLI::App& app, const ConnectionOptions& connection);
Command addResetCommand(CLI::App& app, const ConnectionOptions& connection);
Command addModeCommand(CLI::App& app, const ConnectionOptions& connection);
Command addPlacementCommand(CLI::App& app, const ConnectionOptions& connection);
Command addServeCommand(CLI::App& app, const ConnectionOptions& connection);
Command addRecordCommand(CLI::App& app, const ConnectionOptions& connection);
Command addCrystalCommand(CLI::App& app, const ConnectionOptions& connection);
Command addScanCommand(CLI::App& app, const ConnectionOptions& connection);
Command addDoctorCommand(CLI::App& app, const ConnectionOptions& connection);

// stdout was closed by its reader (e.g. `| head`): the program ends quietly.
struct OutputClosed {};

// Writes `text` to stdout and flushes it, so that a pipe sees every line as it is made.
// Throws OutputClosed when the reader has gone.
void emit(const std::string& text);
void emitJson(const Json& value);
// The exit statuses as --help lists them.
std::string exitStatusHelp();
// "P0".."P7" style help footer: "Example:\n  bno055 --sim info" lines.
std::string examples(std::initializer_list<const char*> lines);
// --help of `app` lists the options an option excludes in the order `app` declared them.
void listExclusionsInDeclaredOrder(CLI::App& app);

// The option --mode shared by the commands that may start the chip.
void addModeOption(CLI::App& command, std::string& mode_text, const char* what);
tarvik::OpMode modeFromOption(const std::string& mode_text);

}  // namespace bno055tool
