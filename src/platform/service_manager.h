// The Windows service control manager, in the agent's words: connect to it, open, create,
// reconfigure, start, stop, query and delete one service, and run the current process as a
// service. A ServiceControl is the entry point; it hands out ServiceManager connections, which
// hand out Service objects. Each object owns its OS handle and closes it when destroyed; a Service
// may outlive the ServiceManager that opened it. The Win32 implementation is the product; the
// POSIX stand-in has no service manager: connecting fails with kUnsupported and the process is
// never a service. Objects are not shared between threads; the factory is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::platform {

enum class ServiceState {
  kStopped,
  kStartPending,
  kStopPending,
  kRunning,
  kContinuePending,
  kPausePending,
  kPaused,
};

// What the caller means to do with a connection or a service. kQuery needs no special rights.
enum class ServiceAccess { kQuery, kFull };

// The texts of a service. Every service this seam creates or reconfigures runs in its own
// process as LocalSystem, starts automatically (not delayed) and has error control "ignore".
struct ServiceSettings {
  std::string name;
  std::string display_name;
  std::string description;
  std::string command_line;  // program path (quoted as needed) and arguments, as one string
};

// Restart the service `restarts` times, each `delay` after a failure; the failure count starts
// afresh after `reset_period` without failures.
struct RecoveryActions {
  int restarts = 0;
  std::chrono::milliseconds delay{0};
  std::chrono::seconds reset_period{0};
};

// One installed service, opened through a ServiceManager.
class Service {
 public:
  virtual ~Service() = default;
  // Sends the STOP control; success carries the state the service reported back. Fails, for
  // example, when the service is not running.
  virtual Result<ServiceState> SendStop() = 0;
  virtual Result<ServiceState> QueryState() = 0;
  // Starts the service without arguments.
  virtual Status Start() = 0;
  // Marks the service for deletion; it goes when the last handle to it is closed.
  virtual Status Delete() = 0;
  // Sets start type automatic (not delayed), error control ignore, the command line, display name
  // and description. The service type, account, dependencies and load-order group stay as they
  // are; `settings.name` is not used.
  virtual Status Reconfigure(const ServiceSettings& settings) = 0;
  virtual Status SetRecovery(const RecoveryActions& actions) = 0;
};

// One connection to the service control manager of the local machine.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // kNotFound when no service has that name.
  virtual Result<std::unique_ptr<Service>> Open(std::string_view name, ServiceAccess access) = 0;
  // Creates the service described above (own process, automatic, ignore, LocalSystem, no
  // dependencies or group) with the settings' texts, and opens it with full access.
  virtual Result<std::unique_ptr<Service>> Create(const ServiceSettings& settings) = 0;
};

// A control the service control manager sends to a running service.
enum class ServiceCommand { kStop, kShutdown, kInterrogate, kOther };

// What a service reports to the service control manager.
struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  bool accepts_stop = false;  // accepts the STOP and SHUTDOWN controls
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// How a service ended: a Win32 exit code, or a service-specific one.
struct ServiceExit {
  uint32_t code = 0;
  bool service_specific = false;
  friend bool operator==(const ServiceExit&, const ServiceExit&) = default;
};

// Status reports of a running service; thread-safe.
class ServiceReporter {
 public:
  virtual ~ServiceReporter() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// The code a service runs. The framework calls Execute once on a thread of its own and delivers
// controls through Control from another thread while Execute runs; after Execute returns it
// reports STOPPED with the exit code.
class ServiceBody {
 public:
  virtual ~ServiceBody() = default;
  virtual ServiceExit Execute(ServiceReporter& reporter) = 0;
  // Must not block; called for every control the service receives.
  virtual void Control(ServiceCommand command) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // kQuery connects with the connect right only. Errors carry the OS text (kPermissionDenied
  // without the rights; kUnsupported on a platform without a service manager).
  virtual Result<std::unique_ptr<ServiceManager>> Connect(ServiceAccess access) = 0;
  // Whether the service control manager started this process. An error when that cannot be
  // determined.
  virtual Result<bool> IsService() = 0;
  // Serves `body` as the service `name` until it has ended and returns the framework's error.
  // Blocks the calling thread; `body` must outlive the call.
  virtual Status Dispatch(std::string_view name, ServiceBody& body) = 0;
};

std::unique_ptr<ServiceControl> MakeNativeServiceControl();

}  // namespace tarn::platform
