/*
 * Collects services, local users and listening ports on Windows by running one PowerShell script
 * and decoding the JSON object it prints. collectOS runs the script and passes its output to
 * decodeWinInventory, which turns the five lists into three kinds of items. Each kind ends up
 * either in the snapshot or in the failures, independently of the others once the output has
 * parsed. An empty list is a valid result and goes into the snapshot; a null one is a failed
 * query.
 */
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "inventory/collect.h"
#include "metrics/psjson.h"
#include "platform/powershell.h"

namespace tarn::inventory {

// Each part is queried with -ErrorAction Stop and left null when it fails, so a failing query is
// never read as "nothing there". Lists are assigned inside try (never as the value of try, which
// would unroll them) and forced with @(). The process table is keyed by [int] and read with
// [int]: a hashtable never finds a UInt32 among Int32 keys. A port query that finds no socket
// at all reports ObjectNotFound, which is an empty list, not a failure.
const std::string_view kInventoryScript =
    "$ErrorActionPreference='SilentlyContinue'; $ProgressPreference='SilentlyContinue'; "
    "$procs=@{}; Get-Process | ForEach-Object { $procs[[int]$_.Id]=$_.ProcessName }; "
    "$admins=$null; try { $admins=@(Get-LocalGroupMember -SID 'S-1-5-32-544' -ErrorAction Stop "
    "| ForEach-Object { ($_.Name -split '\\\\')[-1] }) } catch { $admins=$null }; "
    "$services=$null; try { $services=@(Get-CimInstance Win32_Service -ErrorAction Stop | "
    "ForEach-Object { [pscustomobject]@{Name=$_.Name; State=([string]$_.State).ToLower(); "
    "StartMode=([string]$_.StartMode).ToLower(); DisplayName=$_.DisplayName} }) } "
    "catch { $services=$null }; "
    "$users=$null; try { $users=@(Get-LocalUser -ErrorAction Stop | ForEach-Object { "
    "[pscustomobject]@{Name=$_.Name; Enabled=[bool]$_.Enabled; Sid=$_.SID.Value} }) } "
    "catch { $users=$null }; "
    "$tcp=$null; try { $tcp=@(Get-NetTCPConnection -State Listen -ErrorAction Stop | "
    "ForEach-Object { [pscustomobject]@{Ip=$_.LocalAddress; Port=[int]$_.LocalPort; "
    "Pid=[int]$_.OwningProcess; Name=$procs[[int]$_.OwningProcess]} }) } "
    "catch { if ($_.CategoryInfo.Category -eq 'ObjectNotFound') { $tcp=@() } else { $tcp=$null } }; "
    "$udp=$null; try { $udp=@(Get-NetUDPEndpoint -ErrorAction Stop | ForEach-Object { "
    "[pscustomobject]@{Ip=$_.LocalAddress; Port=[int]$_.LocalPort; Pid=[int]$_.OwningProcess; "
    "Name=$procs[[int]$_.OwningProcess]} }) } "
    "catch { if ($_.CategoryInfo.Category -eq 'ObjectNotFound') { $udp=@() } else { $udp=$null } }; "
    "[pscustomobject]@{Services=$services; Users=$users; Admins=$admins; Tcp=$tcp; Udp=$udp} | "
    "ConvertTo-Json -Compress -Depth 3";

namespace {

// The list under `name`: nullopt when it is missing, null or not a list.
const nlohmann::json* listOf(const nlohmann::json& j, const char* name) {
  // The pointer refers into `j` and is valid only as long as `j` is. An empty array is returned
  // like any other list, so callers must test for null and not for emptiness.
  auto it = j.find(name);
  if (it == j.end() || !it->is_array()) return nullptr;
  return &*it;
}

std::string lower(std::string s) { return AsciiLower(s); }

}  // namespace

void decodeWinInventory(std::string_view output, Collection& into) {
  // Trimming lets output made only of whitespace be reported as "printed nothing" instead of as
  // bad JSON.
  std::string_view t = metrics::trim(output);
  nlohmann::json j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Error e(errc::kInvalidArgument, t.empty() ? "inventory script printed nothing"
                                              : "inventory script output is not a json object");
    // Without an object no part can be told from another, so all three kinds get the same error,
    // replacing any recorded earlier.
    for (const char* kind : {"service", "user", "port"}) into.failures.insert_or_assign(kind, e);
    return;
  }
  // Records the failure under the item kind but names the script's part, as in "Tcp query failed"
  // for "port".
  auto failed = [&](const char* kind, const char* part) {
    into.failures.insert_or_assign(kind, Error(errc::kUnavailable,
                                                std::string(part) + " query failed"));
  };

  if (const nlohmann::json* services = listOf(j, "Services")) {
    std::vector<Item> items;
    for (const nlohmann::json& s : *services) {
      std::string name = metrics::jsonText(s, "Name");
      // The name serves as the item's key, so an entry without one cannot be tracked.
      if (name.empty()) continue;
      Item it;
      it.Kind = "service";
      it.Key = name;
      it.fields.emplace("service.name", name);
      // State, start type and description are left out when empty, so an absent value does not
      // show up as an empty field.
      if (auto v = lower(metrics::jsonText(s, "State")); !v.empty()) it.fields.emplace("service.state", v);
      if (auto v = lower(metrics::jsonText(s, "StartMode")); !v.empty()) {
        it.fields.emplace("tarn.service.start_type", v);
      }
      if (auto v = metrics::jsonText(s, "DisplayName"); !v.empty()) {
        it.fields.emplace("tarn.service.description", v);
      }
      items.push_back(std::move(it));
    }
    // Stored even when no item was found. Tracker::Run takes an empty list as "all gone" but skips
    // a kind that is absent, which is why a failed query must not reach this line.
    into.snapshot["service"] = std::move(items);
  } else {
    failed("service", "Services");
  }

  const nlohmann::json* users = listOf(j, "Users");
  const nlohmann::json* admins = listOf(j, "Admins");
  // Both lists are needed: without Admins every user would be marked as not an administrator, and
  // real administrators would seem to have changed.
  if (users != nullptr && admins != nullptr) {
    std::set<std::string> adminNames;
    for (const nlohmann::json& a : *admins) {
      // The script has already cut the part before the backslash, so a member "PC1\Alice" arrives
      // as "Alice" and is kept as "alice".
      if (a.is_string()) adminNames.insert(lower(a.get<std::string>()));
    }
    std::vector<Item> items;
    for (const nlohmann::json& u : *users) {
      std::string name = metrics::jsonText(u, "Name");
      if (name.empty()) continue;
      Item it;
      it.Kind = "user";
      it.Key = name;
      it.fields.emplace("user.name", name);
      if (auto sid = metrics::jsonText(u, "Sid"); !sid.empty()) it.fields.emplace("user.id", sid);
      // An entry without a usable Enabled value counts as disabled, so the field is present on
      // every user.
      it.fields.emplace("tarn.user.enabled", metrics::jsonBool(u, "Enabled").value_or(false));
      // Compared in lower case on both sides, because Windows account names ignore case and the
      // two queries may spell one differently.
      it.fields.emplace("tarn.user.admin", adminNames.count(lower(name)) != 0);
      items.push_back(std::move(it));
    }
    into.snapshot["user"] = std::move(items);
  } else {
    // When both lists are missing, only Users is named.
    failed("user", users == nullptr ? "Users" : "Admins");
  }

  const nlohmann::json* tcp = listOf(j, "Tcp");
  const nlohmann::json* udp = listOf(j, "Udp");
  // TCP and UDP share the kind "port", so one list alone is not enough: storing only TCP would
  // make every known UDP port look removed.
  if (tcp != nullptr && udp != nullptr) {
    std::vector<Item> items;
    std::set<std::string> seen;
    for (auto [proto, list] : {std::pair{"tcp", tcp}, std::pair{"udp", udp}}) {
      for (const nlohmann::json& p : *list) {
        // A missing port or process id becomes 0 rather than dropping the entry.
        Item it = portItem(proto, metrics::jsonText(p, "Ip"), metrics::jsonInt(p, "Port").value_or(0),
                           metrics::jsonText(p, "Name"), metrics::jsonInt(p, "Pid").value_or(0));
        // The first entry with a given key wins, and TCP is read before UDP. The key is copied
        // into the set before the item is moved away.
        if (!seen.insert(it.Key).second) continue;
        items.push_back(std::move(it));
      }
    }
    into.snapshot["port"] = std::move(items);
  } else {
    failed("port", tcp == nullptr ? "Tcp" : "Udp");
  }
}

void collectOS(platform::Platform& os, const CancelToken& cancel, Collection& into) {
  platform::PowerShellRun run;
  run.command = std::string(kInventoryScript);
  run.limit = kScriptLimit;
  run.cancel = cancel;
  auto out = platform::RunPowerShell(os, run);
  // If the run itself fails, no part has a result, so its error is recorded for every kind the
  // script would have filled.
  if (!out) {
    for (const char* kind : {"service", "user", "port"}) {
      into.failures.insert_or_assign(kind, out.error());
    }
    return;
  }
  decodeWinInventory(out->out, into);
}

}  // namespace tarn::inventory
