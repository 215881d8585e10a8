// SPDX-License-Identifier: MIT
// Output shared by the subcommands: flushed lines, JSON, help examples, the --mode option.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

// CLI11 lists the options that an option excludes in the order of their addresses, which
// follows the heap's layout and so changes from one build to another. This lists them in
// the order the command declared them, so that --help reads the same from every build.
class DeclaredOrderFormatter : public CLI::Formatter {
  public:
    explicit DeclaredOrderFormatter(const CLI::App& app) : app_(app) {}

    std::string make_option_opts(const CLI::Option* option) const override {
        const std::string text = CLI::Formatter::make_option_opts(option);
        const std::string label = " " + get_label("Excludes") + ":";
        const std::size_t at = text.find(label);
        const std::set<CLI::Option*> excluded = option->get_excludes();
        if (at == std::string::npos) {
            return text;
        }
        std::string names;
        std::size_t listed = 0;
        for (const CLI::Option* declared : app_.get_options()) {
            if (std::any_of(excluded.begin(), excluded.end(),
                            [declared](const CLI::Option* other) { return other == declared; })) {
                names += " " + declared->get_name();
                ++listed;
            }
        }
        // The list ends CLI11's text; an option of another command keeps CLI11's order.
        return listed == excluded.size() ? text.substr(0, at + label.size()) + names : text;
    }

  private:
    const CLI::App& app_;
};

}  // namespace

void listExclusionsInDeclaredOrder(CLI::App& app) {
    app.formatter(std::make_shared<DeclaredOrderFormatter>(app));
}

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
