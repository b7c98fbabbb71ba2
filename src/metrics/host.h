// The host probes behind the legacy payload and the posture pass. On Windows each probe is one
// PowerShell query (or one netsh or wevtutil run) under a time limit and the caller's
// cancellation; on Linux the same facts come from /proc, /sys and /etc below a root directory
// (patch, firewall, antivirus, drive health and SMART status have no Linux counterpart and stay
// absent). No probe fails: a failure gives 0, empty, null or absent. Thread-safe: probes share
// no state, and Collect and Posture run some of them in parallel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "metrics/payload.h"
#include "platform/platform.h"

namespace tarn::metrics {

// Time limits of the Windows probes.
inline constexpr std::chrono::seconds kProbeLimit{60};
inline constexpr std::chrono::seconds kPendingUpdatesLimit{300};
inline constexpr std::chrono::seconds kFirewallLimit{30};

struct Posture {
  std::optional<PatchInfo> Patch;
  std::optional<FirewallInfo> Firewall;
  std::optional<AntivirusInfo> Antivirus;
};

struct UptimeInfo {
  int64_t Seconds = 0;              // 0 when not available, or when the boot lies ahead of now
  std::optional<SysNanos> Boot;     // absent when not available
};

// Who the payload is for.
struct PayloadIdentity {
  std::string DeviceID, CompanyID, AgentVersion;
};

class Host {
 public:
  // `root` is where the Linux readers look ("/" on a live system). `os` must outlive this.
  explicit Host(platform::Platform& os, std::string root = "/");

  // The payload: eight probes in sequence, then patches, firewall, antivirus, software (500)
  // and event logs in parallel.
  Payload Collect(const PayloadIdentity& id, const CancelToken& cancel);

  Posture PostureFacts(const CancelToken& cancel);  // three probes in parallel
  std::optional<EncryptionInfo> DiskEncryption(const CancelToken& cancel);
  std::vector<DriveHealth> DrivesHealth(const CancelToken& cancel);
  UptimeInfo Uptime(const CancelToken& cancel);
  std::optional<double> Temperature(const CancelToken& cancel);

  // The single probes, exposed for tests.
  std::pair<std::string, std::string> osInfo(const CancelToken& cancel);
  double cpuUsage(const CancelToken& cancel);
  MemoryInfo memory(const CancelToken& cancel);
  std::optional<std::vector<DiskInfo>> disks(const CancelToken& cancel);
  std::optional<std::string> smart(const CancelToken& cancel);
  std::optional<std::vector<NetworkInfo>> network(const CancelToken& cancel);
  std::optional<PatchInfo> patches(const CancelToken& cancel);
  std::optional<FirewallInfo> firewall(const CancelToken& cancel);
  std::optional<AntivirusInfo> antivirus(const CancelToken& cancel);
  std::optional<std::vector<SoftwareInfo>> software(int limit, const CancelToken& cancel);
  std::optional<std::vector<EventLogEntry>> events(const CancelToken& cancel);

 private:
  bool windows() const;
  platform::Platform& os_;
  std::string root_;
};

// "unknown" for empty; "ok" for ok, passed and verified; otherwise trimmed and lower-cased.
std::string normaliseSmart(std::string_view status);
// TargetUserName -> target_user_name; digits kept; other characters other than ASCII letters
// and digits are kept as they are.
std::string toSnake(std::string_view name);

// The events of wevtutil's XML output (newest first) of `channel`, kept when their time is not
// earlier than five minutes before `now`. An XML error gives none.
std::vector<EventLogEntry> decodeWevtutil(std::string_view xml, SysNanos now);

// The disk-encryption drive: $SystemDrive when it is one letter and a colon, else "C:".
std::string systemDrive(platform::Platform& os);

// Linux readers below `root`, exposed for tests.
namespace linuxhost {
std::pair<std::string, std::string> osRelease(const std::string& root);
// Busy share of the CPU between two /proc/stat texts, in percent.
std::optional<double> cpuBusy(std::string_view before, std::string_view after);
std::optional<double> temperature(const std::string& root);
std::optional<MemoryInfo> memory(const std::string& root);
std::optional<std::vector<DiskInfo>> disks(const std::string& root);
std::optional<std::vector<NetworkInfo>> network(const std::string& root);
UptimeInfo uptime(const std::string& root, SysNanos now);
std::optional<EncryptionInfo> encryption(const std::string& root);
}  // namespace linuxhost

}  // namespace tarn::metrics
