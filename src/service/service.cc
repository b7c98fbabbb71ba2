/*
 * Installs, removes, queries and runs the agent as a Windows service. Each of these operations
 * exists twice: one form works on the interfaces passed in, and the short form at the end builds
 * the native ones and forwards to it. Install and Uninstall first demand elevation, then stop an
 * existing service before they touch its program file. Install also clears away the per-user
 * legacy agents before it starts the service. BinPath supplies the program's location to Install,
 * Uninstall and Query, so they agree on it as long as the environment is the same.
 */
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

// u8string gives UTF-8 on every platform, whereas string() would use the native narrow encoding on
// Windows.
std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

Status requireAdmin(platform::Platform& os) {
  if (!os.IsElevated()) return Fail(errc::kPermissionDenied, std::string(kNeedAdmin));
  return Ok();
}

// Enough for any process id with blanks around it; a bigger file is not a PID file.
constexpr size_t kPIDFileLimit = 4096;

// "<SystemDrive>\Users": the folder holding every user profile.
std::string usersDir(platform::Platform& os) {
  std::string drive = os.Getenv("SystemDrive").value_or("");
  // An unset variable and an empty one are treated alike.
  if (drive.empty()) drive = "C:";
  return config::JoinPath(os.Flavor(), drive, "Users");
}

// The names of the entries of the profiles folder (what they are is checked on the way down).
std::vector<std::string> profileNames(const std::string& users) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code instead of exceptions, a missing or unreadable folder gives an empty list,
  // and an error midway ends the walk with the names found so far.
  std::filesystem::directory_iterator it(
      fsPath(users), std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.push_back(utf8(it->path().filename()));
  }
  return out;
}

// True only when `pid` runs a program file named like ours: a user can write any number into
// their PID file, and this runs elevated.
bool runsThisProgram(const Host& host, int pid) {
  const std::string self = host.os.ExecutablePath();
  auto image = host.admin.ProcessImagePath(pid);
  // When either path is unknown the answer is false, so a process that cannot be identified is
  // left running.
  if (self.empty() || !image) return false;
  return sameProgramName(host.os.Flavor(), *image, self);
}

// Ends the legacy agent of one profile and deletes its PID file. The profile folder, ".tarn" and
// the file belong to the user: none of them is followed when it is a link.
void cleanupProfile(const Host& host, const std::string& users, const std::string& profile) {
  const std::vector<std::string> below{profile, ".tarn", "agent.pid"};
  auto text = host.admin.ReadFileBelow(users, below, kPIDFileLimit);
  // Without a file, or with a link in the way, there is nothing to end or delete. Other read
  // errors skip the process but still go on to the removal below.
  if (!text && (text.error().Is(errc::kNotFound) || text.error().Is(platform::kLinkRefused))) {
    return;
  }
  if (text) {
    // The text may hold no number at all, and zero or a negative number is not taken as a process
    // to end.
    if (auto pid = daemon::ParsePID(*text); pid && *pid > 0 && runsThisProgram(host, *pid)) {
      (void)host.os.RunTool({{"taskkill", "/F", "/PID", std::to_string(*pid)}});
    }
  }
  (void)host.admin.RemoveFileBelow(users, below);
}

// The last part of a program path; Windows paths may use either separator.
std::string_view programName(PathFlavor flavor, std::string_view path) {
  const auto cut = flavor == PathFlavor::kWindows ? path.find_last_of("\\/") : path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool sameProgramName(PathFlavor flavor, std::string_view a, std::string_view b) {
  a = programName(flavor, a);
  b = programName(flavor, b);
  // An empty name, as from a path that ends in a separator, matches nothing, not even another
  // empty one. The equal lengths let the loop below index both names.
  if (a.empty() || a.size() != b.size()) return false;
  if (flavor != PathFlavor::kWindows) return a == b;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Description() {
  return "Collects operational metrics and security logs for " + std::string(config::VendorDomain) +
         ".";
}

// With the usual environment this is "C:\Program Files\Tarn\tarn-agent.exe". An unset or empty
// variable falls back to a base for the flavor; the folder and file name are the same for both.
std::string BinPath(platform::Platform& os) {
  std::string base = os.Getenv("ProgramFiles").value_or("");
  if (base.empty()) {
    base = os.Flavor() == PathFlavor::kWindows ? "C:\\Program Files" : "/opt";
  }
  return config::JoinPath(os.Flavor(), config::JoinPath(os.Flavor(), base, "Tarn"),
                          "tarn-agent.exe");
}

// Asks for query rights only, since elevation is not required here. The path is set first, so it
// is filled in even on an early return. A failure to connect or open counts as not installed, and
// a failed state query as not running.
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
  // This is only a notice. The install goes on, because the program is copied to `bin` before the
  // service is pointed at it.
  if (auto [transient, what] = transientDrive(host.admin, exe); transient) {
    std::fprintf(host.out, "Installing from %s; the agent will run from %s.\n", what.c_str(),
                 bin.c_str());
    std::fflush(host.out);
  }

  auto scm = host.services.Connect(ServiceAccess::kFull);
  if (!scm) return Fail(scm.error().Wrap("connecting to the service manager"));
  // Windows does not let the file of a running program be replaced, so the service has to stop
  // before the copy. Failing to open it is no error, as a first install finds none. `old` goes out
  // of scope after this block, and the service is opened again below.
  if (auto old = (*scm)->Open(kServiceName, ServiceAccess::kFull)) {
    stopAndWait(**old, host);
  }

  if (auto st = copyExecutable(host.admin, exe, bin); !st) {
    return Fail(st.error().Wrap("installing binary"));
  }

  platform::ServiceSettings settings{std::string(kServiceName), std::string(kDisplayName),
                                     Description(), ""};
  std::unique_ptr<platform::Service> svc;
  // An existing service is updated in place, so a repeated install does not fail because the name
  // is taken.
  if (auto existing = (*scm)->Open(kServiceName, ServiceAccess::kFull)) {
    svc = std::move(*existing);
    // The quotes keep the path in one piece when it contains a blank, as in "Program Files";
    // Windows would otherwise have to guess where the program name ends.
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
  // Comes before Start, so that a legacy agent it can end does not run side by side with the new
  // service.
  CleanupLegacy(host);
  // An error here leaves the program file and the service entry in place.
  if (auto st = svc->Start(); !st) return Fail(st.error().Wrap("starting service"));
  return Ok();
}

Status Uninstall(const Host& host) {
  if (auto st = requireAdmin(host.os); !st) return st;
  auto scm = host.services.Connect(ServiceAccess::kFull);
  if (!scm) return Fail(scm.error().Wrap("connecting to the service manager"));
  // A service that cannot be opened is skipped, so the program file is still removed when no
  // service is registered.
  if (auto svc = (*scm)->Open(kServiceName, ServiceAccess::kFull)) {
    // Windows only marks a running service for deletion and removes it once it has stopped, so the
    // stop comes first.
    stopAndWait(**svc, host);
    if (auto st = (*svc)->Delete(); !st) return Fail(st.error().Wrap("deleting service"));
  }

  const std::string bin = BinPath(host.os);
  // A process that just stopped may hold the file for a moment.
  for (int i = 0; i < kDeleteAttempts; ++i) {
    auto st = platform::RemoveFile(bin);
    if (st || st.error().Is(errc::kNotFound)) break;
    // There is no pause after the last attempt: 20 tries have 19 pauses, 4.75 seconds in all. A
    // file that is already gone ends the loop at once.
    if (i + 1 < kDeleteAttempts) host.sleep(kDeletePause);
  }
  std::error_code ec;
  std::filesystem::remove(fsPath(parentDir(bin)), ec);  // only when empty
  return Ok();
}

// Works by best effort: a hive list that cannot be read, or a failed deletion, does not stop the
// rest and is not reported. Run values are removed from loaded hives only, whereas PID files are
// looked for in each profile folder that can be listed.
void CleanupLegacy(const Host& host) {
  if (auto hives = host.admin.LoadedUserHives()) {
    for (const std::string& hive : *hives) {
      (void)host.admin.DeleteRunValue(hive, daemon::kRunValueName);
    }
  }
  const std::string users = usersDir(host.os);
  for (const std::string& profile : profileNames(users)) cleanupProfile(host, users, profile);
}

Status RunAgent(platform::ServiceControl& services, const CancelToken& token, RunFunction run) {
  auto is_service = services.IsService();
  // When the check itself fails the agent runs in the foreground, as it does outside a service,
  // and the run function's own status is returned.
  if (!is_service || !*is_service) return run(token);
  // `handler` is a local that Dispatch gets by reference, so it must not be used after Dispatch
  // returns.
  Handler handler(token, std::move(run));
  return services.Dispatch(kServiceName, handler);
}

namespace {

// The native seams for one call.
struct NativeHost {
  std::unique_ptr<platform::ServiceControl> services = platform::MakeNativeServiceControl();
  std::unique_ptr<platform::MachineAdmin> admin = platform::MakeNativeMachineAdmin();
  // The Host only refers to the objects owned here, so this NativeHost must outlive it.
  Host For(platform::Platform& os) { return Host{os, *services, *admin}; }
};

}  // namespace

// The temporary NativeHost lives to the end of the full expression, so it outlasts the inner
// Query, which returns its result by value.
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
  // Keeps the native control alive for the whole call, as the other RunAgent only borrows it.
  auto services = platform::MakeNativeServiceControl();
  return RunAgent(*services, token, std::move(run));
}

}  // namespace tarn::service
