// Carrying over a registration: adopting one that was made elsewhere (by the earlier per-user
// agent, or handed in by the window), and finding the per-user configuration files that the
// earlier agent left in each user profile.
#include <algorithm>
#include <utility>

#include "agent/agent.h"
#include "base/format.h"
#include "config/acl.h"
#include "config/paths.h"
#include "platform/files.h"

namespace tarn::agent {

::tarn::Status Agent::adopt(const std::string& server, const std::string& orgID,
                            const std::string& orgName, const std::string& deviceID,
                            const std::string& token, Time registeredAt) {
  config::Config c;
  c.Registered = true;
  c.OrgID = orgID;
  c.OrgName = orgName;
  c.DeviceID = deviceID;
  c.AccessToken = token;
  c.DeviceName = config::DeviceName(os_);
  c.RegisteredAt = registeredAt;
  c.LastSync = Time::At(std::chrono::time_point_cast<std::chrono::nanoseconds>(os_.Now()));
  c.CollectorsRunning = true;
  c.Server = server;
  c.Paused = false;
  c.EventsToday = 0;
  if (auto st = c.Save(os_); !st) return st;
  (void)config::RestrictToAdmins(os_, config::Path(os_));  // the record stays usable without it

  std::lock_guard lock(mu_);
  cfg_ = std::move(c);
  if (ctx_) startCollectionLocked();
  return Ok();
}

std::vector<std::string> Agent::legacyConfigPaths() {
  const platform::PathFlavor flavor = os_.Flavor();
  std::string drive = os_.Getenv("SystemDrive").value_or("");
  std::string users;
  if (flavor == platform::PathFlavor::kWindows) {
    if (drive.empty()) drive = "C:";
    users = drive + "\\Users";
  } else {
    // The POSIX build keeps the Windows layout below $SystemDrive when it is set.
    users = drive.empty() ? std::string("/home") : config::JoinPath(flavor, drive, "Users");
  }
  auto names = platform::ListDir(users);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    std::string dir = config::JoinPath(flavor, config::JoinPath(flavor, users, name), ".tarn");
    std::string path = config::JoinPath(flavor, dir, "config.json");
    if (platform::FileSize(path)) out.push_back(std::move(path));
  }
  return out;
}

void Agent::importLegacyFromDisk() {
  struct Found {
    std::string path;
    config::Config cfg;
  };
  std::vector<Found> found;
  for (std::string& path : legacyConfigPaths()) {
    auto text = platform::ReadFile(path);
    if (!text) continue;
    auto cfg = config::Decode(*text);
    if (!cfg || !cfg->Registered || cfg->AccessToken.empty()) continue;
    found.push_back({std::move(path), std::move(*cfg)});
  }
  if (found.empty()) return;

  // Newest first; an unset registration time counts as the oldest.
  auto newer = [](const Found& a, const Found& b) {
    const Time& x = a.cfg.RegisteredAt;
    const Time& y = b.cfg.RegisteredAt;
    if (x.IsZero() || y.IsZero()) return !x.IsZero() && y.IsZero();
    return x.instant > y.instant;
  };
  std::stable_sort(found.begin(), found.end(), newer);

  const config::Config& n = found.front().cfg;
  // An empty server makes Run confirm the registration with the vendor before it is trusted.
  if (auto st = adopt("", n.OrgID, n.OrgName, n.DeviceID, n.AccessToken, n.RegisteredAt); !st) {
    logLine("tarn: importing previous registration: " + st.error().Message() + "\n");
    return;
  }
  for (const Found& f : found) (void)platform::RenameFile(f.path, f.path + ".migrated");
  printLine("tarn: adopted the previous registration to " + Quote(n.OrgName) + "\n");
}

}  // namespace tarn::agent
