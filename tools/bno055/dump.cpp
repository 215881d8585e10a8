// SPDX-License-Identifier: MIT
// bno055 dump: every named register of pages 0 and 1 with its datasheet name and value.
// The chip stays in its mode; page 1 is read under the driver's bus lock and the chip is
// back on page 0 afterwards.
#include <array>
#include <cstdio>
#include <memory>

#include "chip_registers.hpp"
#include "chip_words.hpp"
#include "command.hpp"
#include "exit_codes.hpp"
#include "register_table.hpp"

namespace bno055tool {

namespace {

// Reads one span of registers per page into arrays indexed by register address, then walks the
// register table once to build both a JSON array and a text table, and prints the one asked for.
// The register table drives the bounds of each span as well as the rows shown. Both pages are read
// before a row is formatted, and a failed read throws ToolError, so a half-filled dump is not
// printed.
struct DumpOptions {
    bool json = false;
};

std::array<uint8_t, reg::REGISTERS_PER_PAGE> readPage(Chip& chip, tarvik::RegisterPage page) {
    // Only the named span is read: page 0 from CHIP_ID to MAG_RADIUS_MSB, page 1 from PAGE_ID
    // to the last UNIQUE_ID byte.
    uint8_t first = 0xFF;
    // The bounds start inverted, so the first entry of the page sets both. The length computed
    // below needs at least one table entry for the page.
    uint8_t last = 0;
    for (const NamedRegister& named : registerTable()) {
        if (named.page == static_cast<uint8_t>(page)) {
            first = std::min(first, named.address);
            last = std::max(last, named.address);
        }
    }
    std::array<uint8_t, reg::REGISTERS_PER_PAGE> bytes{};
    // The data lands at its own address in the array, so callers index by address without
    // subtracting first. A span from 4 to 9 reads 9 + 1 - 4 = 6 bytes into bytes[4] to bytes[9];
    // the rest stays zero.
    if (!chip.imu->readRegisters(page, first, bytes.data() + first, last + 1u - first)) {
        throw ToolError(kExitFailure, chip.where + ": register page " +
                                          std::to_string(static_cast<int>(page)) +
                                          " could not be read");
    }
    return bytes;
}

}  // namespace

Command addDumpCommand(CLI::App& app, const ConnectionOptions& connection) {
    // Parsing writes the flag into this object after the function has returned, so the lambda
    // below shares ownership of it.
    auto options = std::make_shared<DumpOptions>();
    CLI::App* command = app.add_subcommand(
        "dump",
        "Every register of page 0 and page 1 with its datasheet name and value. The chip "
        "keeps its mode and is left on page 0. Reading INT_STA clears it on the chip");
    command->add_flag("--json", options->json,
                      "print {\"registers\": [{\"page\", \"address\", \"name\", \"value\"}, ...]}");
    command->footer(examples({"bno055 dump", "bno055 --sim dump --json"}));
    return {command, [options, &connection] {
                Chip chip = connect(connection);
                const auto page0 = readPage(chip, tarvik::RegisterPage::Page0);
                const auto page1 = readPage(chip, tarvik::RegisterPage::Page1);
                Json registers = Json::array();
                std::string table;
                // No page is numbered -1, so the first row gets a heading. Later headings come
                // from a change of page, which needs a table grouped by page.
                int shown_page = -1;
                for (const NamedRegister& named : registerTable()) {
                    const uint8_t value = (named.page == 0 ? page0 : page1)[named.address];
                    registers.push_back({{"page", named.page},
                                         {"address", named.address},
                                         {"name", named.name},
                                         {"value", value}});
                    if (named.page != shown_page) {
                        shown_page = named.page;
                        table += "page " + std::to_string(shown_page) + "\n";
                    }
                    char row[80];
                    std::snprintf(row, sizeof row, "  0x%02X  %-18s 0x%02X\n", named.address,
                                  named.name.c_str(), value);
                    table += row;
                }
                emit(options->json ? Json{{"registers", registers}}.dump(2) + "\n" : table);
                return kExitOk;
            }};
}

}  // namespace bno055tool
