// SPDX-License-Identifier: MIT
#include "register_table.hpp"

namespace bno055tool {

namespace {

using Table = std::vector<NamedRegister>;

void add(Table& table, uint8_t page, uint8_t address, const std::string& name) {
    table.push_back({page, address, name});
}

// <prefix>_X_LSB, <prefix>_X_MSB, ... for consecutive little-endian vectors.
void addVector(Table& table, uint8_t first, const std::string& prefix, const char* axes) {
    for (const char* axis = axes; *axis != '\0'; ++axis) {
        const std::string base = prefix + "_" + *axis;
        add(table, 0, first++, base + "_LSB");
        add(table, 0, first++, base + "_MSB");
    }
}

Table buildTable() {
    Table t;
    const char* const identification[] = {"CHIP_ID",       "ACC_ID",        "MAG_ID",    "GYR_ID",
                                          "SW_REV_ID_LSB", "SW_REV_ID_MSB", "BL_REV_ID", "PAGE_ID"};
    uint8_t address = 0x00;
    for (const char* name : identification) {
        add(t, 0, address++, name);
    }
    addVector(t, 0x08, "ACC_DATA", "XYZ");
    addVector(t, 0x0E, "MAG_DATA", "XYZ");
    addVector(t, 0x14, "GYR_DATA", "XYZ");
    const char* const euler[] = {"EUL_HEADING_LSB", "EUL_HEADING_MSB", "EUL_ROLL_LSB",
                                 "EUL_ROLL_MSB",    "EUL_PITCH_LSB",   "EUL_PITCH_MSB"};
    address = 0x1A;
    for (const char* name : euler) {
        add(t, 0, address++, name);
    }
    addVector(t, 0x20, "QUA_DATA", "WXYZ");
    addVector(t, 0x28, "LIA_DATA", "XYZ");
    addVector(t, 0x2E, "GRV_DATA", "XYZ");
    const char* const status[] = {"TEMP",           "CALIB_STAT", "ST_RESULT", "INT_STA",
                                  "SYS_CLK_STATUS", "SYS_STATUS", "SYS_ERR",   "UNIT_SEL"};
    address = 0x34;
    for (const char* name : status) {
        add(t, 0, address++, name);
    }
    const char* const configuration[] = {"OPR_MODE",    "PWR_MODE",        "SYS_TRIGGER",
                                         "TEMP_SOURCE", "AXIS_MAP_CONFIG", "AXIS_MAP_SIGN"};
    address = 0x3D;
    for (const char* name : configuration) {
        add(t, 0, address++, name);
    }
    address = 0x43;
    for (int i = 0; i < 9; ++i) {
        add(t, 0, address++, "SIC_MATRIX_LSB" + std::to_string(i));
        add(t, 0, address++, "SIC_MATRIX_MSB" + std::to_string(i));
    }
    addVector(t, 0x55, "ACC_OFFSET", "XYZ");
    addVector(t, 0x5B, "MAG_OFFSET", "XYZ");
    addVector(t, 0x61, "GYR_OFFSET", "XYZ");
    const char* const radii[] = {"ACC_RADIUS_LSB", "ACC_RADIUS_MSB", "MAG_RADIUS_LSB",
                                 "MAG_RADIUS_MSB"};
    address = 0x67;
    for (const char* name : radii) {
        add(t, 0, address++, name);
    }

    const char* const page1[] = {
        "PAGE_ID",          "ACC_Config",       "MAG_Config",      "GYR_Config_0", "GYR_Config_1",
        "ACC_Sleep_Config", "GYR_Sleep_Config", nullptr,           "INT_MSK",      "INT_EN",
        "ACC_AM_THRES",     "ACC_INT_Settings", "ACC_HG_DURATION", "ACC_HG_THRES", "ACC_NM_THRES",
        "ACC_NM_SET",       "GYR_INT_SETING",   "GYR_HR_X_SET",    "GYR_DUR_X",    "GYR_HR_Y_SET",
        "GYR_DUR_Y",        "GYR_HR_Z_SET",     "GYR_DUR_Z",       "GYR_AM_THRES", "GYR_AM_SET",
    };
    address = 0x07;
    for (const char* name : page1) {
        if (name != nullptr) {
            add(t, 1, address, name);
        }
        ++address;
    }
    for (int i = 0; i < 16; ++i) {
        add(t, 1, static_cast<uint8_t>(0x50 + i), "UNIQUE_ID_" + std::to_string(i));
    }
    return t;
}

}  // namespace

const std::vector<NamedRegister>& registerTable() {
    static const Table table = buildTable();
    return table;
}

}  // namespace bno055tool
