#include "service/service.h"

#include <filesystem>
#include <system_error>

#include "config/build.h"
#include "config/paths.h"
#include "daemon/daemon.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "service/handler.h"
#include "service/install_internal.h"

namespace tarn::service {
namespace {

using platform::PathFlavor;
using platform::ServiceAccess;

constexpr int kDeleteAttempts = 20;
constexpr std::chrono::milliseconds kDeletePause{250};

std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

Status requireAdmin(platform::Platform& os) {
  if (!os.IsElevated()) return Fail(errc::kPermissionDenied, std::string(kNeedAdmin));
  return Ok();
}

// Every "<SystemDrive>\Users\<name>\.tarn\agent.pid" that exists.
std::vector<std::string> legacyPIDFiles(platform::Platform& os) {
  std::string drive = os.Getenv("SystemDrive").value_or("");
  if (drive.empty()) drive = "C:";
  const std::string users = config::JoinPath(os.Flavor(), drive, "Users");
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(
      fsPath(users), std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string profile = config::JoinPath(os.Flavor(), users, utf8(it->path().filename()));
    const std::string pid =
        config::JoinPath(os.Flavor(), config::JoinPath(os.Flavor(), profile, ".tarn"), "agent.pid");
    std::error_code exists_ec;
    if (std::filesystem::exists(fsPath(pid), exists_ec)) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::string Description() {
  return "Collects operational metrics and security logs for " + std::string(config::VendorDomain) +
         ".";
}

std::string BinPath(platform::Platform& os) {
  std::string base = os.Getenv("ProgramFiles").value_or("");
  if (base.empty()) {
    base = os.Flavor() == PathFlavor::kWindows ? "C:\\Program Files" : "/opt";
  }
  return config::JoinPath(os.Flavor(), config::JoinPath(os.Flavor(), base, "Tarn"),
                          "tarn-agent.exe");
}

QueryResult Query(const Host& host) {
  QueryResult r;
  r.path = BinPath(host.os);
  auto scm = host.services.Connect(ServiceAccess::kQuery);
  if (!scm) return r;
  auto svc = (*scm)->Open(kServiceName, ServiceAccess::kQuery);
  if (!svc) return r;
  r.installed = true;
  auto state = (*svc)->QueryState();
  r.running = state && *state == platform::ServiceState::kRunning;
  return r;
}

Status Install(const Host& host) {
  if (auto st = requireAdmin(host.os); !st) return st;
  const std::string exe = host.os.ExecutablePath();
  if (exe.empty()) return Fail(errc::kNotFound, "locating the running executable: unknown path");
  const std::string bin = BinPath(host.os);
  if (auto [transient, what] = transientDrive(host.admin, exe); transient) {
    std::fprintf(host.out, "Installing from %s; the agent will run from %s.\n", what.c_str(),
                 bin.c_str());
    std::fflush(host.out);
  }

  auto scm = host.services.Connect(ServiceAccess::kFull);
  if (!scm) return Fail(scm.error().Wrap("connecting to the service manager"));
  if (auto old = (*scm)->Open(kServiceName, ServiceAccess::kFull)) {
    stopAndWait(**old, host);
  }

  if (auto st = copyExecutable(host.admin, exe, bin); !st) {
    return Fail(st.error().Wrap("installing binary"));
  }

  platform::ServiceSettings settings{std::string(kServiceName), std::string(kDisplayName),
                                     Description(), ""};
  std::unique_ptr<platform::Service> svc;
  if (auto existing = (*scm)->Open(kServiceName, ServiceAccess::kFull)) {
    svc = std::move(*existing);
    settings.command_line = "\"" + bin + "\" " + std::string(kAgentCommand);
    if (auto st = svc->Reconfigure(settings); !st) {
      return Fail(st.error().Wrap("updating service"));
    }
  } else {
    settings.command_line = platform::QuoteWindowsArg(bin) + " " + std::string(kAgentCommand);
    auto created = (*scm)->Create(settings);
    if (!created) return Fail(created.error().Wrap("creating service"));
    svc = std::move(*created);
  }

  // Recovery is a convenience; a service without it still works.
  (void)svc->SetRecovery({3, std::chrono::seconds(5), std::chrono::seconds(86400)});
  CleanupLegacy(host);
  if (auto st = svc->Start(); !st) return Fail(st.error().Wrap("starting service"));
  return Ok();
}

Status Uninstall(const Host& host) {
  if (auto st = requireAdmin(host.os); !st) return st;
  auto scm = host.services.Connect(ServiceAccess::kFull);
  if (!scm) return Fail(scm.error().Wrap("connecting to the service manager"));
  if (auto svc = (*scm)->Open(kServiceName, ServiceAccess::kFull)) {
    stopAndWait(**svc, host);
    if (auto st = (*svc)->Delete(); !st) return Fail(st.error().Wrap("deleting service"));
  }

  const std::string bin = BinPath(host.os);
  // A process that just stopped may hold the file for a moment.
  for (int i = 0; i < kDeleteAttempts; ++i) {
    auto st = platform::RemoveFile(bin);
    if (st || st.error().Is(errc::kNotFound)) break;
    if (i + 1 < kDeleteAttempts) host.sleep(kDeletePause);
  }
  std::error_code ec;
  std::filesystem::remove(fsPath(parentDir(bin)), ec);  // only when empty
  return Ok();
}

void CleanupLegacy(const Host& host) {
  if (auto hives = host.admin.LoadedUserHives()) {
    for (const std::string& hive : *hives) {
      (void)host.admin.DeleteRunValue(hive, daemon::kRunValueName);
    }
  }
  for (const std::string& path : legacyPIDFiles(host.os)) {
    if (auto text = platform::ReadFile(path)) {
      if (auto pid = daemon::ParsePID(*text); pid && *pid > 0) {
        (void)host.os.RunTool({{"taskkill", "/F", "/PID", std::to_string(*pid)}});
      }
    }
    (void)platform::RemoveFile(path);
  }
}

Status RunAgent(platform::ServiceControl& services, const CancelToken& token, RunFunction run) {
  auto is_service = services.IsService();
  if (!is_service || !*is_service) return run(token);
  Handler handler(token, std::move(run));
  return services.Dispatch(kServiceName, handler);
}

namespace {

// The native seams for one call.
struct NativeHost {
  std::unique_ptr<platform::ServiceControl> services = platform::MakeNativeServiceControl();
  std::unique_ptr<platform::MachineAdmin> admin = platform::MakeNativeMachineAdmin();
  Host For(platform::Platform& os) { return Host{os, *services, *admin}; }
};

}  // namespace

QueryResult Query(platform::Platform& os) { return Query(NativeHost().For(os)); }

Status Install(platform::Platform& os) {
  NativeHost native;
  return Install(native.For(os));
}

Status Uninstall(platform::Platform& os) {
  NativeHost native;
  return Uninstall(native.For(os));
}

Status RunAgent(const CancelToken& token, RunFunction run) {
  auto services = platform::MakeNativeServiceControl();
  return RunAgent(*services, token, std::move(run));
}

}  // namespace tarn::service
