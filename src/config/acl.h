// Access-control lists on the system's files and directories, applied as protected DACLs (no
// entries inherited from the parent). On POSIX they map to file modes (see platform/sddl.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace tarn::config {

// Creates SystemDir() (mode 0755) and applies the system directory DACL to it.
Status PrepareSystemDir(platform::Platform& os);

// Full control for Local System and Administrators only.
Status RestrictToAdmins(platform::Platform& os, const std::string& path);

// Local System and Administrators full control, local Users read and write (the socket of an
// elevated agent, so an ordinary user's window can connect).
Status AllowLocalUsers(platform::Platform& os, const std::string& path);

Status setDACL(platform::Platform& os, const std::string& path, std::string_view sddl);

}  // namespace tarn::config
