// SPDX-License-Identifier: MIT
#include "system_paths.hpp"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bno055tool {

namespace {

// Read from the environment at each call; when the variable is unset the prefix is empty and paths
// stay as given. Callers join it by plain concatenation, so a path brings its own leading slash.
std::string root() {
    const char* value = std::getenv("BNO055_TOOL_ROOT");
    return value != nullptr ? value : "";
}

// Compares names with their digit runs as numbers: ttyS2 < ttyS10.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t i_end = i;
            std::size_t j_end = j;
            while (i_end < a.size() && std::isdigit(static_cast<unsigned char>(a[i_end]))) ++i_end;
            while (j_end < b.size() && std::isdigit(static_cast<unsigned char>(b[j_end]))) ++j_end;
            const unsigned long x = std::strtoul(a.substr(i, i_end - i).c_str(), nullptr, 10);
            const unsigned long y = std::strtoul(b.substr(j, j_end - j).c_str(), nullptr, 10);
            // For ttyS2 and ttyS10 this compares 2 with 10. Equal values, such as 07 and 7, decide
            // nothing, and the comparison goes on after both runs.
            if (x != y) {
                return x < y;
            }
            i = i_end;
            j = j_end;
        } else {
            if (a[i] != b[j]) {
                return a[i] < b[j];
            }
            ++i;
            ++j;
        }
    }
    // At least one name is used up here, and the one with less left sorts first. Identical names
    // give false, as std::sort requires.
    return a.size() - i < b.size() - j;
}

}  // namespace

std::string systemPath(const std::string& path) { return root() + path; }

std::vector<std::string> systemGlob(const std::string& pattern) {
    const std::string prefix = root();
    glob_t found{};
    std::vector<std::string> names;
    // No match is a nonzero result too, so it yields an empty list.
    if (::glob((prefix + pattern).c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            names.emplace_back(std::string(found.gl_pathv[i]).substr(prefix.size()));
        }
    }
    ::globfree(&found);
    // glob's own order would put i2c-10 before i2c-2.
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

std::string readSystemFile(const std::string& path) {
    std::ifstream file(systemPath(path), std::ios::binary);
    // A file that failed to open gives an empty range, hence an empty string.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace bno055tool
