// SPDX-License-Identifier: MIT
#include "reference_pages.hpp"

#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "chip_words.hpp"
#include "exit_codes.hpp"

namespace bno055tool {

namespace {

// The filter accepts everything on purpose: without a filter, CLI11 returns only the subcommands
// parsed from the command line, not the whole tree.
std::vector<const CLI::App*> subcommandsOf(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

// Drops the option whose first long name is "help"; collect adds --help back for bash. Positionals
// and short-only options have no long name, so empty() must be tested before front().
std::vector<const CLI::Option*> optionsOf(const CLI::App& app) {
    return app.get_options([](const CLI::Option* option) {
        return option->get_lnames().empty() || option->get_lnames().front() != "help";
    });
}

// --- roff ---

// Text as roff reads it: backslashes and hyphens escaped, a line never starting with a
// control character, and every non-ASCII character (µ, °, ²) as its Unicode escape.
std::string roff(const std::string& text) {
    std::string out;
    // The loop has no step of its own, because a pass consumes one ASCII byte or a whole
    // multi-byte sequence.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const char c = text[i++];
            if (c == '\\') {
                out += "\\e";
            } else if (c == '-') {
                // roff may set a bare hyphen as a typographic one; the escaped form stays a minus
                // sign, so option names can be copied from the page.
                out += "\\-";
            } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
                // The zero-width \& keeps the character from being first on its line. Only the
                // text converted so far is examined: ".bin" at the start becomes "\&.bin", while
                // the dot in "a.bin" is left alone.
                out += "\\&";
                out += c;
            } else {
                out += c;
            }
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, its code point from all bytes.
        const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        unsigned code = byte & (0xFF >> (length + 1));
        // The size test stops at the end of the text if the last sequence is cut short.
        for (int k = 1; k < length && i + k < text.size(); ++k) {
            // Each continuation byte adds six bits. For µ (C2 B5) the lead gives 2, then 2 << 6 |
            // 0x35 is 0xB5, written as \[u00B5].
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\[u%04X]", code);
        out += escaped;
        i += length;
    }
    return out;
}

// Joins the short names, then the long ones, with commas and appends the value's type, as in
// "--address ADDR".
std::string optionSynopsis(const CLI::Option& option) {
    std::string names;
    for (const std::string& name : option.get_snames()) {
        names += (names.empty() ? "-" : ", -") + name;
    }
    for (const std::string& name : option.get_lnames()) {
        names += (names.empty() ? "--" : ", --") + name;
    }
    // A positional has neither short nor long names, so the list is still empty here and its own
    // name is used.
    if (!option.nonpositional()) {
        names = option.get_name(true);
    }
    const std::string type = option.get_type_name();
    // A plain flag expects a minimum of zero values and gets no type after it.
    if (option.get_expected_min() > 0 && option.nonpositional() && !type.empty()) {
        names += " " + type;
    }
    return names;
}

// Under .TP the next line is the tag and the text after it the indented body, so the names and the
// description must stay on separate lines.
void manOptions(const CLI::App& app, std::ostringstream& out) {
    for (const CLI::Option* option : optionsOf(app)) {
        out << ".TP\n.B " << roff(optionSynopsis(*option)) << "\n"
            << roff(option->get_description()) << "\n";
    }
}

// Walks the tree depth first, so nested commands follow their parent's options. The prefix grows
// by one name and a space per level, giving each heading its full command path.
void manCommands(const CLI::App& app, const std::string& prefix, std::ostringstream& out) {
    for (const CLI::App* command : subcommandsOf(app)) {
        const std::string name = prefix + command->get_name();
        out << ".SS " << roff(name) << "\n" << roff(command->get_description()) << "\n";
        manOptions(*command, out);
        manCommands(*command, name + " ", out);
    }
}

// --- bash ---

std::string words(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& word : list) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Counts from 0 up to NDOF, so it relies on the mode values being contiguous and NDOF being the
// highest; a mode numbered above it would not be offered.
std::vector<std::string> modeWords() {
    std::vector<std::string> names;
    for (int value = 0; value <= static_cast<int>(tarvik::OpMode::NDOF); ++value) {
        names.push_back(modeName(static_cast<uint8_t>(value)));
    }
    return names;
}

// The values an option or positional takes, from its type name: MODE, a placement, a
// list "a|b|c", or files and devices; empty when nothing useful can be offered.
std::string valuesOf(const CLI::Option& option) {
    // A check appends its own text after a colon ("csv|jsonl|table:{csv,jsonl,table}").
    const std::string full = option.get_type_name();
    // Without a colon, find returns npos and substr keeps the whole name.
    const std::string type = full.substr(0, full.find(':'));
    if (type == "MODE") return words(modeWords());
    // A prefix test, so a type name that continues after P0..P7 matches too. It must stay ahead of
    // the '|' test, which would split such a name into words.
    if (type.rfind("P0..P7", 0) == 0) return "P0 P1 P2 P3 P4 P5 P6 P7";
    // Not a value but a marker: the script's _bno055_offer compares against it and completes file
    // names instead of words.
    if (type == "PATH" || type == "DEVICE") return "__files";
    // A type containing '=' is not a plain list of words, so it is not split.
    if (type.find('|') != std::string::npos && type.find('=') == std::string::npos) {
        std::string list = type;
        for (char& c : list) {
            if (c == '|') c = ' ';
        }
        return list;
    }
    return "";
}

// Fills the four tables of the script in one recursive walk. commands, options and positionals are
// keyed by the full path, such as "bno055 read", which the script rebuilds from the typed words.
void collect(const CLI::App& app, const std::string& path,
             std::map<std::string, std::string>& commands,
             std::map<std::string, std::string>& options,
             std::map<std::string, std::string>& positionals,
             std::map<std::string, std::string>& values) {
    std::vector<std::string> names;
    for (const CLI::App* command : subcommandsOf(app)) {
        names.push_back(command->get_name());
        collect(*command, path + " " + command->get_name(), commands, options, positionals, values);
    }
    // A command without subcommands still gets an entry, with an empty list.
    commands[path] = words(names);
    std::vector<std::string> flags;
    for (const CLI::Option* option : optionsOf(app)) {
        if (!option->nonpositional()) {
            positionals[path] = valuesOf(*option);
            continue;
        }
        for (const std::string& name : option->get_lnames()) {
            flags.push_back("--" + name);
            // Keyed by the option name without the command path, since the script looks up just
            // the previous word. Flags get no entry, so the word after a flag is completed as
            // usual.
            if (option->get_expected_min() > 0) values["--" + name] = valuesOf(*option);
        }
        for (const std::string& name : option->get_snames()) {
            flags.push_back("-" + name);
        }
    }
    // optionsOf left the help option out, so it is added here for each command.
    flags.emplace_back("--help");
    options[path] = words(flags);
}

// -g makes the array global even when the script is sourced from inside a function. Keys and
// values go between double quotes unescaped, so they must not contain a quote, a dollar sign, a
// backquote or a backslash.
void bashArray(std::ostringstream& out, const char* name,
               const std::map<std::string, std::string>& entries) {
    out << "declare -gA " << name << "=(\n";
    for (const auto& [key, value] : entries) {
        out << "  [\"" << key << "\"]=\"" << value << "\"\n";
    }
    out << ")\n";
}

}  // namespace

// Headings and roff requests are written directly, while prose goes through roff(). Passing a
// request through it would escape its leading dot and print it as text.
std::string manualPage(const CLI::App& app) {
    std::ostringstream out;
    out << ".TH BNO055 1 \"\" \"tarvik " TARVIK_VERSION "\" \"User Commands\"\n"
        << ".SH NAME\nbno055 \\- " << roff("bring up, inspect, read and calibrate a BNO055")
        << "\n.SH SYNOPSIS\n.B bno055\n"
        << roff("[--i2c PATH [--address ADDR] | --uart PATH | --sim] [-v] COMMAND [OPTIONS]")
        << "\n.br\n.B bno055\n\\-\\-version\n.SH DESCRIPTION\n"
        << roff(app.get_description()) << "\n.SH OPTIONS\n"
        << "The connection options may also follow the command.\n";
    manOptions(app, out);
    out << ".SH COMMANDS\n";
    // The empty prefix makes the headings start at the subcommand's name, without "bno055".
    manCommands(app, "", out);
    out << ".SH EXIT STATUS\n";
    for (const ExitStatus& status : kExitStatuses) {
        out << ".TP\n.B " << status.code << "\n" << roff(status.meaning) << "\n";
    }
    out << ".SH ENVIRONMENT\n.TP\n.B XDG_CONFIG_HOME\n"
        << roff(
               "where calibrate saves the calibration file by default "
               "($XDG_CONFIG_HOME/tarvik/bno055-calibration.bin, else ~/.config/...)")
        << "\n.SH SEE ALSO\n"
        << roff(
               "The guides in the docs directory of tarvik: getting-started.md, "
               "command-line.md, calibration.md, raspberry-pi.md, troubleshooting.md.")
        << "\n";
    return out.str();
}

// The root key "bno055" must match the path the script starts from and the key it uses to offer
// the global options after any command.
std::string bashCompletion(const CLI::App& app) {
    std::map<std::string, std::string> commands;
    std::map<std::string, std::string> options;
    std::map<std::string, std::string> positionals;
    std::map<std::string, std::string> values;
    collect(app, "bno055", commands, options, positionals, values);
    std::ostringstream out;
    out << "# bash completion for bno055 (made by bno055 --bash-completion)\n";
    bashArray(out, "_bno055_commands", commands);
    bashArray(out, "_bno055_options", options);
    bashArray(out, "_bno055_positionals", positionals);
    bashArray(out, "_bno055_values", values);
    // The script extends path with each typed word that is a subcommand at that point and ignores
    // the others. For "bno055 --sim read --r", --sim is passed over, path becomes "bno055 read"
    // and --raw is offered. The value of the previous option is tried first, then options, then
    // subcommands and positionals.
    out << R"(_bno055_offer() {
  if [[ $1 == __files ]]; then
    COMPREPLY=($(compgen -f -- "$2"))
  else
    COMPREPLY=($(compgen -W "$1" -- "$2"))
  fi
}
_bno055() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local path=bno055 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ " ${_bno055_commands[$path]} " == *" $word "* ]]; then
      path="$path $word"
    fi
  done
  if [[ -n ${_bno055_values[$prev]+set} ]]; then
    _bno055_offer "${_bno055_values[$prev]}" "$cur"
    return
  fi
  if [[ $cur == -* ]]; then
    _bno055_offer "${_bno055_options[$path]} ${_bno055_options[bno055]}" "$cur"
    return
  fi
  local positional=${_bno055_positionals[$path]}
  if [[ $positional == __files ]]; then
    _bno055_offer __files "$cur"
  else
    _bno055_offer "${_bno055_commands[$path]} $positional" "$cur"
  fi
}
complete -F _bno055 bno055
)";
    return out.str();
}

}  // namespace bno055tool
