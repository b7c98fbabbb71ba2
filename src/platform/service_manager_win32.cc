// The Windows service control manager behind ServiceControl.
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <cwctype>
#include <mutex>
#include <vector>

#include "base/unique_handle.h"
#include "platform/service_manager.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

// Service manager handles are closed with CloseServiceHandle, not CloseHandle, so they need traits
// of their own. Null is their failure value.
struct ScTraits {
  using Native = SC_HANDLE;
  static SC_HANDLE Invalid() { return nullptr; }
  static bool Valid(SC_HANDLE h) { return h != nullptr; }
  static void Close(SC_HANDLE h) { CloseServiceHandle(h); }
};
using UniqueSc = UniqueHandle<ScTraits>;

// For OpenProcess, which returns null on failure.
struct HandleTraits {
  using Native = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { CloseHandle(h); }
};

// CreateToolhelp32Snapshot reports failure as INVALID_HANDLE_VALUE rather than null, so that is
// the empty value here.
struct SnapshotTraits {
  using Native = HANDLE;
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { CloseHandle(h); }
};

// Win32Error plus the service manager's own "not found" codes.
Error scError(const std::string& context, DWORD code) {
  // Gives callers a kNotFound they can test for, for example to decide between Create and
  // Reconfigure. Other codes go through the general mapping.
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
    return Error(errc::kNotFound, "the specified service does not exist as an installed service")
        .Wrap(context);
  }
  return Win32Error(context, code);
}

ServiceState fromWin32(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING:
      return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::kStopPending;
    case SERVICE_RUNNING:
      return ServiceState::kRunning;
    case SERVICE_CONTINUE_PENDING:
      return ServiceState::kContinuePending;
    case SERVICE_PAUSE_PENDING:
      return ServiceState::kPausePending;
    case SERVICE_PAUSED:
      return ServiceState::kPaused;
    // SERVICE_STOPPED lands here, and so does a value that is not listed above.
    default:
      return ServiceState::kStopped;
  }
}

DWORD toWin32(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return SERVICE_START_PENDING;
    case ServiceState::kStopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::kRunning:
      return SERVICE_RUNNING;
    case ServiceState::kContinuePending:
      return SERVICE_CONTINUE_PENDING;
    case ServiceState::kPausePending:
      return SERVICE_PAUSE_PENDING;
    case ServiceState::kPaused:
      return SERVICE_PAUSED;
    case ServiceState::kStopped:
      break;
  }
  return SERVICE_STOPPED;
}

Status setDescription(SC_HANDLE h, const std::string& description) {
  std::wstring text = Widen(description);
  // The structure takes a pointer to non-const text, hence the local wide copy, which has to live
  // until the call below returns.
  SERVICE_DESCRIPTIONW info{text.data()};
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &info)) {
    return Fail(Win32Error("setting description", GetLastError()));
  }
  return Ok();
}

// One open service. The handle's rights were fixed when it was opened, so a call that needs more
// fails with the system's access error. The name is kept only for error messages.
class Win32Service final : public Service {
 public:
  Win32Service(UniqueSc h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}

  Result<ServiceState> SendStop() override {
    SERVICE_STATUS st{};
    if (!ControlService(h_.Get(), SERVICE_CONTROL_STOP, &st)) {
      return Fail(scError("stopping " + name_, GetLastError()));
    }
    // This is the state at the moment the control was handled, often still kStopPending. A caller
    // that needs the service to be down has to poll QueryState.
    return fromWin32(st.dwCurrentState);
  }

  Result<ServiceState> QueryState() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_.Get(), &st)) {
      return Fail(scError("querying " + name_, GetLastError()));
    }
    return fromWin32(st.dwCurrentState);
  }

  Status Start() override {
    if (!StartServiceW(h_.Get(), 0, nullptr)) {
      return Fail(scError("starting " + name_, GetLastError()));
    }
    return Ok();
  }

  Status Delete() override {
    if (!DeleteService(h_.Get())) return Fail(scError("deleting " + name_, GetLastError()));
    return Ok();
  }

  Status Reconfigure(const ServiceSettings& s) override {
    std::wstring cmd = Widen(s.command_line), display = Widen(s.display_name);
    // SERVICE_NO_CHANGE and the null arguments leave the service type, load-order group, tag,
    // dependencies, account and password untouched. The description and the delayed-start flag are
    // not parameters of this call, so they follow as separate steps; a failure there leaves the
    // earlier changes in place.
    if (!ChangeServiceConfigW(h_.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                              cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              display.c_str())) {
      return Fail(scError("changing " + name_, GetLastError()));
    }
    if (auto st = setDescription(h_.Get(), s.description); !st) return st;
    SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
    if (!ChangeServiceConfig2W(h_.Get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      // A service manager without the setting (Wine's) has no delayed start to turn off.
      if (DWORD err = GetLastError(); err != ERROR_INVALID_LEVEL) {
        return Fail(Win32Error("turning delayed start off", err));
      }
    }
    return Ok();
  }

  Status SetRecovery(const RecoveryActions& a) override {
    // One entry per restart, all alike: 3 restarts with a delay of 5 s give three entries with
    // Delay 5000. `restarts` must not be negative, since the cast would turn it into a huge size.
    std::vector<SC_ACTION> actions(static_cast<size_t>(a.restarts));
    for (SC_ACTION& act : actions) {
      act.Type = SC_ACTION_RESTART;
      act.Delay = static_cast<DWORD>(a.delay.count());
    }
    SERVICE_FAILURE_ACTIONSW info{};
    // The reset period is in seconds, while the delays above are in milliseconds.
    info.dwResetPeriod = static_cast<DWORD>(a.reset_period.count());
    info.cActions = static_cast<DWORD>(actions.size());
    info.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(h_.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
      return Fail(Win32Error("setting recovery actions of " + name_, GetLastError()));
    }
    return Ok();
  }

 private:
  UniqueSc h_;
  std::string name_;
};

class Win32ServiceManager final : public ServiceManager {
 public:
  explicit Win32ServiceManager(UniqueSc scm) : scm_(std::move(scm)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name, ServiceAccess access) override {
    std::wstring wname = Widen(name);
    // A kQuery handle is good for QueryState only; stopping, starting, deleting and changing need
    // kFull.
    DWORD rights = access == ServiceAccess::kFull ? SERVICE_ALL_ACCESS : SERVICE_QUERY_STATUS;
    UniqueSc h(OpenServiceW(scm_.Get(), wname.c_str(), rights));
    if (!h) return Fail(scError("opening " + std::string(name), GetLastError()));
    return std::unique_ptr<Service>(new Win32Service(std::move(h), std::string(name)));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceSettings& s) override {
    std::wstring name = Widen(s.name), display = Widen(s.display_name);
    std::wstring cmd = Widen(s.command_line);
    // No account name: the service runs as LocalSystem.
    UniqueSc h(CreateServiceW(scm_.Get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                              cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!h) return Fail(scError("creating " + s.name, GetLastError()));
    // CreateServiceW has no parameter for the description, so it is set through the new handle.
    if (auto st = setDescription(h.Get(), s.description); !st) return Fail(st.error());
    return std::unique_ptr<Service>(new Win32Service(std::move(h), s.name));
  }

 private:
  UniqueSc scm_;
};

// One service per process: the dispatcher's callbacks find the body through these.
std::mutex g_mu;
// Dispatch sets the body and name before the dispatcher starts and holds g_mu until it returns, so
// a second Dispatch waits. The callbacks read these without locking: taking g_mu there would
// deadlock, because Dispatch is still holding it.
ServiceBody* g_body = nullptr;
std::wstring g_name;
// Set by serviceMain before Execute runs; each status report goes through it. It is not closed, as
// status handles need no closing.
SERVICE_STATUS_HANDLE g_status = nullptr;

// Turns reports into SetServiceStatus calls. Execute gets it as a ServiceReporter and so sees only
// Report; Stopped is left to serviceMain, which calls it once the body has returned.
class Win32Reporter final : public ServiceReporter {
 public:
  void Report(const ServiceStatus& s) override {
    // With 0 the service manager does not deliver STOP or SHUTDOWN, so a body can hold them off
    // while it is starting.
    DWORD accepted = s.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    send(toWin32(s.state), accepted, NO_ERROR, 0);
  }
  void Stopped(const ServiceExit& e) {
    // A specific code travels in the second field, and the first then has to hold the marker
    // value. Code 3 is sent as (ERROR_SERVICE_SPECIFIC_ERROR, 3) when service-specific and as (3,
    // 0) otherwise.
    if (e.service_specific) {
      send(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, e.code);
    } else {
      send(SERVICE_STOPPED, 0, e.code, 0);
    }
  }

 private:
  void send(DWORD state, DWORD accepted, DWORD win32, DWORD specific) {
    // Held across SetServiceStatus too, so that reports from two threads reach the system in the
    // order of their checkpoints.
    std::lock_guard lock(mu_);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = accepted;
    st.dwWin32ExitCode = win32;
    st.dwServiceSpecificExitCode = specific;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                   state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
    // The service manager takes a growing checkpoint as a sign of progress in a pending state and
    // expects zero in the others. The counter is not reset: two start-pending reports send 1 and
    // 2, running sends 0, and a later stop-pending sends 3.
    st.dwCheckPoint = pending ? ++checkpoint_ : 0;
    SetServiceStatus(g_status, &st);
  }

  std::mutex mu_;
  DWORD checkpoint_ = 0;
};

// Runs on the thread blocked in Dispatch, while Execute runs on the service's own thread. A slow
// Control would therefore hold up the controls that follow.
DWORD WINAPI handlerEx(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceCommand cmd = ServiceCommand::kOther;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      cmd = ServiceCommand::kStop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      cmd = ServiceCommand::kShutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      cmd = ServiceCommand::kInterrogate;
      break;
    default:
      break;
  }
  // The body is set before the dispatcher can call back and stays set until the dispatcher has
  // returned, so it is not null here.
  g_body->Control(cmd);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // The start arguments are not used.
  g_status = RegisterServiceCtrlHandlerExW(g_name.c_str(), handlerEx, nullptr);
  // Without a status handle nothing can be reported, so the body is not started.
  if (g_status == nullptr) return;
  Win32Reporter reporter;
  ServiceExit exit = g_body->Execute(reporter);
  // Must come last: once STOPPED is reported the dispatcher may return, Dispatch then clears
  // g_body, and the process may end.
  reporter.Stopped(exit);
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// Whether the parent of this process is the service control manager: the program services.exe
// of the system directory. When the parent's image path cannot be read, services.exe in session 0
// counts (the test the .NET runtime uses; Wine runs services.exe outside session 0, hence the
// path test first).
bool parentIsServiceManager() {
  UniqueHandle<SnapshotTraits> snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  const DWORD self = GetCurrentProcessId();
  // The parent's entry can come before or after our own in the snapshot, so the entries are
  // collected first and searched twice: once for our parent's id, once for that parent.
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is filled in beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.Get(), &e); ok; ok = Process32NextW(snap.Get(), &e)) {
    all.push_back(e);
  }
  DWORD parent = 0;
  bool found = false;
  for (const auto& p : all) {
    if (p.th32ProcessID == self) {
      parent = p.th32ParentProcessID;
      found = true;
    }
  }
  if (!found) return false;
  for (const auto& p : all) {
    if (p.th32ProcessID != parent) continue;
    std::wstring image = p.szExeFile;
    if (auto slash = image.find_last_of(L"\\/"); slash != std::wstring::npos) {
      image = image.substr(slash + 1);
    }
    // The cheap test on the file name comes first, so that other parents are never opened. A
    // program of the same name in another folder passes it, which is why the full path is compared
    // below.
    if (lower(image) != L"services.exe") return false;
    UniqueHandle<HandleTraits> process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    wchar_t path[MAX_PATH * 2];
    // In characters, not bytes. The query replaces it with the length of the path without the
    // terminator.
    DWORD len = sizeof path / sizeof path[0];
    wchar_t sys[MAX_PATH];
    UINT sys_len = GetSystemDirectoryW(sys, MAX_PATH);
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small;
    // the two checks on sys_len exclude both.
    if (process && QueryFullProcessImageNameW(process.Get(), 0, path, &len) && sys_len > 0 &&
        sys_len < MAX_PATH) {
      return lower(std::wstring(path, len)) ==
             lower(std::wstring(sys, sys_len) + L"\\services.exe");
    }
    DWORD session = 1;
    return ProcessIdToSessionId(parent, &session) && session == 0;
  }
  // The parent has already exited, so it is not in the snapshot.
  return false;
}

class Win32ServiceControl final : public ServiceControl {
 public:
  Result<std::unique_ptr<ServiceManager>> Connect(ServiceAccess access) override {
    // A kQuery connection can open existing services, but Create on it is refused by the system.
    DWORD rights = access == ServiceAccess::kFull ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT;
    UniqueSc scm(OpenSCManagerW(nullptr, nullptr, rights));
    if (!scm) return Fail(Win32Error("opening the service control manager", GetLastError()));
    return std::unique_ptr<ServiceManager>(new Win32ServiceManager(std::move(scm)));
  }

  Result<bool> IsService() override { return parentIsServiceManager(); }

  Status Dispatch(std::string_view name, ServiceBody& body) override {
    std::lock_guard lock(g_mu);
    g_body = &body;
    g_name = Widen(name);
    SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has reported STOPPED. In a process the service manager did not
    // start, it fails at once and serviceMain is never called.
    BOOL ok = StartServiceCtrlDispatcherW(table);
    // Read straight away, before another call can overwrite it.
    DWORD err = GetLastError();
    g_body = nullptr;
    if (!ok) return Fail(Win32Error("running as service " + std::string(name), err));
    return Ok();
  }
};

}  // namespace

std::unique_ptr<ServiceControl> MakeNativeServiceControl() {
  return std::make_unique<Win32ServiceControl>();
}

}  // namespace tarn::platform
