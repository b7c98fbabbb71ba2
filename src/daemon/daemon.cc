/*
 * Removes what the earlier per-user agent left behind. The text of its PID file goes through
 * ParsePID to taskkill, after which the file is deleted; the autostart value is removed separately
 * through MachineAdmin. RemoveLegacy runs both parts, and a failure in the first does not stop the
 * second.
 */
#include "daemon/daemon.h"

#include <charconv>
#include <string>

#include "base/format.h"
#include "config/paths.h"
#include "platform/files.h"

namespace tarn::daemon {

Result<int> ParsePID(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  // On blank text find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is empty and
  // is refused below.
  text = text.substr(0, text.find_last_not_of(kSpace) + 1);
  std::string_view num = text;
  // from_chars takes a leading minus but no plus, so one plus is dropped here: "+12" gives 12.
  if (num.starts_with('+')) num.remove_prefix(1);
  int pid = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), pid);
  const bool whole = !num.empty() && ec == std::errc() && end == num.data() + num.size();
  // The second test refuses "+-5", which would parse as -5 once the plus is gone.
  if (!whole || (text.starts_with('+') && num.starts_with('-'))) {
    return Fail(errc::kInvalidArgument,
                "parsing process id " + Quote(text) + ": not a decimal integer");
  }
  return pid;
}

Result<int> ReadPID(platform::Platform& os) {
  const std::string path = config::LegacyPIDPath(os);
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error());
  auto pid = ParsePID(*text);
  if (!pid) return Fail(pid.error().Wrap("reading " + path));
  return *pid;
}

void RemovePID(platform::Platform& os) { (void)platform::RemoveFile(config::LegacyPIDPath(os)); }

Status KillExisting(platform::Platform& os) {
  auto pid = ReadPID(os);
  if (!pid) {
    if (pid.error().Is(errc::kNotFound)) return Ok();
    return Fail(pid.error());
  }
  // Only a positive number ever reaches taskkill; 0 and negatives name no process to end.
  if (*pid > 0) (void)os.RunTool({{"taskkill", "/F", "/PID", std::to_string(*pid)}});
  // Reached whatever taskkill did, and for 0 or a negative number too, so such a record is not
  // read again.
  RemovePID(os);
  return Ok();
}

Status Uninstall(platform::MachineAdmin& admin) {
  auto st = admin.DeleteRunValue("", kRunValueName);
  if (st || st.error().Is(errc::kNotFound)) return Ok();
  if (st.error().Is(platform::kRunKeyUnavailable)) return Fail(st.error().Wrap("opening Run key"));
  return Fail(st.error().Wrap("deleting Run value"));
}

Status Uninstall() {
  auto admin = platform::MakeNativeMachineAdmin();
  return Uninstall(*admin);
}

// An unreadable PID file must not keep the autostart value in place, or the agent would start
// again at the next logon.
Status RemoveLegacy(platform::Platform& os, platform::MachineAdmin& admin) {
  (void)KillExisting(os);
  return Uninstall(admin);
}

Status RemoveLegacy(platform::Platform& os) {
  auto admin = platform::MakeNativeMachineAdmin();
  return RemoveLegacy(os, *admin);
}

}  // namespace tarn::daemon
