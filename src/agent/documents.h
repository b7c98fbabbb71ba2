// The documents the agent builds on its own: the heartbeat about itself, uptime, temperature,
// security posture and drive health. Pure functions of their inputs; the forms ending in "From"
// take probe results, so they are tested without the probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/probes.h"
#include "telemetry/doc.h"

namespace tarn::agent {

// The delivery and collection figures a heartbeat reports.
struct HeartbeatStats {
  int64_t SpoolBytes = 0;                 // pending spool bytes
  int64_t Dropped = 0;                    // documents dropped by the spool cap, in total
  int64_t DroppedInterval = 0;            // of those, dropped since the loop's previous heartbeat
  int64_t Rejected = 0;                   // documents the server refused
  int64_t SendErrors = 0;                 // failed delivery attempts
  int64_t CollectorErrors = 0;            // failed host samples
  std::optional<SystemTime> LastSuccess;  // last accepted batch of this run
};

// Key of the heartbeat field naming the run-time library the executable was built with.
inline constexpr std::string_view kRuntimeField = "tarn.agent.runtime";
// Its value, e.g. "libstdc++ 20220819 (gcc 12.2.0)"; the MinGW-w64 build adds its version.
std::string RuntimeVersion();

// "metric" / "tarn.agent". "tarn.agent.last_success" (whole seconds, UTC) and
// "tarn.agent.last_success_age_seconds" (truncated) only when LastSuccess is set.
telemetry::Doc heartbeatDoc(const HeartbeatStats& s, SystemTime now);

// "metric" / "tarn.system.uptime": "system.uptime.duration.ms" = seconds x 1000, and
// "tarn.host.boot_time" (whole seconds, UTC) when the boot time is known.
telemetry::Doc uptimeDocFrom(int64_t seconds, std::optional<SystemTime> boot, SystemTime now);

// "metric" / "tarn.system.temperature" with "tarn.hardware.temperature_c"; no value, no document.
std::optional<telemetry::Doc> temperatureDocFrom(std::optional<double> celsius, SystemTime now);

// "state" / "tarn.posture" with the fields of each probe result that exists.
telemetry::Doc postureDocFrom(const std::optional<PatchInfo>& patch,
                              const std::optional<FirewallInfo>& firewall,
                              const std::optional<AntivirusInfo>& antivirus,
                              const std::optional<EncryptionInfo>& encryption, SystemTime now);

// One "state" / "tarn.system.drive" document per drive, in order; "tarn.drive.healthy" is true
// exactly when the status is "ok" (lower case).
std::vector<telemetry::Doc> driveHealthDocsFrom(const std::vector<DriveHealth>& drives,
                                                SystemTime now);

}  // namespace tarn::agent
