/*
 * Runs the console commands by sending requests to the agent or by driving the service installer.
 * Pause and disconnect pass through ensureService first, which in an elevated process may enter
 * RunService("install") and from there waitForService. That path asks for the status through call
 * and not through ensureService, so installing can't recurse. The small helpers at the top pick a
 * replacement from Console::steps when one is set and the real operation otherwise, and the
 * commands reach the agent, installer and clock by that choice. Failures travel back as results,
 * while progress and success text is printed on the way.
 */
#include "cli/commands.h"

#include <thread>

#include "base/format.h"
#include "config/config.h"
#include "config/paths.h"
#include "daemon/daemon.h"
#include "ipc/client.h"
#include "platform/files.h"

namespace tarn::cli {
namespace {

// A colour or weight stays on in the terminal until kReset, so text that sets one has to end with
// kReset or later output inherits it.
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kGrey = "\033[90m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kReset = "\033[0m";

// Flushing makes a progress line visible before a long step, such as the wait after "Installing
// the Tarn service...". The text is written as a C string, so it ends at the first NUL byte.
void print(const Console& c, const std::string& text) {
  std::fputs(text.c_str(), c.out);
  std::fflush(c.out);
}

// One request. A final response that is not OK but names no reason still means the agent did
// not do what was asked, so it is an error too, never a success.
Result<ipc::Response> call(const Console& c, std::string_view method,
                           std::string_view params = {}) {
  auto r = c.steps.call ? c.steps.call(method, params) : ipc::Call(c.os, method, params);
  if (!r) return r;
  if (!r->OK) return Fail(std::string(method) + ": the agent refused the request");
  return r;
}

service::QueryResult query(const Console& c) {
  return c.steps.query ? c.steps.query() : service::Query(c.os);
}

// Replace this together with sleep: waitForService ends only when this clock reaches its deadline,
// so a fixed fake clock with an agent that never answers would loop forever.
std::chrono::steady_clock::time_point now(const Console& c) {
  return c.steps.now ? c.steps.now() : std::chrono::steady_clock::now();
}

void sleep(const Console& c, std::chrono::milliseconds d) {
  if (c.steps.sleep) {
    c.steps.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The last element of a path; on Windows either slash separates.
std::string baseName(const Console& c, std::string_view path) {
  const char* seps = c.os.Flavor() == platform::PathFlavor::kWindows ? "/\\" : "/";
  // Trailing separators go first, so "/opt/tarn/" gives "tarn" and not an empty name. The size
  // check keeps a lone "/" as it is.
  while (path.size() > 1 && std::string_view(seps).find(path.back()) != std::string_view::npos) {
    path.remove_suffix(1);
  }
  const size_t cut = path.find_last_of(seps);
  if (cut != std::string_view::npos && path.size() > 1) path.remove_prefix(cut + 1);
  return std::string(path);
}

// Pads to 11 columns so the values line up: "Installed" gets 2 spaces and "Binary" gets 5. A label
// of 11 or more characters would touch its value.
std::string padded(std::string_view label) {
  std::string s(label);
  if (s.size() < 11) s.append(11 - s.size(), ' ');
  return s;
}

}  // namespace

// The installer's view decides the advice, because an unreachable agent looks the same over the
// control channel whether it is stopped or was never installed.
std::string ServiceMissingHint(const Console& c) {
  if (query(c).installed) {
    return "The Tarn service is installed but not running. Open a terminal with \"Run as "
           "administrator\" and run: sc start TarnAgent";
  }
  return "The Tarn service is not running. Open a terminal with \"Run as administrator\" and "
         "run: " +
         baseName(c, c.program) + " service install";
}

Result<ipc::StatusResponse> ensureService(const Console& c) {
  auto resp = call(c, "status");
  // Only an unreachable agent leads to an install. Any other failure means reinstalling would not
  // help, so it falls through to the error return below.
  if (!resp && resp.error().Is(ipc::kServiceNotRunning)) {
    if (!c.os.IsElevated()) return Fail(ipc::kServiceNotRunning, ServiceMissingHint(c));
    // RunService returns success only after the new service has answered a status request, so the
    // second request is made once and without a retry loop.
    if (auto st = RunService(c, "install"); !st) return Fail(st.error());
    resp = call(c, "status");
  }
  if (!resp) return Fail(resp.error());
  if (resp->Data.empty()) return ipc::StatusResponse{};
  auto status = ipc::DecodeStatusResponse(resp->Data);
  if (!status) return Fail(status.error().Wrap("invalid status"));
  return status;
}

// Any failed call counts as "not up yet", a refusal included. With the 20 s limit and 500 ms
// interval there are at most about 40 attempts, fewer when the calls themselves take time. A limit
// of zero fails without asking.
Status waitForService(const Console& c, std::chrono::milliseconds limit) {
  const auto deadline = now(c) + limit;
  while (now(c) < deadline) {
    if (call(c, "status")) return Ok();
    sleep(c, kServicePollInterval);
  }
  return Fail(errc::kUnavailable,
              "the service was installed but did not start; check the service logs");
}

Status RunPause(const Console& c, bool paused) {
  if (auto st = ensureService(c); !st) return Fail(st.error());
  if (auto r = call(c, "pause", ipc::Encode(ipc::PauseRequest{paused})); !r) {
    return Fail(r.error());
  }
  print(c, paused ? "Collection paused.\n" : "Collection resumed.\n");
  return Ok();
}

Status RunDisconnect(const Console& c) {
  // Must come before the status request: a registration imported here is then seen as registered
  // below and can be disconnected, instead of being reported as nothing to do.
  MigrateLegacy(c);
  auto st = ensureService(c);
  if (!st) return Fail(st.error());
  if (!st->Registered) {
    print(c, std::string(kGrey) + "Not registered. Nothing to disconnect." + std::string(kReset) +
                 "\n");
    return Ok();
  }
  if (auto r = call(c, "disconnect"); !r) return Fail(r.error());
  const std::string grey(kGrey), reset(kReset);
  // The organisation name comes from the status fetched before the request, while the agent was
  // still registered. Grey does not cancel bold, so the name shows in both until the reset.
  print(c, std::string(kBold) + "Disconnected from " + grey + "\"" + st->OrgName + "\"" + reset +
               ".\n" + grey + "Run " + std::string(kYellow) + "tarn register" + grey +
               " to reconnect." + reset + "\n");
  return Ok();
}

Status RunService(const Console& c, std::string_view action) {
  // Answered from the service manager's query alone, so it works with the agent stopped and never
  // triggers an install.
  if (action == "status" || action.empty()) {
    const service::QueryResult q = query(c);
    print(c, padded("Installed") + (q.installed ? "true" : "false") + "\n" + padded("Running") +
                 (q.running ? "true" : "false") + "\n" + padded("Binary") + q.path + "\n");
    return Ok();
  }
  if (action == "install") {
    print(c, "Installing the Tarn service...\n");
    if (auto st = c.steps.install ? c.steps.install() : service::Install(c.os); !st) return st;
    // A successful install does not prove that the agent runs, so the check mark waits for its
    // answer. On a timeout the error is returned and the service is left installed.
    if (auto st = waitForService(c, kServiceStartLimit); !st) return st;
    print(c, std::string(kGreen) + "\u2713" + std::string(kReset) +
                 " Tarn service installed and running (" + service::BinPath(c.os) + ")\n");
    return Ok();
  }
  if (action == "uninstall") {
    if (auto st = c.steps.uninstall ? c.steps.uninstall() : service::Uninstall(c.os); !st) {
      return st;
    }
    print(c, "Tarn service removed. Registration data stays in " + config::SystemDir(c.os) +
                 ".\n");
    return Ok();
  }
  return Fail(errc::kInvalidArgument,
              "unknown action " + Quote(action) + " (use install, uninstall or status)");
}

void MigrateLegacy(const Console& c) {
  const std::string path = config::LegacyPath(c.os);
  auto text = platform::ReadFile(path);
  if (!text) return;
  auto legacy = config::Decode(*text);
  if (!legacy) return;
  // Done before the registration check, so an old agent that was never registered is retired too.
  // A file that can't be read or decoded returns earlier and leaves that agent alone.
  if (c.steps.remove_legacy) {
    c.steps.remove_legacy();
  } else {
    (void)daemon::RemoveLegacy(c.os);
  }
  if (!legacy->Registered) return;

  auto resp = call(c, "status");
  if (!resp) return;
  ipc::StatusResponse status;
  if (!resp->Data.empty()) {
    auto decoded = ipc::DecodeStatusResponse(resp->Data);
    if (!decoded) return;  // unsure whether the agent is registered: try again next time
    status = std::move(*decoded);
  }
  // The rename comes last, so a failed import keeps the file for another attempt. If the process
  // stops between import and rename, the next run finds the agent registered, skips the import and
  // only renames.
  if (!status.Registered) {
    const ipc::LegacyConfig imported{legacy->OrgID, legacy->OrgName, legacy->DeviceID,
                                     legacy->AccessToken, legacy->RegisteredAt};
    if (!call(c, "import_legacy", ipc::Encode(imported))) return;
  }
  (void)platform::RenameFile(path, path + ".migrated");
}

}  // namespace tarn::cli
