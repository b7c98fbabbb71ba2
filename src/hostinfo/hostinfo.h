// Host identity: the facts about the computer that stamping writes under "host." into every
// document (names, machine identifier, architecture, addresses, DNS domain, operating system).
// Everything is read through the platform seam (registry values, computer-name queries, the
// interface list); no child process is started. Nothing here fails: a probe that cannot answer
// leaves its key out ("hostname" and "name" become empty instead). Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "telemetry/stamp.h"

namespace tarn::hostinfo {

// The registry key holding the operating-system values, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kCurrentVersionKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";

// The host identity map, keys relative to "host.": "hostname", "name" (always, possibly empty),
// "architecture", "os.type", "os.family", "os.platform" (always), and "id", "ip", "mac",
// "domain", "os.name", "os.version", "os.build", "os.kernel" when known ("os.kernel" is the
// kernel release where the platform reports one, as on POSIX). "ip" and "mac" are
// string lists. Built fresh on every call; the caller owns it.
telemetry::HostFields Fields(platform::Platform& os);

struct Addresses {
  std::vector<std::string> ip;   // sorted; loopback and link-local left out; not de-duplicated
  std::vector<std::string> mac;  // "00-1A-2B-3C-4D-5E", sorted, duplicates dropped
};
// The addresses of the interfaces that are up and not loopback. A failed enumeration gives two
// empty lists; an address that does not parse as IPv4 or IPv6 is skipped.
Addresses addresses(platform::Platform& os);

// "type", "family", "platform" = "windows"; "name", "version", "build" from ProductName,
// DisplayVersion and CurrentBuild; "kernel" = CurrentBuild + "." + UBR (CurrentBuild alone
// without UBR). Values may be empty.
std::map<std::string, std::string> osFields(platform::Platform& os);

// The computer's DNS domain; "" outside a domain or on any error.
std::string domain(platform::Platform& os);

// The HKLM value `value` under `path` as text: a string value as it is, an integer value
// (DWORD, then QWORD) as unsigned decimal; "" when it cannot be read.
std::string readReg(platform::Platform& os, std::string_view path, std::string_view value);

}  // namespace tarn::hostinfo
