// SPDX-License-Identifier: MIT
#include "stderr_capture.hpp"

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

namespace tarvik_system {

StderrCapture::StderrCapture() {
    FILE* file = ::tmpfile();
    if (file == nullptr) {
        throw std::runtime_error("cannot create a file for standard error");
    }
    // The duplicate keeps the unnamed temporary file alive after fclose() closes the stream's own
    // descriptor.
    file_ = ::dup(::fileno(file));
    ::fclose(file);
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
    // -1 marks the stream as restored, so the destructor does nothing after an explicit finish().
    if (saved_ < 0) {
        return {};
    }
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    std::string text;
    char buffer[512];
    ssize_t n;
    off_t offset = 0;
    // Captured writes left the shared file offset at the end, so pread() starts from byte 0 with
    // its own offset.
    while ((n = ::pread(file_, buffer, sizeof(buffer), offset)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    ::close(file_);
    file_ = -1;
    return text;
}

}  // namespace tarvik_system
