/*
 * Collects facts about the machine it runs on, such as load, memory, disks, updates, protection
 * software and recent events. Each probe branches on windows(): the Windows side runs PowerShell
 * queries or a command-line tool and picks fields from the output, the other side calls the Linux
 * helpers with root_ or reports nothing. A failed probe gives an empty or zero result instead of
 * an error, so one missing fact does not stop the others. Collect joins the probes into one
 * payload, running some in sequence and the last five on their own threads; PostureFacts runs
 * three of those alone.
 */
#include "metrics/host.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <thread>

#include "base/format.h"
#include "metrics/psjson.h"
#include "platform/files.h"
#include "platform/powershell.h"

namespace tarn::metrics {
namespace {

using nlohmann::json;

// Time is taken from the Platform object, so event age, uptime and the payload's timestamp share
// one clock.
SysNanos nowOf(platform::Platform& os) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(os.Now());
}

struct EventRow {
  int id;
  const char* category;
  const char* description;
};
// Must be kept in step with the queries in events(): the Security filter below plus 7045 from the
// System channel. An id added only here is not fetched, and one added only to a query is reported
// as "Other".
constexpr EventRow kEventTable[] = {
    {4624, "Logon", "An account was successfully logged on"},
    {4625, "Logon", "An account failed to log on"},
    {4634, "Logon", "An account was logged off"},
    {4648, "Logon", "A logon was attempted using explicit credentials (runas)"},
    {4688, "Process Creation", "A new process has been created"},
    {4698, "Task Scheduler", "A scheduled task was created"},
    {4719, "Policy Change", "System audit policy was changed"},
    {4720, "Account Management", "A user account was created"},
    {4732, "Account Management", "A member was added to a security-enabled local group"},
    {4740, "Account Management", "A user account was locked out"},
    {1102, "Audit Log Cleared", "The audit log was cleared"},
    {7045, "Service Installation", "A new service was installed in the system"},
};

constexpr std::string_view kSecurityXPath =
    "*[System[(EventID=4624 or EventID=4625 or EventID=4634 or EventID=4648 or EventID=4688 or "
    "EventID=4698 or EventID=4719 or EventID=4720 or EventID=4732 or EventID=4740 or "
    "EventID=1102)]]";

// Runs `tasks` on their own threads and waits for all.
void parallel(std::vector<std::function<void()>> tasks) {
  // An exception that escapes a task ends the process, so tasks must handle their own failures.
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (auto& t : tasks) threads.emplace_back(std::move(t));
  // Callers' lambdas capture locals by reference. Joining every thread before returning keeps
  // those locals alive for as long as they are used.
  for (auto& t : threads) t.join();
}

}  // namespace

// " Passed " becomes "ok" and an empty status "unknown"; other texts pass through in lower case,
// so "Pred Fail" gives "pred fail".
std::string normaliseSmart(std::string_view status) {
  std::string s = AsciiLower(trim(status));
  if (s.empty()) return "unknown";
  if (s == "ok" || s == "passed" || s == "verified") return "ok";
  return s;
}

// Each capital after the first character starts a new word: "TargetUserName" gives
// "target_user_name", and "LogonID" gives "logon_i_d". Only ASCII letters are changed.
std::string toSnake(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// DiskEncryption puts the result between single quotes in a query filter. An unset variable or a
// longer text such as "C:\" falls back to "C:", while "d:" is returned with its case unchanged.
std::string systemDrive(platform::Platform& os) {
  std::string d = os.Getenv("SystemDrive").value_or("");
  // Pasted into a command text: only a drive letter and a colon are taken as they are.
  if (d.size() == 2 && d[1] == ':' && ((d[0] >= 'A' && d[0] <= 'Z') || (d[0] >= 'a' && d[0] <= 'z'))) {
    return d;
  }
  return "C:";
}

std::vector<EventLogEntry> decodeWevtutil(std::string_view xml, SysNanos now) {
  std::vector<EventLogEntry> out;
  // The tool's output is a run of Event elements side by side, so a single parent is put around
  // them.
  std::string text = "<root>" + std::string(xml) + "</root>";
  pugi::xml_document doc;
  // Output that does not parse gives an empty list, the same as no events.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return out;
  for (pugi::xml_node ev : doc.child("root").children("Event")) {
    pugi::xml_node sys = ev.child("System");
    auto t = ParseRfc3339(sys.child("TimeCreated").attribute("SystemTime").as_string());
    // Events without a readable time are dropped, as are those over five minutes old. With now at
    // 12:10:00, one from 12:05:00 is kept and one from 12:04:59 is not. Times ahead of now are
    // kept.
    if (!t || t->IsZero() || t->instant < now - std::chrono::seconds(300)) continue;
    EventLogEntry e;
    e.EventID = sys.child("EventID").text().as_llong(0);
    e.Channel = sys.child("Channel").text().as_string();
    // A missing level reads as 0 and so falls to "Information".
    switch (sys.child("Level").text().as_int(0)) {
      case 1: e.Level = "Critical"; break;
      case 2: e.Level = "Error"; break;
      case 3: e.Level = "Warning"; break;
      default: e.Level = "Information";
    }
    // Defaults for ids the table does not list; a matching row overwrites both.
    e.Category = "Other";
    e.Description = e.Channel + " event";
    for (const EventRow& r : kEventTable) {
      if (r.id == e.EventID) {
        e.Category = r.category;
        e.Description = r.description;
      }
    }
    e.Timestamp = t->instant;
    for (pugi::xml_node d : ev.child("EventData").children("Data")) {
      std::string name = d.attribute("Name").as_string();
      // An unnamed value has no key to be stored under and is skipped.
      if (!name.empty()) e.Data.emplace_back(toSnake(name), d.text().as_string());
    }
    out.push_back(std::move(e));
  }
  return out;
}

// root is the directory the Linux probes read below; cpuUsage, for one, opens proc/stat under it.
Host::Host(platform::Platform& os, std::string root) : os_(os), root_(std::move(root)) {}

bool Host::windows() const { return os_.Flavor() == platform::PathFlavor::kWindows; }

std::pair<std::string, std::string> Host::osInfo(const CancelToken& cancel) {
  if (!windows()) return linuxhost::osRelease(root_);
  // Win32_OperatingSystem has no DisplayVersion, so it comes from the registry. SilentlyContinue
  // leaves it empty where the value does not exist, without losing the caption.
  auto j = psJSON(os_,
                  "Get-CimInstance Win32_OperatingSystem | Select-Object Caption,@{n='DisplayVersion';"
                  "e={(Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion' "
                  "-ErrorAction SilentlyContinue).DisplayVersion}}",
                  kProbeLimit, cancel);
  if (!j || j->empty()) return {"Windows", ""};
  return {std::string(trim(jsonText((*j)[0], "Caption"))), jsonText((*j)[0], "DisplayVersion")};
}

// A result of 0 also stands for a failed or cancelled measurement.
double Host::cpuUsage(const CancelToken& cancel) {
  if (!windows()) {
    // The counters in /proc/stat add up since boot, so load can only be had from the difference
    // between two readings, here one second apart.
    auto read = [&] { return platform::ReadFile(platform::JoinPath(platform::JoinPath(root_, "proc"), "stat")); };
    auto before = read();
    if (!before || !cancel.SleepFor(std::chrono::seconds(1))) return 0;
    auto after = read();
    if (!after) return 0;
    return roundTo(linuxhost::cpuBusy(*before, *after).value_or(0), 1);
  }
  auto j = psJSON(os_, "Get-CimInstance Win32_Processor | Select-Object LoadPercentage", kProbeLimit,
                  cancel);
  if (!j) return 0;
  double sum = 0;
  int n = 0;
  // Win32_Processor returns one row per processor. Rows without a figure are left out of the
  // average: 20, 35 and an empty row give 27.5.
  for (const json& r : *j) {
    if (auto v = jsonInt(r, "LoadPercentage")) {
      sum += static_cast<double>(*v);
      ++n;
    }
  }
  return n == 0 ? 0 : roundTo(sum / n, 1);
}

std::optional<double> Host::Temperature(const CancelToken& cancel) {
  if (!windows()) return linuxhost::temperature(root_);
  auto j = psJSON(os_,
                  "Get-CimInstance -Namespace root/WMI -ClassName MSAcpi_ThermalZoneTemperature "
                  "-ErrorAction Stop | Select-Object CurrentTemperature",
                  kProbeLimit, cancel);
  if (!j || j->empty()) return std::nullopt;
  auto v = jsonInt((*j)[0], "CurrentTemperature");
  // A zero reading is taken as no reading; converted, it would come out as -273.15.
  if (!v || *v == 0) return std::nullopt;
  // The class reports tenths of a kelvin: 3032 is 303.2 K, or 30.05 degrees Celsius before
  // rounding.
  return roundTo(static_cast<double>(*v) / 10 - 273.15, 1);
}

MemoryInfo Host::memory(const CancelToken& cancel) {
  if (!windows()) return linuxhost::memory(root_).value_or(MemoryInfo{});
  auto j = psJSON(os_,
                  "Get-CimInstance Win32_OperatingSystem | Select-Object "
                  "TotalVisibleMemorySize,FreePhysicalMemory",
                  kProbeLimit, cancel);
  MemoryInfo m;
  if (!j || j->empty()) return m;
  // Windows reports these two values in kilobytes: 16777216 / 1024 is 16384 MB.
  m.TotalMB = jsonInt((*j)[0], "TotalVisibleMemorySize").value_or(0) / 1024;
  m.AvailableMB = jsonInt((*j)[0], "FreePhysicalMemory").value_or(0) / 1024;
  // Derived from the truncated figures, so used and available add up to the total. With 16384
  // total and 4096 available, used is 12288 and the share 75.0.
  m.UsedMB = m.TotalMB - m.AvailableMB;
  m.UsagePct = m.TotalMB <= 0 ? 0 : roundTo(static_cast<double>(m.UsedMB) / m.TotalMB * 100, 1);
  return m;
}

// Gives one verdict for all drives: the first status other than "ok", in lower case. Rows without
// a status are passed over, so a list made up of them still yields "ok".
std::optional<std::string> Host::smart(const CancelToken& cancel) {
  if (!windows()) return std::nullopt;
  auto j = psJSON(os_, "Get-CimInstance Win32_DiskDrive | Select-Object Status", kProbeLimit, cancel);
  if (!j || j->empty()) return std::nullopt;
  for (const json& r : *j) {
    std::string s = jsonText(r, "Status");
    if (!s.empty() && AsciiLower(s) != "ok") return AsciiLower(s);
  }
  return std::string("ok");
}

std::optional<std::vector<DiskInfo>> Host::disks(const CancelToken& cancel) {
  if (!windows()) return linuxhost::disks(root_);
  auto j = psJSON(os_,
                  "Get-CimInstance Win32_LogicalDisk -Filter \"DriveType=3\" | Select-Object "
                  "DeviceID,Size,FreeSpace",
                  kProbeLimit, cancel);
  if (!j) return std::nullopt;
  // The volume query does not say which physical drive holds a volume, so the machine-wide verdict
  // is stamped on each one; it is empty when unknown.
  std::string status = smart(cancel).value_or("");
  std::vector<DiskInfo> out;
  for (const json& r : *j) {
    double size = static_cast<double>(jsonInt(r, "Size").value_or(0));
    // Also keeps the percentage below from dividing by zero.
    if (size <= 0) continue;
    double free = static_cast<double>(jsonInt(r, "FreeSpace").value_or(0));
    DiskInfo d;
    d.Mount = jsonText(r, "DeviceID");
    // Disk sizes use decimal gigabytes, unlike memory's division by 1024. A size of 500107862016
    // bytes with a quarter free gives 500.11 total, 375.08 used, 125.03 available and 75.0
    // percent.
    d.TotalGB = roundTo(size / 1e9, 2);
    d.UsedGB = roundTo((size - free) / 1e9, 2);
    d.AvailableGB = roundTo(free / 1e9, 2);
    d.UsagePct = roundTo((size - free) / size * 100, 1);
    d.SmartStatus = status;
    out.push_back(std::move(d));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<NetworkInfo>> Host::network(const CancelToken& cancel) {
  if (!windows()) return linuxhost::network(root_);
  // Built by hand to set nonInteractiveFirst, so this command has to carry its own ConvertTo-Json
  // and the output is decoded here.
  platform::PowerShellRun run;
  run.command = "Get-NetAdapterStatistics | Select-Object Name,ReceivedBytes,SentBytes | ConvertTo-Json";
  run.limit = kProbeLimit;
  run.cancel = cancel;
  run.nonInteractiveFirst = true;
  auto out = platform::RunPowerShell(os_, run);
  if (!out) return std::nullopt;
  auto j = decodePSJSON(out->out);
  if (!j || j->empty()) return std::nullopt;
  std::vector<NetworkInfo> list;
  for (const json& r : *j) {
    list.push_back({jsonText(r, "Name"), jsonInt(r, "ReceivedBytes").value_or(0),
                    jsonInt(r, "SentBytes").value_or(0)});
  }
  return list;
}

UptimeInfo Host::Uptime(const CancelToken& cancel) {
  // Read before the query, so the time PowerShell takes does not count as uptime.
  const SysNanos now = nowOf(os_);
  if (!windows()) return linuxhost::uptime(root_, now);
  // Converting to UTC and formatting with 'o' gives a culture-independent text that ParseRfc3339
  // can read.
  auto j = psJSON(os_,
                  "Get-CimInstance Win32_OperatingSystem | Select-Object "
                  "@{n='Boot';e={$_.LastBootUpTime.ToUniversalTime().ToString('o')}}",
                  kProbeLimit, cancel);
  if (!j || j->empty()) return {};
  auto t = ParseRfc3339(jsonText((*j)[0], "Boot"));
  if (!t || t->IsZero()) return {};
  UptimeInfo u;
  u.Boot = t->instant;
  // After the clock was set back the boot may lie ahead: no negative uptime.
  u.Seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - t->instant).count());
  return u;
}

// The two queries are independent: the first gives the latest install date, the second the number
// of waiting updates, and either may fail without losing the other.
std::optional<PatchInfo> Host::patches(const CancelToken& cancel) {
  if (!windows()) return std::nullopt;
  PatchInfo p;
  if (auto j = psJSON(os_,
                      "Get-CimInstance Win32_QuickFixEngineering | Select-Object @{n='On';e={if "
                      "($_.InstalledOn) { $_.InstalledOn.ToString('yyyy-MM-dd') }}}",
                      kProbeLimit, cancel)) {
    for (const json& r : *j) {
      std::string on = jsonText(r, "On");
      // yyyy-MM-dd texts compare as dates; anything else is not a date.
      if (on.size() == 10 && installDate(on.substr(0, 4) + on.substr(5, 2) + on.substr(8, 2)) == on &&
          on > p.LastDate) {
        p.LastDate = on;
      }
    }
  }
  // The search sets no severity condition: the count covers every software update that is neither
  // installed nor hidden. It has a time limit of its own.
  if (auto j = psJSON(os_,
                      "[pscustomobject]@{Count=(New-Object -ComObject "
                      "Microsoft.Update.Session).CreateUpdateSearcher().Search(\"IsInstalled=0 and "
                      "Type='Software' and IsHidden=0\").Updates.Count}",
                      kPendingUpdatesLimit, cancel);
      j && !j->empty()) {
    p.MissingCriticalCount = jsonInt((*j)[0], "Count").value_or(0);
  }
  // Without a date, a count of 0 is reported as no information, whether the search failed or found
  // nothing.
  if (p.LastDate.empty() && p.MissingCriticalCount == 0) return std::nullopt;
  return p;
}

std::optional<FirewallInfo> Host::firewall(const CancelToken& cancel) {
  if (!windows()) return std::nullopt;
  // The profiles' Enabled flags rather than netsh's localised text.
  auto j = psJSON(os_, "Get-NetFirewallProfile -PolicyStore ActiveStore | Select-Object Name,Enabled",
                  kFirewallLimit, cancel);
  if (!j || j->empty()) return std::nullopt;
  FirewallInfo f;
  f.Provider = "Windows Defender Firewall";
  // Tells "all profiles off" from "no profile readable"; the latter must not be reported as a
  // disabled firewall.
  bool any = false;
  for (const json& r : *j) {
    if (auto e = jsonBool(r, "Enabled")) {
      any = true;
      // One enabled profile is enough: off, off, on gives true.
      f.Enabled = f.Enabled || *e;
    }
  }
  if (!any) return std::nullopt;
  return f;
}

std::optional<AntivirusInfo> Host::antivirus(const CancelToken& cancel) {
  if (!windows()) return std::nullopt;
  auto mp = psJSON(os_,
                   "Get-MpComputerStatus -ErrorAction Stop | Select-Object "
                   "AntivirusEnabled,RealTimeProtectionEnabled,@{n='Sig';e={if "
                   "($_.AntivirusSignatureLastUpdated) { "
                   "$_.AntivirusSignatureLastUpdated.ToString('yyyy-MM-dd') }}}",
                   kProbeLimit, cancel);
  // Defender is reported only while enabled. If it is off or the query fails, the products
  // registered with Security Center are tried next.
  if (mp && !mp->empty() && jsonBool((*mp)[0], "AntivirusEnabled").value_or(false)) {
    AntivirusInfo a;
    a.Installed = true;
    a.Name = "Microsoft Defender Antivirus";
    a.Enabled = true;
    a.RealTime = jsonBool((*mp)[0], "RealTimeProtectionEnabled").value_or(false);
    a.DefsDate = jsonText((*mp)[0], "Sig");
    return a;
  }
  auto sc = psJSON(os_,
                   "Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntiVirusProduct "
                   "-ErrorAction Stop | Select-Object displayName,productState",
                   kProbeLimit, cancel);
  if (!sc) return std::nullopt;
  for (const json& r : *sc) {
    std::string name = jsonText(r, "displayName");
    // The first product with a name is returned and later ones are not looked at.
    if (name.empty()) continue;
    AntivirusInfo a;
    a.Installed = true;
    a.Name = name;
    int64_t state = jsonInt(r, "productState").value_or(0);
    // Both flags come from bits 12 to 15 of the state. 397568 is 0x61100, whose shifted value 0x61
    // ends in 1, so on; 393472 is 0x60100, which ends in 0, so off.
    a.Enabled = a.RealTime = ((state >> 12) & 0xF) == 1;
    return a;
  }
  return std::nullopt;
}

std::optional<std::vector<SoftwareInfo>> Host::software(int limit, const CancelToken& cancel) {
  auto list = windows() ? softwareWindows(os_, limit, cancel) : softwareDpkg(root_, limit);
  // A failed listing and an empty one look the same to the caller.
  if (!list || list->empty()) return std::nullopt;
  return std::move(*list);
}

std::optional<std::vector<EventLogEntry>> Host::events(const CancelToken& cancel) {
  if (!windows()) return std::nullopt;
  // Taken once, so both channels are measured against the same cut-off.
  const SysNanos now = nowOf(os_);
  std::vector<EventLogEntry> all;
  const std::pair<std::string_view, std::string_view> queries[] = {
      {"Security", kSecurityXPath}, {"System", "*[System[EventID=7045]]"}};
  for (const auto& [channel, xpath] : queries) {
    // Newest first with a count of 50 keeps the latest matches; in the default order the limit
    // would keep the oldest, which the age check would then drop.
    platform::ToolRun run({"wevtutil", "qe", std::string(channel), "/q:" + std::string(xpath),
                           "/f:XML", "/rd:true", "/c:50"});
    run.limit = kProbeLimit;
    run.cancel = cancel;
    auto out = os_.RunTool(run);
    // A channel that cannot be read does not cost the events of the other.
    if (!out) continue;
    for (EventLogEntry& e : decodeWevtutil(out->out, now)) all.push_back(std::move(e));
  }
  // Two queries of 50 cannot exceed this, so the cap matters only if a query or its count grows.
  if (all.size() > 100) all.resize(100);
  if (all.empty()) return std::nullopt;
  return all;
}

std::optional<EncryptionInfo> Host::DiskEncryption(const CancelToken& cancel) {
  if (!windows()) return linuxhost::encryption(root_);
  const std::string drive = systemDrive(os_);
  auto j = psJSON(os_,
                  "Get-CimInstance -Namespace root/cimv2/security/microsoftvolumeencryption "
                  "-ClassName Win32_EncryptableVolume -Filter \"DriveLetter='" + drive +
                      "'\" | Select-Object ProtectionStatus",
                  kProbeLimit, cancel);
  if (!j || j->empty()) return std::nullopt;
  auto v = jsonInt((*j)[0], "ProtectionStatus");
  // Only 0 (off) and 1 (on) give an answer; any other status is reported as unknown, not as
  // unencrypted.
  if (!v || (*v != 0 && *v != 1)) return std::nullopt;
  return EncryptionInfo{*v == 1, "BitLocker", drive};
}

std::vector<DriveHealth> Host::DrivesHealth(const CancelToken& cancel) {
  if (!windows()) return {};
  auto j = psJSON(os_, "Get-CimInstance Win32_DiskDrive | Select-Object DeviceID,Model,Status",
                  kProbeLimit, cancel);
  std::vector<DriveHealth> out;
  if (!j) return out;
  for (const json& r : *j) {
    // Unlike smart(), this keeps one entry per drive, and a drive without a status appears as
    // "unknown".
    out.push_back({jsonText(r, "DeviceID"), jsonText(r, "Model"), normaliseSmart(jsonText(r, "Status"))});
  }
  return out;
}

Posture Host::PostureFacts(const CancelToken& cancel) {
  Posture p;
  // Each task writes a different member of p, so no lock is needed. The probes share os_, which
  // must therefore accept calls from several threads.
  parallel({[&] { p.Patch = patches(cancel); }, [&] { p.Firewall = firewall(cancel); },
            [&] { p.Antivirus = antivirus(cancel); }});
  return p;
}

Payload Host::Collect(const PayloadIdentity& id, const CancelToken& cancel) {
  Payload p;
  auto host = os_.HostName();
  // A failed lookup leaves the name empty and collection goes on.
  p.Hostname = host ? *host : std::string();
  std::tie(p.OSName, p.OSVersion) = osInfo(cancel);
  UptimeInfo up = Uptime(cancel);
  p.UptimeSeconds = up.Seconds;
  p.LastReboot = up.Boot;
  // Outside Windows this waits a second between its two readings, which delays everything after
  // it.
  p.CPU.UsagePct = cpuUsage(cancel);
  p.CPU.TemperatureC = Temperature(cancel);
  p.Memory = memory(cancel);
  p.Disks = disks(cancel);
  p.Network = network(cancel);
  // As in PostureFacts, each task has its own member of p, and p is not touched here again until
  // all five have ended.
  parallel({[&] { p.Patch = patches(cancel); }, [&] { p.Firewall = firewall(cancel); },
            [&] { p.Antivirus = antivirus(cancel); },
            [&] { p.InstalledSoftware = software(500, cancel); },
            [&] { p.EventLogs = events(cancel); }});
  p.DeviceID = id.DeviceID;
  p.CompanyID = id.CompanyID;
  p.AgentVersion = id.AgentVersion;
  // Stamped last, so it marks the end of the collection, not its start.
  p.Timestamp = nowOf(os_);
  return p;
}

}  // namespace tarn::metrics
