// Collecting the inventory snapshot from the host. On Windows: the installed-software probe, the
// kernel string of the host fields, and one PowerShell script for services, local users with
// their administrator flag, and listening ports. On Linux: the dpkg database, the kernel release,
// systemd's services (when systemd runs), /etc/passwd with /etc/group, and the sockets of
// /proc/net with their owning processes. Every reader takes the root directory it reads below,
// so tests point them at fixture trees. A kind that cannot be collected is left out of the
// snapshot (never reported as empty) and its reason kept. Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "inventory/item.h"
#include "platform/platform.h"

namespace tarn::inventory {

// Tool time limits.
inline constexpr std::chrono::seconds kSoftwareLimit{120};
inline constexpr std::chrono::seconds kScriptLimit{300};
inline constexpr std::chrono::seconds kSystemctlLimit{30};

struct Collection {
  Snapshot snapshot;
  std::map<std::string, Error, std::less<>> failures;  // kind -> why it is missing
  bool cancelled = false;  // `cancel` fired: what is missing is not a failure
};

// The snapshot of the host behind `os`: the Windows probes when os.Flavor() is kWindows, the
// Linux readers below `root` otherwise.
Collection Collect(platform::Platform& os, const std::string& root, const CancelToken& cancel);

// ---- Windows ----

// The PowerShell script (without the runner's UTF-8 prefix) printing the services, users,
// administrators and listening ports as one compressed JSON object. Each part prints null when
// its query fails.
extern const std::string_view kInventoryScript;

// Adds "service", "user" and "port" from the script's output; a part that is null, missing or of
// the wrong shape leaves its kind out (Services: service; Users or Admins: user; Tcp or Udp:
// port). Output that is not a JSON object leaves all three out.
void decodeWinInventory(std::string_view output, Collection& into);

// Runs the script (300 s limit) and decodes its output into `into`.
void collectOS(platform::Platform& os, const CancelToken& cancel, Collection& into);

// ---- Linux ----

// Users of <root>/etc/passwd: key = name; "user.id" = the UID; enabled unless the login shell's
// base name is nologin or false; admin for UID 0 and members (listed, or by primary group) of
// sudo, wheel or admin in <root>/etc/group. Fails when either file cannot be read.
Result<std::vector<Item>> linuxUsers(const std::string& root);

// Listening TCP sockets and unconnected UDP sockets of <root>/proc/net/{tcp,tcp6,udp,udp6},
// owned by the lowest PID of <root>/proc whose fd directory links to the socket's inode, named
// from its comm file. A missing tcp6/udp6 reads as empty; any other read failure fails.
Result<std::vector<Item>> linuxPorts(const std::string& root);

// Services from the text of "systemctl list-unit-files --type=service" and "systemctl
// list-units --type=service --all" (plain, no legend): one item per service, by name, without
// template units or units whose file is not found.
std::vector<Item> parseSystemdServices(std::string_view unitFiles, std::string_view units);

// Runs the two systemctl listings (30 s limit each) when <root>/run/systemd/system exists.
// kUnsupported when systemd does not run; a failed run fails.
Result<std::vector<Item>> linuxServices(platform::Platform& os, const std::string& root,
                                        const CancelToken& cancel);

}  // namespace tarn::inventory
