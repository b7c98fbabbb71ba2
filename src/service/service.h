// The Windows service host and installer. The agent runs as the service "TarnAgent" (or, started
// from a console, directly); Install copies the running executable to BinPath() and creates or
// updates the service, Uninstall removes both, Query reports what is installed, and
// CleanupLegacy clears away the per-user autostart agent of earlier versions on the whole
// machine. Every function works through the OS seams named in Host, so tests can pass fakes; the
// overloads taking only a Platform use the native seams. Install and Uninstall block their caller
// (stopping a service waits up to about 10 seconds). Nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "platform/machine_admin.h"
#include "platform/platform.h"
#include "platform/service_manager.h"

namespace tarn::service {

inline constexpr std::string_view kServiceName = "TarnAgent";
inline constexpr std::string_view kDisplayName = "Tarn Agent";
// The argument with which the service runs the installed program.
inline constexpr std::string_view kAgentCommand = "_agent";

// The error text of Install and Uninstall without administrator rights (kind kPermissionDenied).
inline constexpr std::string_view kNeedAdmin =
    "administrator rights required: run with sudo (macOS/Linux) or from an elevated prompt "
    "(Windows)";

// The OS parts the installer works through. They must outlive the calls that use them.
struct Host {
  platform::Platform& os;
  platform::ServiceControl& services;
  platform::MachineAdmin& admin;
  std::FILE* out = stdout;  // where Install writes its notice about transient drives
  // Pauses between polls of a stopping service and between deletion attempts.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The service description: "Collects operational metrics and security logs for <domain>."
std::string Description();

// The installed program file: %ProgramFiles% (or "C:\Program Files" when unset or empty; "/opt"
// on the POSIX stand-in) \ "Tarn" \ "tarn-agent.exe".
std::string BinPath(platform::Platform& os);

struct QueryResult {
  bool installed = false;
  bool running = false;
  std::string path;  // BinPath(), whether or not the file exists
};

// Whether the service exists and is running. Needs no special rights and never fails: anything
// that cannot be asked counts as not installed.
QueryResult Query(const Host& host);
QueryResult Query(platform::Platform& os);

// Installs or updates the service from the running executable and starts it. Errors:
// kNeedAdmin, "connecting to the service manager: %w", "installing binary: %w",
// "creating service: %w", "updating service: %w", "starting service: %w".
Status Install(const Host& host);
Status Install(platform::Platform& os);

// Stops and deletes the service and deletes the program file and, when empty, its directory.
// Configuration and data stay. Errors: kNeedAdmin, "connecting to the service manager: %w",
// "deleting service: %w". A program file still locked after about 5 seconds stays, silently.
Status Uninstall(const Host& host);
Status Uninstall(platform::Platform& os);

// Machine-wide, best effort: deletes the "TarnAgent" Run value of every loaded user hive, ends
// the process named in each "<SystemDrive>\Users\*\.tarn\agent.pid" with taskkill and deletes
// those files. Users can write their PID files, so only a positive id of a process whose program
// file has our own executable's name (case-insensitively on Windows) is ended, and a profile whose
// folder, ".tarn" or PID file is a link (symbolic link, junction, reparse point) is skipped
// whole; the file is deleted through the handle that was checked. Never fails.
void CleanupLegacy(const Host& host);

using RunFunction = std::function<Status(const CancelToken&)>;

// Runs the agent. Started by the service control manager, it serves the service "TarnAgent" until
// it stops and returns the service framework's error; `run` gets a token that fires on STOP or
// SHUTDOWN (and whenever `token` fires). Otherwise, or when that cannot be determined, it returns
// run(token).
Status RunAgent(platform::ServiceControl& services, const CancelToken& token, RunFunction run);
Status RunAgent(const CancelToken& token, RunFunction run);

}  // namespace tarn::service
