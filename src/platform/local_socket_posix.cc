/*
 * Supplies the POSIX calls beneath LocalConn and LocalListener, and DialLocal. Listen pairs a
 * non-blocking socket with a wake pipe, and acceptOne polls both, so the byte written by
 * wakeLocked ends a wait. Accepted and dialled sockets block, with their time limits set as socket
 * options, so EAGAIN from them means that a limit ran out. The methods ending in Locked expect the
 * caller to hold mu_.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/local_socket.h"
#include "platform/local_socket_internal.h"

namespace tarn::platform {
namespace {

// A code without a case leaves `kind` null, so the error then carries only its text. EAGAIN gets
// its own wording because here it comes from a connect that ran out of time, and strerror would
// describe it as a temporary lack of a resource.
Error socketError(const std::string& context, int err) {
  const ErrorKind* kind = nullptr;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = &errc::kNotFound;
      break;
    case EACCES:
    case EPERM:
      kind = &errc::kPermissionDenied;
      break;
    case ECONNREFUSED:
    case EAGAIN:
    case ETIMEDOUT:
      kind = &errc::kUnavailable;
      break;
    case EAFNOSUPPORT:
      kind = &errc::kUnsupported;
      break;
    default:
      break;
  }
  std::string text = err == EAGAIN ? "timed out" : std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error(context + ": " + text, kind);
}

// The structure starts zeroed and CheckSocketPath requires a path shorter than sun_path, so the
// copied bytes are always followed by a NUL.
Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (auto st = CheckSocketPath(path, sizeof addr.sun_path); !st) return Fail(st.error());
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Resets the caller's variable to -1, which makes a second call harmless.
void closeFd(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

}  // namespace

// Returns 0 for the end of the stream, which ReadLine turns into a last line or kEndOfStream. A
// signal only restarts the call.
Result<size_t> LocalConn::readSome(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(static_cast<int>(handle_), buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return size_t{0};  // the peer went away: same as a close
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Fail(errc::kTimedOut, "reading from socket: timed out");
    }
    return Fail(socketError("reading from socket", errno));
  }
}

// May send just part of `data`; WriteAll calls again with the rest.
Result<size_t> LocalConn::writeSome(std::string_view data) {
  for (;;) {
    // MSG_NOSIGNAL: a client that hung up must not kill the process with SIGPIPE.
    ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Fail(errc::kTimedOut, "writing to socket: timed out");
    }
    return Fail(socketError("writing to socket", errno));
  }
}

// Shutting down the receive side wakes a blocked recv with end of stream.
void LocalConn::shutdownLocked(bool both) {
  ::shutdown(static_cast<int>(handle_), both ? SHUT_RDWR : SHUT_RD);
}

Status LocalConn::setTimeoutLocked(bool write, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // 1500 ms becomes 1 s and 500000 us. A limit of 0 gives a zero timeval, which removes the limit.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, write ? SO_SNDTIMEO : SO_RCVTIMEO, &tv,
                   sizeof tv) != 0) {
    return Fail(socketError("setting socket time limits", errno));
  }
  return Ok();
}

void LocalConn::closeLocked() { closeFd(handle_); }

// Also runs for a listener that Listen abandons halfway, where descriptors not yet opened are
// still -1 and are skipped.
void LocalListener::closeHandlesLocked() {
  closeFd(handle_);
  closeFd(wake_read_);
  closeFd(wake_write_);
}

Result<std::unique_ptr<LocalListener>> LocalListener::Listen(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr) return Fail(addr.error());
  std::unique_ptr<LocalListener> l(new LocalListener());
  // Non-blocking, because a client may vanish between poll and accept4; a blocking accept4 would
  // then wait where the wake pipe cannot reach it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(socketError("creating socket", errno));
  l->handle_ = fd;
  int pipe_fds[2];
  // The write end must not block either, since wakeLocked writes to it while Close holds mu_.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(socketError("pipe", errno));
  l->wake_read_ = pipe_fds[0];
  l->wake_write_ = pipe_fds[1];
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(socketError("bind " + path, errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) return Fail(socketError("listen " + path, errno));
  return l;
}

// Returns one connection, or kCancelled after a wake-up. The handles are copied once, which holds
// because Close leaves them open while accepting_ is set.
Result<std::unique_ptr<LocalConn>> LocalListener::acceptOne() {
  const int fd = static_cast<int>(handle_), wake = static_cast<int>(wake_read_);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) return Fail(socketError("waiting for connections", errno));
    if (rc <= 0) continue;
    // Looked at before the listening socket, so closing wins over a client that is waiting. The
    // byte is never read, so the pipe stays readable.
    if (fds[1].revents != 0) return Fail(errc::kCancelled, "listener closed");
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return std::make_unique<LocalConn>(conn);
    // The client is already gone or a signal came in: go back to waiting instead of failing.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Fail(socketError("accepting connection", errno));
  }
}

void LocalListener::wakeLocked() {
  char byte = 1;
  ssize_t n = ::write(static_cast<int>(wake_write_), &byte, 1);
  (void)n;  // a full pipe already wakes the poll
}

Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& path,
                                             std::chrono::milliseconds timeout) {
  auto addr = socketAddress(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(socketError("creating socket", errno));
  // Owns the descriptor from here on, so every failure below closes it.
  auto conn = std::make_unique<LocalConn>(fd);
  // A blocking connect to a Unix-domain socket waits for room in the listener's backlog for at
  // most the send timeout, so that timeout is the time limit of the connect.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Fail(socketError("setting connect time limit", errno));
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EISCONN) rc = 0;  // a retried connect that had already succeeded
  if (rc != 0) return Fail(socketError("connecting to " + path, errno));
  // The send limit served only the connect; left in place, it would also apply to later writes.
  timeval none{};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) {
    return Fail(socketError("clearing connect time limit", errno));
  }
  return conn;
}

}  // namespace tarn::platform
