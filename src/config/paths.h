// Every file-system location the system uses. One rule throughout: an elevated process uses the
// machine-wide directory under ProgramData, any other process the per-user ".tarn" directory.
// Elevation is asked of the platform at each call. Joins use the platform's separator, so the
// same code yields "C:\ProgramData\Tarn" on Windows (and under a Windows-flavoured fake).
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarn::config {

// Joins two path elements with the separator of `flavor`.
std::string JoinPath(platform::PathFlavor flavor, std::string_view dir, std::string_view name);

std::string SystemDir(platform::Platform& os);   // ProgramData (or its default) \ "Tarn"
std::string UserDir(platform::Platform& os);     // home \ ".tarn"; ".tarn" without a home
std::string Dir(platform::Platform& os);         // SystemDir when elevated, else UserDir
std::string Path(platform::Platform& os);        // Dir \ "config.json"
std::string LegacyPath(platform::Platform& os);  // UserDir \ "config.json"
std::string SocketPath(platform::Platform& os);  // SystemDir \ "tarn.sock"
std::string LegacySocketPath(platform::Platform& os);  // UserDir \ "tarn.sock"
std::string AdminTokenPath(platform::Platform& os);    // Dir \ "admin.token"
std::string LegacyPIDPath(platform::Platform& os);     // UserDir \ "agent.pid"
std::string StateDir(platform::Platform& os);          // Dir \ "state"

// The computer's DNS host name, or "unknown" when it cannot be read. Never fails.
std::string DeviceName(platform::Platform& os);

}  // namespace tarn::config
