// Removal of the earlier per-user agent for the current user. That agent was started at logon by
// the value "TarnAgent" under the user's Run key and recorded its process identifier, as decimal
// text, in the file "agent.pid" of the user's data directory (config::LegacyPIDPath). Nothing
// here keeps state; every call works on the machine as it finds it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/machine_admin.h"
#include "platform/platform.h"

namespace tarn::daemon {

// The name of the legacy autostart value.
inline constexpr std::string_view kRunValueName = "TarnAgent";

// The PID-file text, white space trimmed, as a decimal integer (an optional sign, then digits).
// kInvalidArgument for anything else, including numbers outside int.
Result<int> ParsePID(std::string_view text);

// Reads and parses the legacy PID file. kNotFound when there is no file; the parse error (which
// names the file) when its text is not a number.
Result<int> ReadPID(platform::Platform& os);

// Deletes the legacy PID file; errors are ignored.
void RemovePID(platform::Platform& os);

// Ends the legacy agent: reads the PID file, runs "taskkill /F /PID <pid>" for a positive
// number and waits for it (its outcome is ignored), then deletes the PID file. Success without a
// PID file; a read or parse failure is returned and leaves the file.
Status KillExisting(platform::Platform& os);

// Deletes the current user's autostart value. A missing Run key or value is success; otherwise
// "opening Run key: %w" or "deleting Run value: %w".
Status Uninstall(platform::MachineAdmin& admin);
Status Uninstall();  // with the native MachineAdmin

// KillExisting (its error is ignored), then Uninstall, whose error is returned.
Status RemoveLegacy(platform::Platform& os, platform::MachineAdmin& admin);
Status RemoveLegacy(platform::Platform& os);  // with the native MachineAdmin

}  // namespace tarn::daemon
