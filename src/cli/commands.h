// The console commands an administrator types ("pause", "resume", "disconnect", "service") and
// that the window runs elevated on the user's behalf. None of them collects or stores anything:
// pause, resume and disconnect are requests to the running agent over the control channel, the
// service commands drive the service installer. Before pause, resume and disconnect the agent is
// made reachable, and an elevated console installs and starts a missing service first. Output
// (with ANSI colour escapes, written unconditionally) goes to Console::out; failures are returned,
// not printed. Every command blocks its caller; nothing keeps state between calls, so the
// functions may run on any thread as long as the Console and what it refers to outlive the call.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/protocol.h"
#include "platform/platform.h"
#include "service/service.h"

namespace tarn::cli {

// How long "service install" waits for the new service to answer, and how often it asks.
inline constexpr std::chrono::seconds kServiceStartLimit{20};
inline constexpr std::chrono::milliseconds kServicePollInterval{500};

// The steps the commands take through the control channel, the service installer and the clock.
// An empty member means the real step; tests set members to reach branches that need a service
// manager or a slow clock.
struct Steps {
  // ipc::Call(os, method, params).
  std::function<Result<ipc::Response>(std::string_view method, std::string_view params)> call;
  std::function<service::QueryResult()> query;  // service::Query(os)
  std::function<Status()> install;              // service::Install(os)
  std::function<Status()> uninstall;            // service::Uninstall(os)
  // daemon::RemoveLegacy(os), whose result is ignored.
  std::function<void()> remove_legacy;
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now()
  std::function<void(std::chrono::milliseconds)> sleep;        // this_thread::sleep_for
};

// What a command runs with. `os` must outlive the calls that use it.
struct Console {
  platform::Platform& os;
  // The program as it was started (argv[0]); its last path element names it in the hint.
  std::string program;
  std::FILE* out = stdout;
  Steps steps = {};
};

// "pause" (true) or "resume" (false): ensureService, then the "pause" request with "paused" set
// to the flag, then "Collection paused." or "Collection resumed.". Errors: ensureService's; the
// agent's refusal (kind ipc::kAdminRequired without the admin token).
Status RunPause(const Console& c, bool paused);

// MigrateLegacy, ensureService, then "disconnect" unless the agent is not registered (a grey
// "Not registered. Nothing to disconnect." and success, without a request). Errors as RunPause.
Status RunDisconnect(const Console& c);

// "status" (also ""): the installed flag, running flag and program path, one padded line each.
// "install": Install, then waitForService(kServiceStartLimit), then the check-mark line.
// "uninstall": Uninstall, then where the registration data stays.
// Errors: the installer's; waitForService's; "unknown action %q (use install, uninstall or
// status)" (kind errc::kInvalidArgument) for anything else.
Status RunService(const Console& c, std::string_view action);

// What to tell a user whose agent cannot be reached: start the installed service, or install it
// with this program (named by the last element of Console::program).
std::string ServiceMissingHint(const Console& c);

// Reaches the agent and returns its status. An unreachable agent in a non-elevated process gives
// ServiceMissingHint() as the error text (kind ipc::kServiceNotRunning); an elevated process runs
// RunService("install") first and asks again, returning the install error if that fails. Other
// failures of either request come back unchanged; undecodable status data is
// "invalid status: ..." (kind errc::kInvalidArgument).
Result<ipc::StatusResponse> ensureService(const Console& c);

// Asks for the status every kServicePollInterval until it answers or `limit` has passed; then
// "the service was installed but did not start; check the service logs" (kind errc::kUnavailable).
Status waitForService(const Console& c, std::chrono::milliseconds limit);

// Carries a registration of the earlier per-user agent over to the service, once: reads and
// decodes config::LegacyPath(), stops that agent and removes its autostart entry, and when the
// legacy record is registered imports it (unless the agent is registered already) and renames the
// file to "<name>.migrated". Silent: any failure leaves the file for the next attempt.
void MigrateLegacy(const Console& c);

}  // namespace tarn::cli
