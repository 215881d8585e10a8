// SPDX-License-Identifier: MIT
// The page of `bno055 serve`, built into the program from serve_page/ at build time, so
// nothing is fetched from anywhere when it runs.
#pragma once

#include <string>
#include <vector>

namespace bno055tool {

struct PageAsset {
    const char* path;          // "/", "/app.js", "/style.css"
    const char* content_type;  // with its charset
    std::string content;
};

const std::vector<PageAsset>& pageAssets();

}  // namespace bno055tool
