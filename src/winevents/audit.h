// Health checks of what Windows is set up to log: Sysmon installed, command lines in
// process-creation events, PowerShell script-block logging, and eight audit-policy subcategories.
// Every tool run has a time limit and ends on cancellation. Stateless apart from the HealthLog
// the caller keeps; call from one thread at a time per HealthLog.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "health/check.h"
#include "platform/platform.h"

namespace tarn::winevents {

inline constexpr std::chrono::seconds kSysmonCheckLimit{30};
inline constexpr std::chrono::seconds kAuditpolLimit{60};

// Where Health writes its standard-error lines (each ends in "\n"), and which once-per-start lines
// were written already. Keep one per start of collection.
struct HealthLog {
  std::function<void(const std::string&)> write;  // unset: standard error
  bool foreignSettingsLogged = false;
};

// The three fixed checks (Sysmon, command line in 4688, script-block logging), then one check per
// required audit subcategory that auditpol reports in English. A failed auditpol run writes
// "tarn: auditpol: <error>" and leaves the fixed checks alone.
std::vector<health::Check> Health(platform::Platform& os, const CancelToken& cancel,
                                  HealthLog& log);

// Passes when HKLM\`path` (64-bit view) holds `valueName` as a DWORD or QWORD equal to 1. The
// detail is `detail` + " (" + the value name + ")" whether or not it passes.
health::Check regCheck(platform::Platform& os, std::string_view id, std::string_view name,
                       std::string_view path, std::string_view valueName, std::string_view detail);

// auditpol's /r report (RFC 4180 CSV, any number of fields per record): upper-case subcategory
// GUID to inclusion setting (trimmed). Empty when the CSV is malformed anywhere.
std::map<std::string, std::string> parseAuditpolCSV(std::string_view text);

// One check per required subcategory present in `settings`, in a fixed order. "No Auditing"
// fails; "Success", "Failure" and "Success and Failure" pass (case and blanks ignored). Any other
// text (a translated report) gives no check and sets `*foreign`.
std::vector<health::Check> auditChecks(const std::map<std::string, std::string>& settings,
                                       bool* foreign = nullptr);

}  // namespace tarn::winevents
