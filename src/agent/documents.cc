/*
 * Turns figures and probe results handed in by the caller into telemetry documents. Each builder
 * creates a document stamped with the given time and then sets its fields, sending other points in
 * time through one formatter that cuts them to whole seconds. An absent optional value leaves its
 * fields out instead of writing a zero, so a reader can tell "unknown" from "none". The builders
 * share no state and can be called in any order.
 */
#include "agent/documents.h"

#include "base/time.h"

namespace tarn::agent {
namespace {

// RFC 3339 in UTC with whole seconds (fractions cut off) and "Z".
std::string wholeSecondsUtc(SystemTime t) {
  // floor goes to the earlier second even before 1970, where a duration_cast would round towards
  // zero.
  return FormatUtc(std::chrono::floor<std::chrono::seconds>(t));
}

// Two levels are needed because # does not expand its argument. With __GNUC__ defined as 12,
// TARN_STR gives "12", while TARN_STR2 alone would give "__GNUC__".
#define TARN_STR2(x) #x
#define TARN_STR(x) TARN_STR2(x)

}  // namespace

std::string RuntimeVersion() {
  std::string v;
#if defined(__GLIBCXX__)
  v = "libstdc++ " TARN_STR(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  v = "libc++ " TARN_STR(_LIBCPP_VERSION);
#else
  v = "c++ runtime";
#endif
#if defined(__GNUC__) && !defined(__clang__)
  // Clang defines __GNUC__ as well, hence its exclusion above; a Clang build reports the library
  // alone.
  v += " (gcc " TARN_STR(__GNUC__) "." TARN_STR(__GNUC_MINOR__) "." TARN_STR(__GNUC_PATCHLEVEL__);
#if defined(__MINGW64_VERSION_STR)
  v += ", mingw-w64 " __MINGW64_VERSION_STR;
#endif
  v += ")";
#endif
  return v;
}

telemetry::Doc heartbeatDoc(const HeartbeatStats& s, SystemTime now) {
  telemetry::Doc d = telemetry::New("metric", "tarn.agent", now);
  d.Set("tarn.agent.spool.bytes", s.SpoolBytes);
  d.Set("tarn.agent.spool.dropped", s.Dropped);
  d.Set("tarn.agent.spool.dropped_interval", s.DroppedInterval);
  d.Set("tarn.agent.rejected", s.Rejected);
  d.Set("tarn.agent.send_errors", s.SendErrors);
  d.Set("tarn.agent.collector_errors", s.CollectorErrors);
  if (s.LastSuccess) {
    d.Set("tarn.agent.last_success", wholeSecondsUtc(*s.LastSuccess));
    // The age is taken from the uncut time: a success at 10.9 s seen at 12.0 s gives 1, although
    // the field above shows second 10. It turns negative if the system clock was set back by a
    // second or more.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *s.LastSuccess);
    d.Set("tarn.agent.last_success_age_seconds", static_cast<int64_t>(age.count()));
  }
  d.Set(kRuntimeField, RuntimeVersion());
  return d;
}

telemetry::Doc uptimeDocFrom(int64_t seconds, std::optional<SystemTime> boot, SystemTime now) {
  telemetry::Doc d = telemetry::New("metric", "tarn.system.uptime", now);
  // Seconds are not checked here: 90 becomes 90000, and the 0 that stands for "not available" is
  // written as 0.
  d.Set("system.uptime.duration.ms", seconds * 1000);
  if (boot) d.Set("tarn.host.boot_time", wholeSecondsUtc(*boot));
  return d;
}

std::optional<telemetry::Doc> temperatureDocFrom(std::optional<double> celsius, SystemTime now) {
  if (!celsius) return std::nullopt;
  telemetry::Doc d = telemetry::New("metric", "tarn.system.temperature", now);
  d.Set("tarn.hardware.temperature_c", *celsius);
  return d;
}

telemetry::Doc postureDocFrom(const std::optional<PatchInfo>& patch,
                              const std::optional<FirewallInfo>& firewall,
                              const std::optional<AntivirusInfo>& antivirus,
                              const std::optional<EncryptionInfo>& encryption, SystemTime now) {
  // The document is returned even when all four results are absent; it then carries no posture
  // fields.
  telemetry::Doc d = telemetry::New("state", "tarn.posture", now);
  if (patch) {
    d.Set("tarn.posture.patch.last_date", patch->LastDate);
    d.Set("tarn.posture.patch.pending_updates", patch->MissingCriticalCount);
  }
  if (firewall) {
    d.Set("tarn.posture.firewall.enabled", firewall->Enabled);
    d.Set("tarn.posture.firewall.provider", firewall->Provider);
  }
  if (antivirus) {
    d.Set("tarn.posture.antivirus.installed", antivirus->Installed);
    d.Set("tarn.posture.antivirus.name", antivirus->Name);
    d.Set("tarn.posture.antivirus.enabled", antivirus->Enabled);
    d.Set("tarn.posture.antivirus.real_time", antivirus->RealTime);
    d.Set("tarn.posture.antivirus.signatures_date", antivirus->DefsDate);
  }
  if (encryption) {
    d.Set("tarn.posture.disk_encryption.enabled", encryption->Enabled);
    d.Set("tarn.posture.disk_encryption.provider", encryption->Provider);
    d.Set("tarn.posture.disk_encryption.volume", encryption->Volume);
  }
  return d;
}

std::vector<telemetry::Doc> driveHealthDocsFrom(const std::vector<DriveHealth>& drives,
                                                SystemTime now) {
  std::vector<telemetry::Doc> out;
  out.reserve(drives.size());
  for (const DriveHealth& drive : drives) {
    telemetry::Doc d = telemetry::New("state", "tarn.system.drive", now);
    d.Set("tarn.drive.device", drive.Device);
    d.Set("tarn.drive.model", drive.Model);
    d.Set("tarn.drive.health", drive.Status);
    // An empty or unfamiliar status also counts as not healthy; the raw text in the field above
    // tells the cases apart.
    d.Set("tarn.drive.healthy", drive.Status == "ok");
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tarn::agent
