// SPDX-License-Identifier: MIT
// Output shared by the subcommands: flushed lines, JSON, help examples, the --mode option.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

void emit(const std::string& text) {
    // SIGPIPE is ignored (main), so a reader that went away shows as EPIPE here.
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF) {
        if (errno == EPIPE) {
            throw OutputClosed{};
        }
        throw ToolError(kExitFailure,
                        std::string("cannot write the output: ") + std::strerror(errno));
    }
}

void emitJson(const Json& value) { emit(value.dump(2) + "\n"); }

std::string exitStatusHelp() {
    std::string text = "Exit status:";
    for (const ExitStatus& status : kExitStatuses) {
        text += "\n  " + std::to_string(status.code) +
                std::string(status.code < 10    ? "    "
                            : status.code < 100 ? "   "
                                                : "  ") +
                status.meaning;
    }
    return text;
}

std::string examples(std::initializer_list<const char*> lines) {
    std::string text = "Example:";
    for (const char* line : lines) {
        text += "\n  ";
        text += line;
    }
    return text;
}

void addModeOption(CLI::App& command, std::string& mode_text, const char* what) {
    command.add_option("--mode", mode_text, std::string(what) + " (default NDOF): " + modeNames())
        ->type_name("MODE")
        ->check([](const std::string& text) {
            return parseMode(text) ? std::string() : "unknown mode " + text;
        });
}

tarvik::OpMode modeFromOption(const std::string& mode_text) {
    return mode_text.empty() ? tarvik::OpMode::NDOF : *parseMode(mode_text);
}

}  // namespace bno055tool
