// The legacy metrics payload: a compact host summary posted on its own to the metrics endpoint
// every ten minutes, and the records of the posture, drive-health and encryption probes. The JSON
// text has the keys in the order below; a list whose probe failed or found nothing is null, an
// absent record is left out, and reals are rounded to the decimals each field states. Plain
// values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "metrics/software.h"

namespace tarn::metrics {

struct CPUInfo {
  double UsagePct = 0;                // percent, one decimal
  std::optional<double> TemperatureC;  // degrees Celsius, one decimal
};
struct MemoryInfo {
  int64_t TotalMB = 0, UsedMB = 0, AvailableMB = 0;
  double UsagePct = 0;
};
struct DiskInfo {
  std::string Mount;
  double TotalGB = 0, UsedGB = 0, AvailableGB = 0;  // 10^9 bytes, two decimals
  double UsagePct = 0;
  std::string SmartStatus;  // "" when not available
};
struct NetworkInfo {
  std::string Interface;
  int64_t BytesIn = 0, BytesOut = 0;
};
struct PatchInfo {
  std::string LastDate;  // YYYY-MM-DD or ""
  int64_t MissingCriticalCount = 0;
};
struct FirewallInfo {
  bool Enabled = false;
  std::string Provider;
};
struct AntivirusInfo {
  bool Installed = false, Enabled = false, RealTime = false;
  std::string Name, DefsDate;
};
struct EncryptionInfo {
  bool Enabled = false;
  std::string Provider, Volume;
};
struct DriveHealth {
  std::string Device, Model, Status;
};
struct EventLogEntry {
  int64_t EventID = 0;
  std::string Channel, Level, Category;
  SysNanos Timestamp{};
  std::string Description;
  std::vector<std::pair<std::string, std::string>> Data;  // snake_case name -> value
};

struct Payload {
  std::string DeviceID, CompanyID;
  SysNanos Timestamp{};
  std::string AgentVersion, Hostname, OSName, OSVersion;
  CPUInfo CPU;
  MemoryInfo Memory;
  std::optional<std::vector<DiskInfo>> Disks;
  std::optional<std::vector<NetworkInfo>> Network;
  int64_t UptimeSeconds = 0;
  std::optional<SysNanos> LastReboot;  // written as the zero time when absent
  std::optional<PatchInfo> Patch;
  std::optional<FirewallInfo> Firewall;
  std::optional<AntivirusInfo> Antivirus;
  std::optional<std::vector<SoftwareInfo>> InstalledSoftware;
  std::optional<std::vector<EventLogEntry>> EventLogs;
};

// The payload's JSON text. kInvalidArgument for a real that is not finite.
Result<std::string> EncodePayload(const Payload& p);

// `v` rounded half away from zero to `decimals` decimals.
double roundTo(double v, int decimals);

}  // namespace tarn::metrics
