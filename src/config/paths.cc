/*
 * Builds the program's file locations from two roots, the machine-wide directory and the user's
 * own. Dir picks between them by elevation, and the paths built on Dir follow that choice, while
 * the socket and legacy paths name their root directly. Nothing is cached or created here.
 */
#include "config/paths.h"

namespace tarn::config {

using platform::PathFlavor;

std::string JoinPath(PathFlavor flavor, std::string_view dir, std::string_view name) {
  const char sep = flavor == PathFlavor::kWindows ? '\\' : '/';
  std::string out(dir);
  // An empty directory yields a relative name and not one at the root.
  if (out.empty()) return std::string(name);
  // Windows also accepts a trailing "/", so "C:/Data/" and "Tarn" give "C:/Data/Tarn" without a
  // doubled separator.
  if (out.back() != sep && !(flavor == PathFlavor::kWindows && out.back() == '/')) out += sep;
  out += name;
  return out;
}

std::string SystemDir(platform::Platform& os) {
  std::string base = os.Getenv("ProgramData").value_or("");
  // An empty variable counts as unset; otherwise the result would be a relative "Tarn".
  if (base.empty()) {
    base = os.Flavor() == PathFlavor::kWindows ? "C:\\ProgramData" : "/var/lib";
  }
  return JoinPath(os.Flavor(), base, "Tarn");
}

std::string UserDir(platform::Platform& os) { return JoinPath(os.Flavor(), os.HomeDir(), ".tarn"); }

std::string Dir(platform::Platform& os) { return os.IsElevated() ? SystemDir(os) : UserDir(os); }

std::string Path(platform::Platform& os) { return JoinPath(os.Flavor(), Dir(os), "config.json"); }

// Ignores elevation, so in a non-elevated process this is the same file as Path().
std::string LegacyPath(platform::Platform& os) {
  return JoinPath(os.Flavor(), UserDir(os), "config.json");
}

// Fixed to the machine-wide directory so that a non-elevated client and an elevated agent arrive
// at the same socket.
std::string SocketPath(platform::Platform& os) {
  return JoinPath(os.Flavor(), SystemDir(os), "tarn.sock");
}

std::string LegacySocketPath(platform::Platform& os) {
  return JoinPath(os.Flavor(), UserDir(os), "tarn.sock");
}

std::string AdminTokenPath(platform::Platform& os) {
  return JoinPath(os.Flavor(), Dir(os), "admin.token");
}

std::string LegacyPIDPath(platform::Platform& os) {
  return JoinPath(os.Flavor(), UserDir(os), "agent.pid");
}

std::string StateDir(platform::Platform& os) { return JoinPath(os.Flavor(), Dir(os), "state"); }

std::string DeviceName(platform::Platform& os) {
  auto name = os.HostName();
  if (!name || name->empty()) return "unknown";
  return *name;
}

}  // namespace tarn::config
