/*
 * Turns a Payload into one JSON object, with keys in a fixed order. EncodePayload appends
 * everything to a single string, and nested objects are further ObjectWriters on that same string,
 * so an inner one must be ended before the outer one is used again. Absent parts follow two rules:
 * empty lists are written as null, while the patch, firewall and antivirus objects lose their key
 * altogether. A number that cannot be written is only noted on the way, and the whole text is then
 * discarded at the end.
 */
#include "metrics/payload.h"

#include <cmath>

#include "base/json_writer.h"

namespace tarn::metrics {
namespace {

// A small writer for one JSON object at a time, keys in call order.
class ObjectWriter {
 public:
  // Opens the object at once. There is no destructor to close it, so each writer needs its End
  // call. `out` must outlive the writer.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Writes the comma before every key but the first, so no trailing comma can arise. Exactly one
  // value must follow, either from the methods below or appended directly by the caller.
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendJsonString(out_, k);
    out_ += ':';
  }
  void Str(std::string_view k, std::string_view v) {
    Key(k);
    AppendJsonString(out_, v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
  }
  // The key is already in the output when the number fails, so on a failed status the text is
  // unusable.
  Status Real(std::string_view k, double v) {
    Key(k);
    return AppendJsonDouble(out_, v);
  }
  void Null(std::string_view k) {
    Key(k);
    out_ += "null";
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// An absent time becomes the first instant of year 1, so the key keeps a valid timestamp in place
// of null.
std::string timeText(std::optional<SysNanos> t) {
  return t ? FormatUtc(*t) : std::string("0001-01-01T00:00:00Z");
}

}  // namespace

// Halves round away from zero. roundTo(71.26, 1) scales to 712.6, rounds to 713 and returns 71.3.
// NaN and infinity pass through, so EncodePayload still notices them.
double roundTo(double v, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

Result<std::string> EncodePayload(const Payload& p) {
  std::string out;
  ObjectWriter w(out);
  bool ok = true;
  // Records a failure and lets encoding go on, which spares each call site its own early return.
  auto real = [&](ObjectWriter& o, std::string_view k, double v) {
    if (!o.Real(k, v)) ok = false;
  };
  w.Str("device_id", p.DeviceID);
  w.Str("company_id", p.CompanyID);
  w.Str("timestamp", FormatUtc(p.Timestamp));
  w.Str("agent_version", p.AgentVersion);
  w.Str("hostname", p.Hostname);
  w.Str("os_name", p.OSName);
  w.Str("os_version", p.OSVersion);
  w.Key("cpu");
  {
    ObjectWriter o(out);
    // cpuBusy returns its share unrounded, so the payload's one-decimal precision is set here.
    real(o, "usage_pct", roundTo(p.CPU.UsagePct, 1));
    if (p.CPU.TemperatureC) real(o, "temperature_c", roundTo(*p.CPU.TemperatureC, 1));
    o.End();
  }
  w.Key("memory");
  {
    ObjectWriter o(out);
    o.Int("total_mb", p.Memory.TotalMB);
    o.Int("used_mb", p.Memory.UsedMB);
    o.Int("available_mb", p.Memory.AvailableMB);
    real(o, "usage_pct", roundTo(p.Memory.UsagePct, 1));
    o.End();
  }
  // An absent list and an empty one both end as null, so a reader cannot tell them apart and never
  // gets [].
  if (p.Disks && !p.Disks->empty()) {
    w.Key("disks");
    out += '[';
    for (size_t i = 0; i < p.Disks->size(); ++i) {
      const DiskInfo& d = (*p.Disks)[i];
      if (i > 0) out += ',';
      ObjectWriter o(out);
      o.Str("mount", d.Mount);
      real(o, "total_gb", roundTo(d.TotalGB, 2));
      real(o, "used_gb", roundTo(d.UsedGB, 2));
      real(o, "available_gb", roundTo(d.AvailableGB, 2));
      real(o, "usage_pct", roundTo(d.UsagePct, 1));
      if (!d.SmartStatus.empty()) o.Str("smart_status", d.SmartStatus);
      o.End();
    }
    out += ']';
  } else {
    w.Null("disks");
  }
  if (p.Network && !p.Network->empty()) {
    w.Key("network");
    out += '[';
    for (size_t i = 0; i < p.Network->size(); ++i) {
      const NetworkInfo& n = (*p.Network)[i];
      if (i > 0) out += ',';
      ObjectWriter o(out);
      o.Str("interface", n.Interface);
      o.Int("bytes_in", n.BytesIn);
      o.Int("bytes_out", n.BytesOut);
      o.End();
    }
    out += ']';
  } else {
    w.Null("network");
  }
  w.Int("uptime_seconds", p.UptimeSeconds);
  w.Str("last_reboot", timeText(p.LastReboot));
  // Without a value the key is left out entirely, unlike the lists, which write null.
  if (p.Patch) {
    w.Key("patch");
    ObjectWriter o(out);
    o.Str("last_date", p.Patch->LastDate);
    o.Int("missing_critical_count", p.Patch->MissingCriticalCount);
    o.End();
  }
  if (p.Firewall) {
    w.Key("firewall");
    ObjectWriter o(out);
    o.Bool("enabled", p.Firewall->Enabled);
    o.Str("provider", p.Firewall->Provider);
    o.End();
  }
  if (p.Antivirus) {
    w.Key("antivirus");
    ObjectWriter o(out);
    o.Bool("installed", p.Antivirus->Installed);
    o.Bool("enabled", p.Antivirus->Enabled);
    o.Bool("real_time", p.Antivirus->RealTime);
    o.Str("name", p.Antivirus->Name);
    o.Str("defs_date", p.Antivirus->DefsDate);
    o.End();
  }
  if (p.InstalledSoftware && !p.InstalledSoftware->empty()) {
    w.Key("installed_software");
    out += '[';
    for (size_t i = 0; i < p.InstalledSoftware->size(); ++i) {
      const SoftwareInfo& s = (*p.InstalledSoftware)[i];
      if (i > 0) out += ',';
      ObjectWriter o(out);
      o.Str("name", s.Name);
      o.Str("version", s.Version);
      if (!s.Vendor.empty()) o.Str("vendor", s.Vendor);
      if (!s.InstallDate.empty()) o.Str("install_date", s.InstallDate);
      o.End();
    }
    out += ']';
  } else {
    w.Null("installed_software");
  }
  if (p.EventLogs && !p.EventLogs->empty()) {
    w.Key("event_logs");
    out += '[';
    for (size_t i = 0; i < p.EventLogs->size(); ++i) {
      const EventLogEntry& e = (*p.EventLogs)[i];
      if (i > 0) out += ',';
      ObjectWriter o(out);
      // An ID of 0 stands for none and is omitted.
      if (e.EventID != 0) o.Int("event_id", e.EventID);
      o.Str("channel", e.Channel);
      o.Str("level", e.Level);
      o.Str("category", e.Category);
      o.Str("timestamp", FormatUtc(e.Timestamp));
      o.Str("description", e.Description);
      if (!e.Data.empty()) {
        o.Key("data");
        // `o` must stay untouched until this writer ends, since both append to `out`.
        ObjectWriter d(out);
        for (const auto& [k, v] : e.Data) d.Str(k, v);
        d.End();
      }
      o.End();
    }
    out += ']';
  } else {
    w.Null("event_logs");
  }
  w.End();
  // Checked once after everything is written, so one bad number anywhere rejects the whole
  // payload.
  if (!ok) return Fail(errc::kInvalidArgument, "a value is not a finite number");
  return out;
}

}  // namespace tarn::metrics
