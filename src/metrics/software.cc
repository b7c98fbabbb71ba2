/*
 * Lists installed programs from two sources, both reduced to the same record type. On Windows one
 * PowerShell command prints registry entries as JSON, which decodeSoftware filters and converts.
 * On Linux the dpkg status file is read into a map keyed by name and architecture, journal files
 * then overwrite entries in it, and the records are made from the finished map. The native
 * architecture must be found before those records are made, since it decides which names carry a
 * suffix.
 */
#include "metrics/software.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "metrics/psjson.h"
#include "platform/files.h"
#include "platform/powershell.h"
#include "platform/sysfs.h"

namespace tarn::metrics {

// The second path holds the entries of 32-bit programs on 64-bit Windows. The command already ends
// in ConvertTo-Json, so it goes straight to RunPowerShell; psJSON would append a second
// conversion.
const std::string_view kSoftwareCommand =
    "Get-ItemProperty "
    "'HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
    "'HKLM:\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*' "
    "|Where-Object {$_.DisplayName} |Select-Object "
    "DisplayName,DisplayVersion,Publisher,InstallDate |ConvertTo-Json -Compress";

std::string installDate(std::string_view s) {
  // Eight digits guarantee that the fixed offsets below exist and that from_chars succeeds on each
  // part.
  if (s.size() != 8 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + n, v);
    return v;
  };
  int y = num(0, 4), m = num(4, 2), d = num(6, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return "";
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // 20240229 passes because 2024 is a leap year and February gets 29 days; 20230229 has only 28 to
  // fit in and gives "". 1900 is not a leap year, 2000 is.
  int days = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > days) return "";
  return std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
         std::string(s.substr(6, 2));
}

Result<std::vector<SoftwareInfo>> decodeSoftware(std::string_view output, int limit) {
  auto list = decodePSJSON(output);
  if (!list) return Fail(list.error().Wrap("installed software"));
  std::vector<SoftwareInfo> out;
  for (const nlohmann::json& e : *list) {
    if (!e.is_object()) return Fail(errc::kInvalidArgument, "installed software: entry is not an object");
    SoftwareInfo s;
    s.Name = jsonText(e, "DisplayName");
    // Skipped before the limit is tested, so nameless entries do not use it up.
    if (s.Name.empty()) continue;
    s.Version = jsonText(e, "DisplayVersion");
    s.Vendor = jsonText(e, "Publisher");
    s.InstallDate = installDate(jsonText(e, "InstallDate"));
    out.push_back(std::move(s));
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
  }
  return out;
}

Result<std::vector<SoftwareInfo>> softwareWindows(platform::Platform& os, int limit,
                                                  const CancelToken& cancel) {
  platform::PowerShellRun run;
  run.command = std::string(kSoftwareCommand);
  run.limit = std::chrono::seconds(120);
  run.cancel = cancel;
  run.nonInteractiveFirst = true;
  auto out = platform::RunPowerShell(os, run);
  if (!out) return Fail(out.error());
  auto list = decodeSoftware(out->out, limit);
  if (!list && out->exit_code != 0) {
    return Fail(list.error().Wrap("powershell exited with " + std::to_string(out->exit_code)));
  }
  return list;
}

namespace {

// The fields of one package stanza that the probe needs; a field the stanza lacks stays empty.
struct DpkgEntry {
  std::string name, arch, multiArch, version, maintainer, status;
};

// Reads the stanzas of a status-format file: "Field: value" lines, continuation lines (starting
// with a space or tab) belonging to the field above, stanzas separated by blank lines.
void parseStanzas(std::string_view text, std::map<std::pair<std::string, std::string>, DpkgEntry>& into) {
  DpkgEntry cur;
  bool any = false;
  auto flush = [&] {
    if (any && !cur.name.empty()) {
      std::string arch = cur.arch;
      // A later stanza for the same name and architecture replaces the earlier entry as a whole,
      // which is how a journal file supersedes the status file.
      into[{cur.name, arch}] = std::move(cur);
    }
    // Reset even when nothing was stored, so that fields of a nameless stanza do not leak into the
    // next one.
    cur = DpkgEntry{};
    any = false;
  };
  size_t pos = 0;
  // The bound is inclusive: text ending in a line feed yields one last empty line, which flushes
  // the final stanza and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) {
      flush();
      if (nl == text.size()) break;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // continuation of a field
    // The first colon splits the line, so "Version: 1:2.3" keeps its epoch and gives "1:2.3".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view field = line.substr(0, colon);
    std::string value(trim(line.substr(colon + 1)));
    any = true;
    if (field == "Package") cur.name = value;
    else if (field == "Architecture") cur.arch = value;
    else if (field == "Multi-Arch") cur.multiArch = value;
    else if (field == "Version") cur.version = value;
    else if (field == "Maintainer") cur.maintainer = value;
    else if (field == "Status") cur.status = value;
    if (nl == text.size()) break;
  }
  flush();
}

// "install ok installed" counts, "deinstall ok config-files" does not, and neither does an empty
// status. Unfinished states such as half-configured count as installed.
bool installed(std::string_view status) {
  // "want flag state": the state word is the last.
  size_t sp = status.rfind(' ');
  std::string_view state = sp == std::string_view::npos ? status : status.substr(sp + 1);
  return !state.empty() && state != "not-installed" && state != "config-files";
}

}  // namespace

Result<std::vector<SoftwareInfo>> softwareDpkg(const std::string& root, int limit) {
  const std::string dpkgDir = platform::JoinPath(platform::JoinPath(platform::JoinPath(root, "var"), "lib"), "dpkg");
  auto status = platform::ReadFile(platform::JoinPath(dpkgDir, "status"));
  if (!status) return Fail(status.error().Wrap("dpkg database"));
  std::map<std::pair<std::string, std::string>, DpkgEntry> entries;
  parseStanzas(*status, entries);

  // The journal of updates not yet folded into the status file, applied in numeric order as
  // dpkg itself does.
  const std::string updatesDir = platform::JoinPath(dpkgDir, "updates");
  // An updates directory that cannot be listed means no journal, not an error.
  if (auto names = platform::ListDir(updatesDir)) {
    std::vector<std::pair<long long, std::string>> journal;
    for (const std::string& n : *names) {
      if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      long long v = 0;
      std::from_chars(n.data(), n.data() + n.size(), v);
      journal.emplace_back(v, n);
    }
    // Sorting by the parsed number puts "9" before "10"; sorting the names as text would reverse
    // them and let the older update win.
    std::sort(journal.begin(), journal.end());
    for (const auto& [num, n] : journal) {
      if (auto text = platform::ReadFile(platform::JoinPath(updatesDir, n))) parseStanzas(*text, entries);
    }
  }

  // The native architecture is dpkg's own.
  std::string native;
  // Without an installed dpkg entry this stays empty, and the foreign-architecture test below is
  // then off.
  for (const auto& [key, e] : entries) {
    if (e.name == "dpkg" && installed(e.status)) native = e.arch;
  }

  std::vector<SoftwareInfo> out;
  const std::string infoDir = platform::JoinPath(dpkgDir, "info");
  for (const auto& [key, e] : entries) {  // sorted by name, then architecture
    if (!installed(e.status)) continue;
    // On an amd64 system an i386 package is named "name:i386", while one of architecture "all"
    // gets no suffix unless it is Multi-Arch: same.
    bool qualified = e.multiArch == "same" ||
                     (!e.arch.empty() && e.arch != "all" && !native.empty() && e.arch != native);
    SoftwareInfo s;
    s.Name = qualified ? e.name + ":" + e.arch : e.name;
    s.Version = e.version;
    s.Vendor = std::string(trim(std::string_view(e.maintainer).substr(0, e.maintainer.find('<'))));
    // The file name carries the architecture only for Multi-Arch: same, so a foreign package shown
    // as "name:i386" may still have its list in "name.list".
    std::string list = platform::JoinPath(infoDir, (e.multiArch == "same" ? s.Name : e.name) + ".list");
    if (auto mtime = platform::ModTimeSeconds(list)) s.InstallDate = platform::LocalDate(*mtime);
    out.push_back(std::move(s));
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
  }
  return out;
}

}  // namespace tarn::metrics
