// The installed-software probe: the programs of the registry's uninstall keys on Windows (through
// PowerShell), the packages of the dpkg database on Linux. Both feed the inventory (every
// package) and the legacy payload (the first 500). The readers are stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/platform.h"

namespace tarn::metrics {

// One installed program.
struct SoftwareInfo {
  std::string Name;
  std::string Version;
  std::string Vendor;       // "" when unknown
  std::string InstallDate;  // YYYY-MM-DD, "" when unknown

  friend bool operator==(const SoftwareInfo&, const SoftwareInfo&) = default;
};

// The PowerShell command of the Windows probe (without the shared runner's UTF-8 prefix).
extern const std::string_view kSoftwareCommand;

// Decodes the probe's output: a JSON list of {DisplayName, DisplayVersion, Publisher,
// InstallDate} or a single such object; empty output is an empty list. Entries without a name are
// skipped; InstallDate is kept only as a valid YYYYMMDD calendar date (rewritten YYYY-MM-DD). At
// most `limit` entries when it is above 0. Output that is not such JSON is kInvalidArgument.
Result<std::vector<SoftwareInfo>> decodeSoftware(std::string_view output, int limit);

// Runs the Windows probe (120 s limit, `cancel`). Fails when PowerShell could not run, timed out,
// was cancelled, or printed something that does not decode; a non-zero exit with whole JSON is
// used (PowerShell exits 1 after any non-terminating error such as one unreadable key).
Result<std::vector<SoftwareInfo>> softwareWindows(platform::Platform& os, int limit,
                                                  const CancelToken& cancel);

// The packages of the dpkg database below `root` ("/" on a live system): var/lib/dpkg/status,
// then the journal files of var/lib/dpkg/updates/ in numeric order. Every package whose status is
// neither not-installed nor config-files, named as dpkg-query -W prints it ("name:arch" for
// Multi-Arch: same and foreign architectures), sorted by name, then architecture. Vendor = the
// Maintainer up to its first "<"; InstallDate = the local date of its file list's mtime. At most
// `limit` entries when it is above 0. Fails when the status file cannot be read.
Result<std::vector<SoftwareInfo>> softwareDpkg(const std::string& root, int limit);

// "YYYY-MM-DD" for an 8-digit YYYYMMDD text that is a valid calendar date, else "".
std::string installDate(std::string_view yyyymmdd);

}  // namespace tarn::metrics
