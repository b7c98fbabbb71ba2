#include "winevents/mapping.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/format.h"
#include "base/ip_text.h"
#include "base/time.h"
#include "telemetry/stamp.h"

namespace tarn::winevents {

namespace {

using telemetry::Doc;
using telemetry::StringList;
using telemetry::Value;

struct ChannelDataset {
  std::string_view channel;
  std::string_view dataset;
};
// Matched exactly, case included, before datasetFor derives a name. Without its entry the Sysmon
// channel would become "tarn.windows.microsoft_windows_sysmon_operational".
constexpr ChannelDataset kDatasets[] = {
    {"Security", "tarn.windows.security"},
    {"System", "tarn.windows.system"},
    {"Application", "tarn.windows.application"},
    {"Microsoft-Windows-Sysmon/Operational", "tarn.windows.sysmon"},
    {"Microsoft-Windows-PowerShell/Operational", "tarn.windows.powershell"},
    {"PowerShellCore/Operational", "tarn.windows.powershell"},
    {"Windows PowerShell", "tarn.windows.powershell_classic"},
    {"Microsoft-Windows-Windows Defender/Operational", "tarn.windows.defender"},
    {"Microsoft-Windows-TaskScheduler/Operational", "tarn.windows.taskscheduler"},
    {"Microsoft-Windows-WMI-Activity/Operational", "tarn.windows.wmi"},
    {"Microsoft-Windows-CodeIntegrity/Operational", "tarn.windows.codeintegrity"},
    {"Microsoft-Windows-Bits-Client/Operational", "tarn.windows.bits"},
    {"OpenSSH/Operational", "tarn.windows.openssh"},
    {"Microsoft-IIS-Configuration/Operational", "tarn.windows.iis_configuration"},
    {"DNS Server", "tarn.windows.dns_server"},
    {"MSExchange Management", "tarn.windows.msexchange"},
    {"Linux-Sysmon/Operational", "tarn.linux.sysmon"},
};

// Levels 0 and 4 share one name; an unknown or empty level gives an empty view.
std::string_view levelName(std::string_view level) {
  if (level == "0" || level == "4") return "information";
  if (level == "1") return "critical";
  if (level == "2") return "error";
  if (level == "3") return "warning";
  if (level == "5") return "verbose";
  return {};
}

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is dropped here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character it cannot use, so "12ab" parses as 12 with p short of
  // the end; values outside int64_t set ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result is a view into `path`, so it must be used before the string behind it is moved or
// changed. Both separators count, and a path that ends in one gives "".
std::string_view baseName(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

void addUnique(StringList& list, std::string v) {
  for (const std::string& have : list) {
    if (have == v) return;
  }
  list.push_back(std::move(v));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// Compiled once, on first use; C++ makes that initialisation thread-safe. The search is
// unanchored, so separators and algorithms not listed are stepped over.
const RE2& hashPattern() {
  static const RE2 re("(?i)(MD5|SHA1|SHA256|IMPHASH)=([0-9A-F]+)", RE2::Quiet);
  return re;
}

// "winlog.event_data": the named values, then the unnamed ones joined as "Data" and numbered as
// "param1"... Built as one object instead of one Set per name; a name with a dot nests, as Set
// would do.
telemetry::Object eventData(const Event& e) {
  telemetry::Object data;
  data.reserve(e.Data.size() + (e.Unnamed.empty() ? 0 : e.Unnamed.size() + 1));
  std::vector<const std::pair<const std::string, std::string>*> dotted;
  for (const auto& entry : e.Data) {
    if (entry.second.empty()) continue;
    // A dotted name nests under its first part, which can sort earlier than keys already appended:
    // "a.b" follows "a-b" in the map, yet its key "a" belongs before "a-b". These wait until the
    // plain names are in, as pointers to map entries that stay valid while `e` lives.
    if (entry.first.find('.') != std::string::npos) {
      dotted.push_back(&entry);
      continue;
    }
    data.emplace_back(entry.first, Value(entry.second));  // the map's order is the byte order
  }
  if (!e.Unnamed.empty()) {
    std::string joined;
    for (size_t i = 0; i < e.Unnamed.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += e.Unnamed[i];
      // An empty value keeps its number and its line: "x", "", "z" give param1 "x", param3 "z" and
      // a Data of "x", an empty line and "z".
      if (!e.Unnamed[i].empty()) {
        telemetry::SetPath(data, "param" + std::to_string(i + 1), Value(e.Unnamed[i]));
      }
    }
    telemetry::SetPath(data, "Data", Value(std::move(joined)));
  }
  for (const auto* entry : dotted) telemetry::SetPath(data, entry->first, Value(entry->second));
  return data;
}

}  // namespace

std::string datasetFor(std::string_view channel) {
  for (const ChannelDataset& d : kDatasets) {
    if (d.channel == channel) return std::string(d.dataset);
  }
  std::string out = "tarn.windows.";
  const size_t base = out.size();
  bool pendingSep = false;
  for (char c : channel) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A separator is written only once another kept character follows and something precedes it,
      // so none leads, trails or doubles: "-My App (x)/" ends as "my_app_x". A channel without
      // letters or digits leaves just the prefix.
      if (pendingSep && out.size() > base) out += '_';
      pendingSep = false;
      out += c;
    } else {
      pendingSep = true;
    }
  }
  return out;
}

std::optional<int64_t> parsePID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Security events write process IDs in hexadecimal, Sysmon in decimal. The prefix is cut off
  // because from_chars does not take it: "0x1a4" gives 420, while "0x" alone gives nullopt.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view h = text.substr(2);
    if (h.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
    if (ec != std::errc() || p != h.data() + h.size()) return std::nullopt;
    return v;
  }
  return parseDecimal(text);
}

std::string validIP(std::string_view text) { return CanonicalIP(text); }

// The order of `names` is the priority, and a name holding only blanks or "-" falls through to the
// next. The result is a copy, so callers may move it.
std::string firstValue(const DataMap& data, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = data.find(name);
    if (it == data.end()) continue;
    std::string_view v = TrimSpace(it->second);
    if (!v.empty() && v != "-") return std::string(v);
  }
  return {};
}

Doc ToDoc(std::string_view deviceID, const Event& e, std::chrono::system_clock::time_point now) {
  std::chrono::system_clock::time_point t = now;
  if (auto parsed = ParseRfc3339(e.TimeCreated); parsed && !parsed->IsZero()) {
    // The tick of system_clock differs between standard libraries, so the conversion is explicit
    // and may cut off finer digits.
    t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(parsed->instant);
  }
  Doc d = telemetry::New("event", datasetFor(e.Channel), t);
  // The ID takes the TimeCreated text, not `t`, so an event whose time fell back to `now` still
  // gets the same ID when read again.
  d.Set("event.id",
        telemetry::EventID(deviceID, "winlog:" + e.Channel, e.RecordID + "@" + e.TimeCreated));
  d.Set("event.code", e.EventID);
  d.Set("event.provider", e.ProviderName);
  d.Set("event.original", e.Raw);
  d.Set("log.level", levelName(e.Level));
  // The winlog object is built in key order in one go: a Set per field walks the path and
  // searches the object each time, which is most of the cost of a document.
  telemetry::Object winlog;
  winlog.reserve(13);
  // Appends without searching, so the calls below must stay in byte order of their keys, with a
  // new field inserted at its sorted place. Empty strings and empty objects leave no key.
  auto put = [&](const char* key, Value v) {
    if (const std::string* s = v.As<std::string>(); s != nullptr && s->empty()) return;
    if (const telemetry::Object* o = v.As<telemetry::Object>(); o != nullptr && o->empty()) return;
    winlog.emplace_back(key, std::move(v));
  };
  put("channel", e.Channel);
  put("computer_name", e.Computer);
  put("event_data", eventData(e));
  put("event_id", e.EventID);
  put("keywords", e.Keywords);
  put("opcode", e.Opcode);
  // This is the process that logged the event, from the Execution element; the process the event
  // is about comes from its event data in mapECS.
  if (auto pid = parseDecimal(e.ProcessID)) put("process", telemetry::Object{{"pid", *pid}});
  put("provider_guid", e.ProviderGUID);
  put("provider_name", e.ProviderName);
  put("record_id", e.RecordID);
  put("task", e.Task);
  if (!e.UserID.empty()) put("user", telemetry::Object{{"identifier", e.UserID}});
  put("version", e.Version);
  assert(std::is_sorted(winlog.begin(), winlog.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; }));
  if (!winlog.empty()) d.Set("winlog", Value(std::move(winlog)));
  mapECS(d, e);
  return d;
}

// Where several blocks write the same field, their order decides, so moving one can change the
// result. The three lists gather values across blocks for the related fields set at the end.
void mapECS(Doc& d, const Event& e) {
  const DataMap& data = e.Data;
  StringList ips, users, hashes;
  auto first = [&](std::initializer_list<std::string_view> names) {
    return firstValue(data, names);
  };

  if (std::string v = first({"Image", "NewProcessName", "ProcessName"}); !v.empty()) {
    // The name goes first: baseName returns a view into `v`, which the next line moves away.
    d.Set("process.name", baseName(v));
    d.Set("process.executable", std::move(v));
  }
  d.Set("process.command_line", first({"CommandLine"}));
  if (std::string v = first({"ParentImage", "ParentProcessName"}); !v.empty()) {
    d.Set("process.parent.name", baseName(v));
    d.Set("process.parent.executable", std::move(v));
  }
  d.Set("process.parent.command_line", first({"ParentCommandLine"}));
  // In a Security process start, ProcessId is the creator and NewProcessId the new process: 0x2f0
  // and 0x1a4 give parent 752 and pid 420. Without NewProcessId, ProcessId is the process itself.
  auto processId = parsePID(first({"ProcessId"}));
  if (auto pid = parsePID(first({"NewProcessId"}))) {
    d.Set("process.pid", *pid);
    if (processId) d.Set("process.parent.pid", *processId);
  } else if (processId) {
    d.Set("process.pid", *processId);
  }
  // Runs after the block above so that an explicit parent ID takes precedence over the creator's.
  if (auto ppid = parsePID(first({"ParentProcessId"}))) d.Set("process.parent.pid", *ppid);
  d.Set("process.entity_id", first({"ProcessGuid"}));
  d.Set("process.parent.entity_id", first({"ParentProcessGuid"}));
  d.Set("process.working_directory", first({"CurrentDirectory"}));
  d.Set("process.pe.original_file_name", first({"OriginalFileName"}));
  d.Set("process.pe.product", first({"Product"}));
  d.Set("process.pe.company", first({"Company"}));
  d.Set("process.pe.description", first({"Description"}));
  d.Set("process.pe.file_version", first({"FileVersion"}));
  if (std::string v = first({"Hashes", "Hash"}); !v.empty()) {
    re2::StringPiece input(v);
    std::string algo, value;
    // Each match advances `input`, a view over `v`, until none is left. "SHA1=AB12,IMPHASH=CD34"
    // sets process.hash.sha1 to "ab12" and process.pe.imphash to "cd34", and both go to
    // related.hash.
    while (RE2::FindAndConsume(&input, hashPattern(), &algo, &value)) {
      algo = AsciiLower(algo);
      value = AsciiLower(value);
      if (algo == "imphash") {
        d.Set("process.pe.imphash", value);
      } else {
        d.Set("process.hash." + algo, value);
      }
      addUnique(hashes, value);
    }
  }
  if (std::string v = first({"User"}); !v.empty()) {
    // "CORP\svc" splits into domain "CORP" and name "svc"; without a backslash the whole value is
    // the name.
    size_t slash = v.find('\\');
    std::string name = slash == std::string::npos ? v : v.substr(slash + 1);
    if (slash != std::string::npos) d.Set("user.domain", v.substr(0, slash));
    d.Set("user.name", name);
    if (!name.empty()) addUnique(users, std::move(name));
  }
  // The subject takes over user.name from User, but both names stay in related.user when they
  // differ.
  if (std::string v = first({"SubjectUserName", "AccountName"}); !v.empty()) {
    d.Set("user.name", v);
    addUnique(users, std::move(v));
  }
  d.Set("user.domain", first({"SubjectDomainName", "AccountDomain"}));
  d.Set("user.id", first({"SubjectUserSid"}));
  if (std::string v = first({"TargetUserName"}); !v.empty()) {
    d.Set("user.target.name", v);
    addUnique(users, std::move(v));
  }
  d.Set("user.target.domain", first({"TargetDomainName"}));
  d.Set("user.target.id", first({"TargetUserSid"}));
  // A logon event carries both IDs; the target's is the new session, the subject's that of the
  // account that requested it.
  d.Set("winlog.logon.id", first({"TargetLogonId", "SubjectLogonId", "LogonId"}));
  d.Set("winlog.logon.type", first({"LogonType"}));
  // Host names and "-" come back empty and are left out. The standard form also lets addUnique see
  // two spellings of one address as equal.
  if (std::string ip = validIP(first({"IpAddress", "SourceIp", "SourceAddress", "ClientAddress"}));
      !ip.empty()) {
    d.Set("source.ip", ip);
    addUnique(ips, std::move(ip));
  }
  // Port 0 stands for no port and is left out, like missing or malformed text.
  if (auto port = parseDecimal(first({"IpPort", "SourcePort"})); port && *port > 0) {
    d.Set("source.port", *port);
  }
  if (std::string ip = validIP(first({"DestinationIp", "DestAddress"})); !ip.empty()) {
    d.Set("destination.ip", ip);
    addUnique(ips, std::move(ip));
  }
  if (auto port = parseDecimal(first({"DestinationPort", "DestPort"})); port && *port > 0) {
    d.Set("destination.port", *port);
  }
  d.Set("destination.domain", first({"DestinationHostname"}));
  d.Set("network.transport", AsciiLower(first({"Protocol"})));
  // Sysmon sets Initiated to true when the local process opened the connection; any other
  // non-empty value counts as inbound.
  if (std::string v = first({"Initiated"}); !v.empty()) {
    d.Set("network.direction", equalsIgnoreCase(v, "true") ? "egress" : "ingress");
  }
  if (std::string v = first({"TargetFilename", "ImageLoaded", "FileName"}); !v.empty()) {
    d.Set("file.name", baseName(v));
    d.Set("file.path", std::move(v));
  }
  d.Set("registry.path", first({"TargetObject"}));
  d.Set("dns.question.name", first({"QueryName"}));
  d.Set("powershell.file.script_block_text", first({"ScriptBlockText"}));
  d.Set("service.name", first({"ServiceName"}));

  const std::string_view channel = e.Channel, id = e.EventID;
  // Event IDs are unique only within a provider, so the channel is checked too. The suffix covers
  // both the Windows and the Linux Sysmon channel.
  if ((channel == "Security" && id == "4688") ||
      (channel.size() > 17 && channel.ends_with("Sysmon/Operational") && id == "1")) {
    d.Set("event.category", StringList{"process"});
    d.Set("event.type", StringList{"start"});
  } else if (channel == "Security" && (id == "4624" || id == "4625")) {
    d.Set("event.category", StringList{"authentication"});
    d.Set("event.outcome", id == "4624" ? "success" : "failure");
  }

  if (!ips.empty()) d.Set("related.ip", std::move(ips));
  if (!users.empty()) d.Set("related.user", std::move(users));
  if (!hashes.empty()) d.Set("related.hash", std::move(hashes));
}

}  // namespace tarn::winevents
