// The user-session probe: on Windows the table `quser` prints, on Linux the login records of the
// utmp file. A reading that fails gives no document at all, never one that claims nobody is
// logged on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "platform/host_stats.h"
#include "platform/platform.h"
#include "telemetry/doc.h"

namespace tarn::sysmetrics {

struct Session {
  std::string User;
  std::string Terminal;    // session name or tty; "" when the session has none
  std::string RemoteHost;  // "rdp" for Remote Desktop sessions, the peer on Linux; "" if local
};

inline constexpr std::chrono::seconds kQuserLimit{10};

// quser's table (UTF-8, CRLF or LF). The first line is the header. The user name is the text
// between the marker column and the header's second label (names may hold spaces); a line that
// does not line up with the header is split at white space instead. A line is a session only
// when its session ID is an integer, so error text is never a user.
std::vector<Session> parseQuser(std::string_view text);

// quser (10 s limit, `cancel`), its console text decoded. quser exits 1 when nobody is logged on
// and sometimes when it printed a table: the output is parsed whatever the exit status. None
// when it cannot start, times out or is cancelled.
std::optional<std::vector<Session>> ReadSessionsWindows(platform::Platform& os,
                                                        const CancelToken& cancel);

// The utmp file's records, each 384 bytes on 64-bit Linux:
//   0 type (int16, 7 = USER_PROCESS)   4 pid (int32)   8 line[32]   40 id[4]   44 user[32]
//   76 host[256]   332 exit (2 x int16)   336 session (int32)   340 tv (2 x int32)
//   348 addr_v6 (4 x int32)   364 unused[20]
// A text field fills its array without a NUL when it is that long. A session is a USER_PROCESS
// record with a user name whose process still exists, as `who` lists them. A trailing partial
// record is ignored.
inline constexpr size_t kUtmpRecordSize = 384;
std::vector<Session> ParseUtmp(std::string_view bytes,
                               const std::function<bool(int64_t pid)>& processExists);
// The sessions of the utmp file at `path`; none when the file does not exist (the system keeps
// no session records) or cannot be read.
std::optional<std::vector<Session>> ReadUtmpSessions(const std::string& path,
                                                     platform::HostStats& host);

// "tarn.system.users": sessions, distinct users (compared exactly), remote sessions, and the
// distinct names sorted bytewise when there are any.
telemetry::Doc UsersDoc(const std::vector<Session>& sessions,
                        std::chrono::system_clock::time_point now);

// The users document of this machine, or none when the sessions could not be read.
std::optional<telemetry::Doc> UsersDocOf(platform::Platform& os, platform::HostStats& host,
                                         std::chrono::system_clock::time_point now,
                                         const CancelToken& cancel,
                                         const std::string& utmpPath = "/run/utmp");

}  // namespace tarn::sysmetrics
