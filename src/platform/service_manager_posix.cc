// POSIX stand-in: there is no Windows service manager here, and the process is never a service.
#include "platform/service_manager.h"

namespace tarn::platform {
namespace {

class PosixServiceControl final : public ServiceControl {
 public:
  Result<std::unique_ptr<ServiceManager>> Connect(ServiceAccess) override {
    return Fail(errc::kUnsupported,
                "the Windows service manager is not supported on this platform");
  }
  Result<bool> IsService() override { return false; }
  Status Dispatch(std::string_view name, ServiceBody&) override {
    return Fail(errc::kUnsupported,
                "running as service " + std::string(name) + ": not supported on this platform");
  }
};

}  // namespace

std::unique_ptr<ServiceControl> MakeNativeServiceControl() {
  return std::make_unique<PosixServiceControl>();
}

}  // namespace tarn::platform
