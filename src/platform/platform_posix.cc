// POSIX stand-in for the Windows platform: real where cheap, an honest error elsewhere.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <netpacket/packet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "platform/handles_posix.h"
#include "platform/hardware_address.h"
#include "platform/platform.h"
#include "platform/sddl.h"
#include "platform/tool_run_internal.h"

extern char** environ;

namespace tarn::platform {
namespace {

// Takes the code as an argument because posix_spawnp returns its error instead of setting errno.
// Codes other than ENOENT, EACCES and EPERM leave `kind` null, so callers can't tell them apart by
// kind.
Error errnoError(const std::string& context, int err) {
  const ErrorKind* kind = nullptr;
  if (err == ENOENT) kind = &errc::kNotFound;
  if (err == EACCES || err == EPERM) kind = &errc::kPermissionDenied;
  return Error(std::strerror(err), kind).Wrap(context);
}

class PosixPlatform final : public Platform {
 public:
  PathFlavor Flavor() const override { return PathFlavor::kPosix; }

  std::optional<std::string> Getenv(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  // An empty HOME counts as unset. The fallback is the password entry of the effective user, so a
  // process that changed its effective uid gets that user's directory.
  std::string HomeDir() override {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
      return pw->pw_dir;
    }
    return "";
  }

  Result<std::string> HostName() override {
    char buf[256] = {};
    // One byte is held back from the zeroed buffer, so the name stays terminated even if
    // gethostname cuts it off without a terminator.
    if (gethostname(buf, sizeof buf - 1) != 0) return Fail(errnoError("gethostname", errno));
    if (buf[0] == '\0') return Fail(errc::kNotFound, "empty host name");
    return std::string(buf);
  }

  // Asks the resolver for the canonical form of the host name and keeps what follows the first
  // dot: "box.corp.example" gives "corp.example". A failed lookup or a name without a dot yields
  // "", not an error; only a failing HostName() is passed on.
  Result<std::string> DnsDomain() override {
    auto host = HostName();
    if (!host) return Fail(host.error());
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    std::string domain;
    if (getaddrinfo(host->c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
      if (res->ai_canonname != nullptr) {
        std::string_view canon = res->ai_canonname;
        if (auto dot = canon.find('.'); dot != std::string_view::npos) {
          domain = canon.substr(dot + 1);
        }
      }
      freeaddrinfo(res);
    }
    return domain;
  }

  bool IsElevated() override { return geteuid() == 0; }

  Status SetDacl(const std::string& path, std::string_view sddl) override {
    // An unknown descriptor fails here, before chmod, so the file keeps its old mode.
    auto mode = PosixModeForSddl(sddl);
    if (!mode) return Fail(mode.error().Wrap("setting permissions on " + path));
    if (::chmod(path.c_str(), *mode) != 0) return Fail(errnoError("chmod " + path, errno));
    return Ok();
  }

  // The child runs in its own process group so that ending a run also ends whatever it started.
  // One poll waits for output, the child's exit (a pidfd), cancellation (an eventfd the token's
  // callback writes) and the deadline.
  Result<ToolOutput> RunTool(const ToolRun& run) override {
    if (run.argv.empty()) return Fail(errc::kInvalidArgument, "running tool: empty command");
    const std::string& tool = run.argv[0];
    const auto deadline = internal::ToolDeadline(run.limit);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of programs that other threads start meanwhile. The
    // adddup2 below gives this child a copy on descriptor 1 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errnoError("pipe", errno));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Fail(errnoError("eventfd", errno));
    const int wakeFd = wake.Get();
    auto onCancel = [wakeFd] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    };
    // Declared after `wake`, so it is destroyed first and the callback is unregistered before its
    // descriptor is closed.
    CancelRegistration reg(run.cancel, onCancel);
    // Catches a token that fired before or during registration, while there is no child to clean
    // up yet.
    if (run.cancel.Cancelled()) return Fail(internal::ToolCancelled(tool));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a tool that tries to read gets end of file at once instead of
    // waiting on the agent's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child's pid, which is what makes kill(-pid)
    // below reach the child and its descendants in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    // The pointers borrow the strings in `run.argv`, which outlive the spawn; the list must end
    // with a null pointer.
    for (const std::string& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Fail(errnoError("running " + tool, rc));
    // The parent's copy has to go: while it is open, the pipe never reports its end and the loop
    // below could not finish.
    writeEnd.Reset();
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    ToolOutput out;
    bool eof = false, done = false;
    std::optional<Error> stopped;
    char buf[65536];
    // Both conditions are needed. Output may still sit in the pipe after the child exits, and a
    // child may close its output long before it exits.
    while (!(eof && done)) {
      // poll skips negative descriptors and sets their revents to 0, so a finished source is
      // switched off while the slots keep their positions: 0 cancel, 1 output, 2 exit.
      pollfd p[3] = {{wakeFd, POLLIN, 0}, {eof ? -1 : readEnd.Get(), POLLIN, 0},
                     {done || !exited ? -1 : exited.Get(), POLLIN, 0}};
      int timeout = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        // Rounded up so that 0.4 ms left waits 1 ms; rounding down would give 0 and report a
        // timeout early. A passed deadline is clamped to 0, since a negative value would make poll
        // wait forever. The time_point max value means no deadline and leaves -1.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
      }
      // Without a pidfd the exit is noticed by the pipe's end and a blocking wait below.
      if (eof && !exited) break;
      int n = ::poll(p, 3, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        stopped = errnoError("running " + tool, errno);
        break;
      }
      // Tested before output and exit, so a cancellation wins when several sources are ready in
      // the same round.
      if (p[0].revents != 0) {
        stopped = internal::ToolCancelled(tool);
        break;
      }
      if (n == 0) {
        stopped = internal::ToolTimedOut(tool, run.limit);
        break;
      }
      if (p[1].revents != 0) {
        ssize_t r = ::read(readEnd.Get(), buf, sizeof buf);
        if (r > 0) {
          out.out.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          eof = true;
        }
      }
      if (p[2].revents != 0) done = true;
    }
    // Ending the group before the reap: the child, even as a zombie, keeps its group id taken.
    if (stopped) ::kill(-pid, SIGKILL);
    int status = 0;
    // Reaps the child on the stopped path too, so no zombie is left; a signal that interrupts the
    // wait only repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output collected before the stop is dropped with `out`.
    if (stopped) return Fail(*stopped);
    if (WIFEXITED(status)) {
      out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // Follows the shell convention for a death by signal: SIGKILL, number 9, gives 137.
      out.exit_code = 128 + WTERMSIG(status);
    }
    return out;
  }

  Result<std::string> ReadRegistryString(std::string_view key, std::string_view name) override {
    return Fail(errc::kNotFound, noRegistry(key, name));
  }
  Result<uint32_t> ReadRegistryDword(std::string_view key, std::string_view name) override {
    return Fail(errc::kNotFound, noRegistry(key, name));
  }
  Result<uint64_t> ReadRegistryQword(std::string_view key, std::string_view name) override {
    return Fail(errc::kNotFound, noRegistry(key, name));
  }

  // getifaddrs returns one entry per address, so an interface can appear several times. Entries
  // are merged by name in the map, while `order` keeps the sequence of first appearance that the
  // sorted map would lose.
  Result<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Fail(errnoError("listing interfaces", errno));
    std::map<std::string, NetInterface> byName;
    std::vector<std::string> order;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      auto [it, fresh] = byName.try_emplace(a->ifa_name);
      NetInterface& ni = it->second;
      if (fresh) {
        order.push_back(a->ifa_name);
        ni.name = a->ifa_name;
      }
      ni.up = (a->ifa_flags & IFF_UP) != 0;
      ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      // Comes after the name and flags are stored, so an interface without an address is still
      // listed.
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
        ni.addresses.push_back(text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
        ni.addresses.push_back(text);
      }
#ifdef __linux__
      else if (a->ifa_addr->sa_family == AF_PACKET) {
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        // The reported length is capped at the size of the array, so the text conversion cannot
        // read past it.
        ni.mac = HardwareAddressText(ll->sll_addr,
                                     std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      }
#endif
    }
    freeifaddrs(list);
    std::vector<NetInterface> out;
    // Each name is in `order` once, so moving its map entry out is not repeated.
    for (const std::string& n : order) out.push_back(std::move(byName[n]));
    return out;
  }

  Result<std::string> KernelRelease() override {
    struct utsname u {};
    if (::uname(&u) != 0) return Fail("uname: " + std::string(std::strerror(errno)));
    return std::string(u.release);
  }

  std::string ExecutablePath() override {
    std::error_code ec;
    // The link is maintained by the Linux kernel; where it cannot be read the path is "".
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }

 private:
  static std::string noRegistry(std::string_view key, std::string_view name) {
    return "registry value " + std::string(key) + "\\" + std::string(name) +
           ": no registry on this platform";
  }
};

}  // namespace

std::unique_ptr<Platform> MakeNativePlatform() { return std::make_unique<PosixPlatform>(); }

}  // namespace tarn::platform

namespace tarn::platform {
std::vector<std::string> ProcessArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
}  // namespace tarn::platform
