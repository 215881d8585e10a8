// SPDX-License-Identifier: MIT
#include "bno055sim/faces/face_error.hpp"

#include <cstring>

namespace bno055sim {

// Throws a Failed FaceError whose text is the context plus the errno message.
void throwSystemError(const std::string& what, int error) {
    throw FaceError(FaceError::Kind::Failed, what + ": " + std::strerror(error));
}

}  // namespace bno055sim
