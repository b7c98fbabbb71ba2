// POSIX: a self-pipe. The signal handler only writes one byte (async-signal-safe); a listener
// thread reads it and requests the stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/signals.h"

namespace tarn::platform {
namespace {

// Write end of the active listener's pipe, or -1. It also serves as the "already listening" mark
// that ListenForStop checks.
std::atomic<int> gWriteFd{-1};

void onSignal(int) {
  // The handler may interrupt code that is about to read errno, so a failing write must not change
  // it.
  int saved = errno;
  int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = 's';
    (void)::write(fd, &b, 1);
  }
  errno = saved;
}

class PosixStopSignals final : public StopSignals {
 public:
  PosixStopSignals(CancelSource source, int rd, int wr) : rd_(rd), wr_(wr) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Set before the handlers are installed; a signal arriving in between would otherwise be
    // dropped.
    gWriteFd.store(wr_);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    thread_ = std::thread([this, source]() mutable {
      for (;;) {
        char b = 0;
        ssize_t n = ::read(rd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        // Only 'q' from the destructor, end of file or a read error ends the thread. After an 's'
        // it keeps reading, so repeated signals simply cancel again.
        if (n <= 0 || b == 'q') return;
        source.Cancel();
      }
    });
  }

  ~PosixStopSignals() override {
    // The order matters: the old handlers come back first, then 'q' wakes the thread, and the
    // descriptors are closed only after the join because the thread reads from rd_.
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    gWriteFd.store(-1);
    char b = 'q';
    while (::write(wr_, &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(rd_);
    ::close(wr_);
  }

 private:
  int rd_, wr_;
  struct sigaction oldInt_ {
  }, oldTerm_{};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<StopSignals>> ListenForStop(CancelSource source) {
  if (gWriteFd.load() >= 0)
    return Fail(errc::kUnavailable, "listening for signals: already listening");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(errc::kUnavailable, std::string("listening for signals: ") + std::strerror(errno));
  }
  return std::unique_ptr<StopSignals>(new PosixStopSignals(std::move(source), fds[0], fds[1]));
}

}  // namespace tarn::platform
