/*
 * Builds a list of pass/fail checks from three sources: a wevtutil query, two registry values and
 * the CSV report of auditpol. Health drives the rest and gathers the fixed checks before it runs
 * auditpol, so they are returned even when that run fails. The report is decoded to UTF-8, split
 * into records by readCSV, reduced to a map from GUID to setting, and then looked up entry by
 * entry from kRequired. Nothing is kept between calls except the flag in the caller's HealthLog.
 */
#include "winevents/audit.h"

#include <cstdio>

#include "base/format.h"
#include "platform/console_text.h"
#include "winevents/event.h"

namespace tarn::winevents {

namespace {

constexpr std::string_view kSysmonChannel = "Microsoft-Windows-Sysmon/Operational";

// One audit-policy subcategory to look up. `guid` must be upper case and in braces, because it is
// compared exactly with the keys parseAuditpolCSV makes; `name` gives both the check's name and,
// through auditID, its ID.
struct Subcategory {
  std::string_view guid;
  std::string_view name;
  std::string_view neededFor;
};
// The order here is the order of the resulting checks. Changing a name also changes that check's
// ID.
constexpr Subcategory kRequired[] = {
    {"{0CCE922B-69AE-11D9-BED3-505054503030}", "Audit Process Creation",
     "4688 process creation (1,425 process_creation rules without Sysmon)"},
    {"{0CCE9215-69AE-11D9-BED3-505054503030}", "Audit Logon", "4624/4625 logons"},
    {"{0CCE9211-69AE-11D9-BED3-505054503030}", "Audit Security System Extension",
     "4697 service installation (22 rules)"},
    {"{0CCE9227-69AE-11D9-BED3-505054503030}", "Audit Other Object Access Events",
     "4698 scheduled task creation"},
    {"{0CCE9235-69AE-11D9-BED3-505054503030}", "Audit User Account Management",
     "4720 account creation"},
    {"{0CCE9237-69AE-11D9-BED3-505054503030}", "Audit Security Group Management",
     "4732 group membership changes"},
    {"{0CCE922F-69AE-11D9-BED3-505054503030}", "Audit Audit Policy Change",
     "4719 audit policy changes"},
    {"{0CCE921B-69AE-11D9-BED3-505054503030}", "Audit Special Logon", "4672 privileged logons"},
};

// Drops one leading "Audit ", turns spaces into underscores and lowers the case: "Audit Logon"
// gives "windows.audit.logon". Only the first prefix goes, so "Audit Audit Policy Change" gives
// "windows.audit.audit_policy_change".
std::string auditID(std::string_view name) {
  if (name.starts_with("Audit ")) name.remove_prefix(6);
  std::string id = "windows.audit.";
  for (char c : name) id += c == ' ' ? '_' : c;
  return AsciiLower(id);
}

// Changes ASCII letters only, whatever the locale; braces, digits and hyphens of a GUID pass
// through.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Adds no line feed, so `line` must bring its own.
void writeLine(HealthLog& log, const std::string& line) {
  if (log.write) {
    log.write(line);
  } else {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

// RFC 4180 records; false on a malformed quote. CR LF or LF ends a record; blank lines are
// skipped.
bool readCSV(std::string_view s, std::vector<std::vector<std::string>>& records) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      i += s[i] == '\r' ? 2 : 1;  // blank line
      continue;
    }
    std::vector<std::string> rec;
    // One field per pass. A comma always opens another field, so "a," gives two fields, the second
    // empty.
    for (;;) {
      std::string field;
      if (i < s.size() && s[i] == '"') {
        ++i;
        // Inside quotes, commas and line breaks are data, and a doubled quote stands for one:
        // "a""b" gives a"b.
        for (;;) {
          if (i >= s.size()) return false;  // unterminated quote
          if (s[i] == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          field += s[i++];
        }
        if (i < s.size() && s[i] != ',' && s[i] != '\n' &&
            !(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
          return false;  // text after a closing quote
        }
      } else {
        // A carriage return without a line feed after it does not end the record and stays in the
        // field.
        while (i < s.size() && s[i] != ',' && s[i] != '\n' &&
               !(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
          if (s[i] == '"') return false;  // a quote inside an unquoted field
          field += s[i++];
        }
      }
      rec.push_back(std::move(field));
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    // The field loop stops only at the end of input, LF or CR LF, so a carriage return here is
    // known to have its line feed and skipping two bytes stays in range.
    if (i < s.size()) i += s[i] == '\r' ? 2 : 1;
    records.push_back(std::move(rec));
  }
  return true;
}

// Any failed run, including one that times out or is cancelled, counts as not installed.
bool sysmonInstalled(platform::Platform& os, const CancelToken& cancel) {
  platform::ToolRun run;
  run.argv = {"wevtutil", "gl", std::string(kSysmonChannel)};
  run.limit = kSysmonCheckLimit;
  run.cancel = cancel;
  auto out = os.RunTool(run);
  if (!out || out->exit_code != 0) return false;
  // A stub that exits 0 without describing the channel is not an installed Sysmon.
  const std::string want = AsciiLower("name: " + std::string(kSysmonChannel));
  const std::string text = platform::ToolTextToUtf8(out->out);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The whole line must match, not just contain the name. Trimming removes indentation and the
    // carriage return of a CR LF ending.
    if (AsciiLower(TrimSpace(line)) == want) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

health::Check regCheck(platform::Platform& os, std::string_view id, std::string_view name,
                       std::string_view path, std::string_view valueName, std::string_view detail) {
  health::Check c;
  c.ID = id;
  c.Name = name;
  c.Detail = std::string(detail) + " (" + std::string(TrimSpace(valueName)) + ")";
  // A DWORD that can be read settles the result, even when it is not 1; the QWORD is tried only
  // when there is none.
  if (auto dw = os.ReadRegistryDword(path, valueName)) {
    c.OK = *dw == 1;
  } else if (auto qw = os.ReadRegistryQword(path, valueName)) {
    c.OK = *qw == 1;
  }
  return c;
}

std::map<std::string, std::string> parseAuditpolCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  if (!readCSV(text, records)) return {};
  std::map<std::string, std::string> out;
  for (const auto& r : records) {
    // The setting is the fifth field, so shorter records are skipped, as are those whose fourth
    // field is not a braced GUID, such as a row of column headings.
    if (r.size() < 5 || !r[3].starts_with('{')) continue;
    // Upper case makes the key match kRequired. If a GUID occurs twice, the later record wins.
    out[upper(r[3])] = std::string(TrimSpace(r[4]));
  }
  return out;
}

std::vector<health::Check> auditChecks(const std::map<std::string, std::string>& settings,
                                       bool* foreign) {
  std::vector<health::Check> out;
  for (const Subcategory& s : kRequired) {
    auto it = settings.find(std::string(s.guid));
    // A subcategory the report does not mention gives no check at all, rather than a failed one.
    if (it == settings.end()) continue;
    const std::string v = AsciiLower(TrimSpace(it->second));
    bool ok;
    if (v == "no auditing") {
      ok = false;
    } else if (v == "success" || v == "failure" || v == "success and failure") {
      ok = true;
    } else {
      // Only the English texts say whether a subcategory is audited.
      if (foreign != nullptr) *foreign = true;
      continue;
    }
    out.push_back(
        {auditID(s.name), std::string(s.name), ok, "needed for " + std::string(s.neededFor)});
  }
  return out;
}

std::vector<health::Check> Health(platform::Platform& os, const CancelToken& cancel,
                                  HealthLog& log) {
  std::vector<health::Check> checks;
  checks.push_back({"windows.sysmon", "Sysmon", sysmonInstalled(os, cancel),
                    "install Sysmon (built into Windows 11 as an optional feature) for process, "
                    "registry, file, network and DNS events"});
  checks.push_back(regCheck(
      os, "windows.cmdline_in_4688", "Command line in process creation events",
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\Audit",
      "ProcessCreationIncludeCmdLine_Enabled",
      "enable \"Include command line in process creation events\" so 4688 carries CommandLine"));
  checks.push_back(
      regCheck(os, "windows.ps_scriptblock", "PowerShell script block logging",
               "SOFTWARE\\Policies\\Microsoft\\Windows\\PowerShell\\ScriptBlockLogging",
               "EnableScriptBlockLogging",
               "enable script block logging for event 4104 (181 ps_script rules)"));

  platform::ToolRun run;
  run.argv = {"auditpol", "/get", "/category:*", "/r"};
  run.limit = kAuditpolLimit;
  run.cancel = cancel;
  auto out = os.RunTool(run);
  // Turns a non-zero exit into an error, so that it shares the path below with a run that gave no
  // result.
  if (out && out->exit_code != 0) {
    // An unelevated run explains itself on standard output ("Error 0x00000522 occurred"); only
    // the status counts.
    out = Fail(Error("exit status " + std::to_string(out->exit_code)));
  }
  if (!out) {
    writeLine(log, "tarn: auditpol: " + out.error().Message() + "\n");
    return checks;
  }
  bool foreign = false;
  for (health::Check& c :
       auditChecks(parseAuditpolCSV(platform::ToolTextToUtf8(out->out)), &foreign)) {
    checks.push_back(std::move(c));
  }
  // Limits this line to one per HealthLog however often Health is called; the auditpol error above
  // is written on every failure. Subcategories that were recognised have already been added.
  if (foreign && !log.foreignSettingsLogged) {
    log.foreignSettingsLogged = true;
    writeLine(log, "tarn: auditpol: settings not in English; audit checks left out\n");
  }
  return checks;
}

}  // namespace tarn::winevents
