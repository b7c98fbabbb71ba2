// What the native MachineAdmin implementations share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

// Checks the names of a walk below `base` (ReadFileBelow, RemoveFileBelow): at least one, none
// empty, "." or "..", none holding one of `separators`. kInvalidArgument otherwise.
Status CheckPlainNames(const std::string& base, const std::vector<std::string>& below,
                       std::string_view separators);

}  // namespace tarn::platform
