// The DACLs the system applies, in SDDL, and their POSIX stand-in modes.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tarn::platform {

// Owned by Administrators (a user who created the folder first keeps no right to change its
// access list); full control for Local System and Administrators (inherited), read-and-execute
// on the directory itself for local Users.
inline constexpr std::string_view kSystemDirSddl =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";
// Full control for Local System and Administrators only.
inline constexpr std::string_view kAdminsOnlySddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Full control for Local System and Administrators, read and write for local Users.
inline constexpr std::string_view kLocalUsersSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;BU)";

// 0755, 0600 and 0666 for the three DACLs above; kUnsupported for any other text.
inline Result<unsigned> PosixModeForSddl(std::string_view sddl) {
  if (sddl == kSystemDirSddl) return static_cast<unsigned>(0755);
  if (sddl == kAdminsOnlySddl) return static_cast<unsigned>(0600);
  if (sddl == kLocalUsersSddl) return static_cast<unsigned>(0666);
  return Fail(errc::kUnsupported, "access list has no file-mode equivalent");
}

}  // namespace tarn::platform
