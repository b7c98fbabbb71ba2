/*
 * Pairs each kind of path with its fixed access list and applies it through the platform's
 * SetDacl, whose error goes back to the caller unchanged.
 */
#include "config/acl.h"

#include "config/paths.h"
#include "platform/files.h"
#include "platform/sddl.h"

namespace tarn::config {

Status PrepareSystemDir(platform::Platform& os) {
  const std::string dir = SystemDir(os);
  // The directory has to exist before a list can be set on it, so a creation failure ends here.
  if (auto st = platform::MakeDirs(dir, 0755); !st) return st;
  return setDACL(os, dir, platform::kSystemDirSddl);
}

Status RestrictToAdmins(platform::Platform& os, const std::string& path) {
  return setDACL(os, path, platform::kAdminsOnlySddl);
}

Status AllowLocalUsers(platform::Platform& os, const std::string& path) {
  return setDACL(os, path, platform::kLocalUsersSddl);
}

Status setDACL(platform::Platform& os, const std::string& path, std::string_view sddl) {
  return os.SetDacl(path, sddl);
}

}  // namespace tarn::config
