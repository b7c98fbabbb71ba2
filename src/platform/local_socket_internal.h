// What the local socket implementations share beyond the classes of local_socket.h.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tarn::platform {

// kInvalidArgument unless `path` is non-empty, has no NUL byte and fits a socket address of
// `capacity` bytes with its terminator.
Status CheckSocketPath(const std::string& path, size_t capacity);

}  // namespace tarn::platform
