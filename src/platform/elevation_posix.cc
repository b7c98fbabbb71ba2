// POSIX stand-in: no elevation prompt. An elevated process (effective uid 0) runs the program
// directly; any other is told that elevation is not available.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/elevation.h"

extern char** environ;

namespace tarn::platform {
namespace {

// Holds no state: each call starts its own child and waits for that pid alone.
class PosixElevator final : public Elevator {
 public:
  Result<std::optional<uint32_t>> RunElevated(const ElevatedCommand& command) override {
    if (::geteuid() != 0) {
      return Fail(errc::kUnsupported,
                  "no elevation prompt on this platform: run it as root (for example with sudo)");
    }
    std::vector<char*> argv;
    // posix_spawn wants non-const pointers. They borrow the strings in `command`, which must stay
    // unchanged until the spawn returns.
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and it takes the path as
    // given, without a PATH search.
    int rc = ::posix_spawn(&pid, command.program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
      const ErrorKind* kind = rc == ENOENT ? &errc::kNotFound : nullptr;
      return Fail(Error(std::strerror(rc), kind).Wrap("starting " + command.program));
    }
    int status = 0;
    // A signal handler can interrupt the wait, so EINTR tries again. Any other failure leaves the
    // exit code unknown.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::optional<uint32_t>();
    }
    if (WIFEXITED(status)) return std::optional<uint32_t>(WEXITSTATUS(status));
    // Follows the shell convention: a child killed by SIGKILL (9) reports 137.
    if (WIFSIGNALED(status)) return std::optional<uint32_t>(128 + WTERMSIG(status));
    return std::optional<uint32_t>();
  }
};

}  // namespace

std::unique_ptr<Elevator> MakeNativeElevator() { return std::make_unique<PosixElevator>(); }

}  // namespace tarn::platform
