// Owners for POSIX descriptors, for the *_posix.cc files.
#pragma once

#include <unistd.h>

#include "base/unique_handle.h"

namespace tarn::platform {

struct FdTraits {
  using Native = int;
  static int Invalid() { return -1; }
  static bool Valid(int fd) { return fd >= 0; }
  static void Close(int fd) { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace tarn::platform
