// SPDX-License-Identifier: MIT
#include "register_table.hpp"

#include "chip_registers.hpp"

namespace bno055tool {

namespace {

using Table = std::vector<NamedRegister>;

// The braces fill NamedRegister by position, so the order page, address, name must match its
// members.
void add(Table& table, uint8_t page, uint8_t address, const std::string& name) {
    table.push_back({page, address, name});
}

// <prefix>_X_LSB, <prefix>_X_MSB, ... for consecutive little-endian vectors.
void addVector(Table& table, uint8_t first, const std::string& prefix, const char* axes) {
    // One character of axes is one axis of two registers, so "XYZ" names six addresses and "WXYZ"
    // eight. first is a copy, and advancing it leaves the caller's address alone.
    for (const char* axis = axes; *axis != '\0'; ++axis) {
        const std::string base = prefix + "_" + *axis;
        add(table, 0, first++, base + "_LSB");
        add(table, 0, first++, base + "_MSB");
    }
}

// Lists page 0 and then page 1. Within a run, a name gets its address purely from its position, so
// adding or removing one shifts all names after it; each run therefore restarts from a reg
// constant.
Table buildTable() {
    Table t;
    const char* const identification[] = {"CHIP_ID",       "ACC_ID",        "MAG_ID",    "GYR_ID",
                                          "SW_REV_ID_LSB", "SW_REV_ID_MSB", "BL_REV_ID", "PAGE_ID"};
    uint8_t address = reg::CHIP_ID;
    for (const char* name : identification) {
        add(t, 0, address++, name);
    }
    addVector(t, reg::ACC_DATA_X_LSB, "ACC_DATA", "XYZ");
    addVector(t, reg::MAG_DATA_X_LSB, "MAG_DATA", "XYZ");
    addVector(t, reg::GYR_DATA_X_LSB, "GYR_DATA", "XYZ");
    // Spelled out because addVector can only build names from single-letter axes.
    const char* const euler[] = {"EUL_HEADING_LSB", "EUL_HEADING_MSB", "EUL_ROLL_LSB",
                                 "EUL_ROLL_MSB",    "EUL_PITCH_LSB",   "EUL_PITCH_MSB"};
    address = reg::EUL_HEADING_LSB;
    for (const char* name : euler) {
        add(t, 0, address++, name);
    }
    addVector(t, reg::QUA_DATA_W_LSB, "QUA_DATA", "WXYZ");
    addVector(t, reg::LIA_DATA_X_LSB, "LIA_DATA", "XYZ");
    addVector(t, reg::GRV_DATA_X_LSB, "GRV_DATA", "XYZ");
    const char* const status[] = {"TEMP",           "CALIB_STAT", "ST_RESULT", "INT_STA",
                                  "SYS_CLK_STATUS", "SYS_STATUS", "SYS_ERR",   "UNIT_SEL"};
    // This run ends at UNIT_SEL. The address after it has no name, so the configuration run starts
    // afresh at OPR_MODE instead of counting on.
    address = reg::TEMP;
    for (const char* name : status) {
        add(t, 0, address++, name);
    }
    const char* const configuration[] = {"OPR_MODE",    "PWR_MODE",        "SYS_TRIGGER",
                                         "TEMP_SOURCE", "AXIS_MAP_CONFIG", "AXIS_MAP_SIGN"};
    address = reg::OPR_MODE;
    for (const char* name : configuration) {
        add(t, 0, address++, name);
    }
    address = reg::SIC_MATRIX_LSB0;
    // The coefficient number comes after LSB or MSB in these names, which addVector cannot
    // produce. Both calls advance address, so a coefficient takes two registers.
    for (int i = 0; i < reg::SIC_MATRIX_COEFFICIENTS; ++i) {
        add(t, 0, address++, "SIC_MATRIX_LSB" + std::to_string(i));
        add(t, 0, address++, "SIC_MATRIX_MSB" + std::to_string(i));
    }
    addVector(t, reg::ACC_OFFSET_X_LSB, "ACC_OFFSET", "XYZ");
    addVector(t, reg::MAG_OFFSET_X_LSB, "MAG_OFFSET", "XYZ");
    addVector(t, reg::GYR_OFFSET_X_LSB, "GYR_OFFSET", "XYZ");
    const char* const radii[] = {"ACC_RADIUS_LSB", "ACC_RADIUS_MSB", "MAG_RADIUS_LSB",
                                 "MAG_RADIUS_MSB"};
    address = reg::ACC_RADIUS_LSB;
    for (const char* name : radii) {
        add(t, 0, address++, name);
    }

    // The nullptr holds the place of an address without a name; without it INT_MSK and all names
    // after it would land one address too low.
    const char* const page1[] = {
        "PAGE_ID",          "ACC_Config",       "MAG_Config",      "GYR_Config_0", "GYR_Config_1",
        "ACC_Sleep_Config", "GYR_Sleep_Config", nullptr,           "INT_MSK",      "INT_EN",
        "ACC_AM_THRES",     "ACC_INT_Settings", "ACC_HG_DURATION", "ACC_HG_THRES", "ACC_NM_THRES",
        "ACC_NM_SET",       "GYR_INT_SETING",   "GYR_HR_X_SET",    "GYR_DUR_X",    "GYR_HR_Y_SET",
        "GYR_DUR_Y",        "GYR_HR_Z_SET",     "GYR_DUR_Z",       "GYR_AM_THRES", "GYR_AM_SET",
    };
    // PAGE_ID is at the same address on both pages, so the table has it twice, told apart by the
    // page number.
    address = reg::PAGE_ID;
    for (const char* name : page1) {
        if (name != nullptr) {
            add(t, 1, address, name);
        }
        // Must stay outside the if, so that an unnamed address is still counted.
        ++address;
    }
    for (std::size_t i = 0; i < reg::UNIQUE_ID_LEN; ++i) {
        add(t, 1, static_cast<uint8_t>(reg::UNIQUE_ID_FIRST + i), "UNIQUE_ID_" + std::to_string(i));
    }
    return t;
}

}  // namespace

// The table is built once, on the first call, and the reference stays valid until the program
// ends.
const std::vector<NamedRegister>& registerTable() {
    static const Table table = buildTable();
    return table;
}

}  // namespace bno055tool
