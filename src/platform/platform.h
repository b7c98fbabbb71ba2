// Everything the agent asks of the operating system that is not plain file I/O. Code outside
// src/platform/ takes a Platform& (main() makes the native one once and passes it down), so every
// test can pass tests/support/fake_platform.h instead. The Win32 implementation is the product;
// the POSIX one is a stand-in that honours the same environment variables, treats effective uid
// 0 as elevated, maps the three DACLs to file modes and has an empty registry. Implementations
// are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tarn::platform {

// Which path and text conventions location logic must produce. Tests use kWindows on Linux to
// check the Windows strings.
enum class PathFlavor { kPosix, kWindows };

struct ToolRun {
  ToolRun() = default;
  ToolRun(std::vector<std::string> args) : argv(std::move(args)) {}  // NOLINT: implicit on purpose

  std::vector<std::string> argv;  // argv[0] is looked up on the search path
  // The child is ended when it runs longer ("<tool>: timed out after N s") or when `cancel`
  // fires ("<tool>: cancelled", kCancelled).
  std::chrono::milliseconds limit = std::chrono::seconds(120);
  CancelToken cancel;
};

struct ToolOutput {
  std::string out;    // everything the program wrote to standard output
  int exit_code = 0;  // its exit status
};

struct NetInterface {
  std::string name;
  std::string mac;                     // "aa:bb:cc:dd:ee:ff", empty when there is none
  std::vector<std::string> addresses;  // textual IPv4 and IPv6 addresses, without prefix length
  bool up = false;
  bool loopback = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual PathFlavor Flavor() const = 0;

  // The variable's value; nullopt when it is unset.
  virtual std::optional<std::string> Getenv(std::string_view name) = 0;
  // The user's profile directory, or "" when it cannot be determined.
  virtual std::string HomeDir() = 0;
  // The computer's DNS host name. kNotFound or another error when it cannot be read.
  virtual Result<std::string> HostName() = 0;
  // The DNS domain the computer belongs to; "" when it has none.
  virtual Result<std::string> DnsDomain() = 0;
  // Whether the current process token is elevated (evaluated at every call).
  virtual bool IsElevated() = 0;

  // Applies `sddl` as the protected DACL of the file or directory at `path`. The POSIX stand-in
  // knows the three DACLs the system uses and sets the matching file mode; any other text is
  // kUnsupported there.
  virtual Status SetDacl(const std::string& path, std::string_view sddl) = 0;

  // Runs argv[0] without a shell (arguments as a list, never one command string), captures its
  // standard output and waits for it. kNotFound when the program cannot be started.
  virtual Result<ToolOutput> RunTool(const ToolRun& run) = 0;

  // HKEY_LOCAL_MACHINE reads; kNotFound when the key or value is missing or of another type.
  virtual Result<std::string> ReadRegistryString(std::string_view key, std::string_view name) = 0;
  virtual Result<uint32_t> ReadRegistryDword(std::string_view key, std::string_view name) = 0;
  virtual Result<uint64_t> ReadRegistryQword(std::string_view key, std::string_view name) = 0;

  virtual Result<std::vector<NetInterface>> Interfaces() = 0;

  // Full path of the running executable.
  virtual std::string ExecutablePath() = 0;

  virtual std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

  // The running kernel's release (uname on POSIX). kUnsupported where the kernel is described by
  // other means (Windows: the build numbers in the registry).
  virtual Result<std::string> KernelRelease() {
    return Fail(errc::kUnsupported, "kernel release: not available");
  }
};

std::unique_ptr<Platform> MakeNativePlatform();

}  // namespace tarn::platform

namespace tarn::platform {
// The process arguments as UTF-8, program path first (on Windows, from the wide command line).
std::vector<std::string> ProcessArgs(int argc, char** argv);
}  // namespace tarn::platform
