// POSIX stand-in: no registry (every Run key is missing), no transient drives, real file identity.
#include <sys/stat.h>

#include "platform/machine_admin.h"

namespace tarn::platform {
namespace {

class PosixMachineAdmin final : public MachineAdmin {
 public:
  Result<std::vector<std::string>> LoadedUserHives() override { return std::vector<std::string>{}; }
  Status DeleteRunValue(std::string_view, std::string_view) override {
    return Fail(errc::kNotFound, "no registry on this platform");
  }
  DriveKind DriveKindOf(std::string_view) override { return DriveKind::kOther; }
  bool SameFile(const std::string& a, const std::string& b) override {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
};

}  // namespace

std::unique_ptr<MachineAdmin> MakeNativeMachineAdmin() {
  return std::make_unique<PosixMachineAdmin>();
}

}  // namespace tarn::platform
