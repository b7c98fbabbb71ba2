// Winsock AF_UNIX stream sockets. Accept waits on two events (the listener's FD_ACCEPT and a
// wake event that Close sets), so closing never races a blocking accept on a freed handle.
#include <winsock2.h>
#include <windows.h>
#include <afunix.h>

#include <cstring>
#include <utility>

#include "platform/local_socket.h"
#include "platform/local_socket_internal.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

// The local static makes this run once, even when several threads arrive together. Listen and
// DialLocal both call it before their first socket call.
void ensureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// Takes both Winsock and plain Win32 codes, since a missing socket file may be reported as
// ERROR_FILE_NOT_FOUND. A code without a case leaves `kind` null.
Error socketError(const std::string& context, int code) {
  const ErrorKind* kind = nullptr;
  switch (code) {
    case WSAEAFNOSUPPORT:  // Wine and Windows before 10 1803 have no AF_UNIX
    case WSAEPROTONOSUPPORT:
    case WSAESOCKTNOSUPPORT:
      kind = &errc::kUnsupported;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      kind = &errc::kNotFound;
      break;
    case WSAEACCES:
      kind = &errc::kPermissionDenied;
      break;
    case WSAECONNREFUSED:
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      kind = &errc::kUnavailable;
      break;
    default:
      break;
  }
  Error full = Win32Error(context, static_cast<DWORD>(code));
  // Prefers the text of the cause, if there is one, because `context` is added by the Wrap below.
  std::string text = full.Cause() != nullptr ? full.Cause()->Text() : full.Text();
  if (code == WSAEAFNOSUPPORT) text = "unix-domain sockets are not supported on this system";
  return Error(std::move(text), kind).Wrap(context);
}

// The structure starts zeroed and the check requires a path shorter than sun_path, so a NUL always
// follows the copied bytes.
Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (auto st = CheckSocketPath(path, sizeof addr.sun_path); !st) return Fail(st.error());
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// INVALID_SOCKET has all bits set, so it corresponds to the -1 that marks a closed handle.
SOCKET asSocket(std::intptr_t h) { return static_cast<SOCKET>(h); }
HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

void closeSocket(std::intptr_t& h) {
  if (h != -1) closesocket(asSocket(h));
  h = -1;
}

// Zero is skipped as well, because a null HANDLE is no event.
void closeEvent(std::intptr_t& h) {
  if (h != -1 && h != 0) CloseHandle(asHandle(h));
  h = -1;
}

// Back to an ordinary blocking socket: accepted sockets inherit the listener's event selection.
bool makeBlocking(SOCKET s) {
  // The order matters: while an event selection is active the socket is forced to be non-blocking,
  // and FIONBIO with 0 fails.
  if (WSAEventSelect(s, nullptr, 0) != 0) return false;
  u_long off = 0;
  return ioctlsocket(s, FIONBIO, &off) == 0;
}

}  // namespace

Result<size_t> LocalConn::readSome(char* buf, size_t n) {
  // recv takes an int length, so a larger request is cut to 1 GiB; the caller copes with short
  // reads anyway.
  int want = static_cast<int>(n > (1u << 30) ? (1u << 30) : n);
  int got = recv(asSocket(handle_), buf, want, 0);
  if (got >= 0) return static_cast<size_t>(got);
  int code = WSAGetLastError();
  // A read cancelled by shutdownLocked fails with an error of its own. Interrupt and Shutdown set
  // interrupted_ beforehand, so it is reported as the end of the stream, as is a peer that went
  // away.
  if (interrupted_.load() || code == WSAECONNRESET || code == WSAECONNABORTED) return size_t{0};
  if (code == WSAETIMEDOUT) return Fail(errc::kTimedOut, "reading from socket: timed out");
  return Fail(socketError("reading from socket", code));
}

Result<size_t> LocalConn::writeSome(std::string_view data) {
  // For data of 1 GiB and 5 bytes this sends at most 1 GiB, and WriteAll comes back for the rest.
  int chunk = static_cast<int>(data.size() > (1u << 30) ? (1u << 30) : data.size());
  int n = send(asSocket(handle_), data.data(), chunk, 0);
  if (n != SOCKET_ERROR) return static_cast<size_t>(n);
  const int code = WSAGetLastError();
  if (code == WSAETIMEDOUT) return Fail(errc::kTimedOut, "writing to socket: timed out");
  return Fail(socketError("writing to socket", code));
}

void LocalConn::shutdownLocked(bool both) {
  shutdown(asSocket(handle_), both ? SD_BOTH : SD_RECEIVE);
  // A blocking recv is overlapped I/O underneath; cancelling it wakes the reader.
  CancelIoEx(asHandle(handle_), nullptr);
}

Status LocalConn::setTimeoutLocked(bool write, std::chrono::milliseconds limit) {
  // Winsock takes these limits as a DWORD of milliseconds, not as a timeval; 0 means no limit.
  DWORD ms = static_cast<DWORD>(limit.count());
  if (setsockopt(asSocket(handle_), SOL_SOCKET, write ? SO_SNDTIMEO : SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return Fail(socketError("setting socket time limits", WSAGetLastError()));
  }
  return Ok();
}

void LocalConn::closeLocked() { closeSocket(handle_); }

// The caller holds mu_. Handles that Listen never got to create are still -1 and are skipped.
void LocalListener::closeHandlesLocked() {
  closeSocket(handle_);
  closeEvent(wake_read_);
  closeEvent(wake_write_);
}

// wake_read_ holds the listener's FD_ACCEPT event, wake_write_ the event Close sets.
Result<std::unique_ptr<LocalListener>> LocalListener::Listen(const std::string& path) {
  ensureWinsock();
  auto addr = socketAddress(path);
  if (!addr) return Fail(addr.error());
  // Owns each handle as soon as it is stored, so an early return below closes whatever exists by
  // then.
  std::unique_ptr<LocalListener> l(new LocalListener());
  SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return Fail(socketError("creating socket", WSAGetLastError()));
  l->handle_ = static_cast<std::intptr_t>(s);
  // A manual-reset event, which is why acceptOne has to reset it.
  HANDLE accept_event = WSACreateEvent();
  if (accept_event == WSA_INVALID_EVENT) {
    return Fail(socketError("creating event", WSAGetLastError()));
  }
  l->wake_read_ = reinterpret_cast<std::intptr_t>(accept_event);
  // Manual-reset and never reset, so once Close has set it every later wait sees it.
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) return Fail(Win32Error("creating event", GetLastError()));
  l->wake_write_ = reinterpret_cast<std::intptr_t>(wake);
  // bind fails if the file already exists, so a leftover has to go first.
  DeleteFileW(Widen(path).c_str());
  if (bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(socketError("bind " + path, WSAGetLastError()));
  }
  if (listen(s, SOMAXCONN) != 0) return Fail(socketError("listen " + path, WSAGetLastError()));
  // Also switches the listening socket to non-blocking, which acceptOne needs: accept then returns
  // WSAEWOULDBLOCK instead of waiting where the wake event cannot reach it.
  if (WSAEventSelect(s, accept_event, FD_ACCEPT) != 0) {
    return Fail(socketError("listen " + path, WSAGetLastError()));
  }
  return l;
}

// Tries accept first and waits only when nothing is queued. A connection taken just as Close is
// called is dropped by Accept, which checks closed_ afterwards.
Result<std::unique_ptr<LocalConn>> LocalListener::acceptOne() {
  const SOCKET s = asSocket(handle_);
  HANDLE events[2] = {asHandle(wake_read_), asHandle(wake_write_)};
  for (;;) {
    SOCKET conn = accept(s, nullptr, nullptr);
    if (conn != INVALID_SOCKET) {
      if (!makeBlocking(conn)) {
        // Saved first, because closesocket may overwrite the last error.
        int code = WSAGetLastError();
        closesocket(conn);
        return Fail(socketError("accepting connection", code));
      }
      return std::make_unique<LocalConn>(static_cast<std::intptr_t>(conn));
    }
    int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return Fail(socketError("accepting connection", code));
    DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) {
      // Reset before the next accept, so a client arriving after this point sets the event again
      // and is not missed. An event left over from a connection already taken costs only one extra
      // round.
      WSAResetEvent(events[0]);
      continue;
    }
    if (w == WAIT_OBJECT_0 + 1) return Fail(errc::kCancelled, "listener closed");
    return Fail(Win32Error("waiting for connections", GetLastError()));
  }
}

void LocalListener::wakeLocked() { SetEvent(asHandle(wake_write_)); }

Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& path,
                                             std::chrono::milliseconds timeout) {
  ensureWinsock();
  auto addr = socketAddress(path);
  if (!addr) return Fail(addr.error());
  SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return Fail(socketError("creating socket", WSAGetLastError()));
  // Owns the socket from here on, so every failure below closes it.
  auto conn = std::make_unique<LocalConn>(static_cast<std::intptr_t>(s));
  // Connect without blocking and wait at most `timeout` for it to complete.
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    return Fail(socketError("connecting to " + path, WSAGetLastError()));
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int code = WSAGetLastError();
    // WSAEWOULDBLOCK means that the connect is under way; any other code is final.
    if (code != WSAEWOULDBLOCK) return Fail(socketError("connecting to " + path, code));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    // Winsock reports a completed connect through the write set and a failed one through the
    // exception set, so both are watched.
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    // 2500 ms becomes 2 s and 500000 us.
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    int rc = select(0, nullptr, &writable, &failed, &tv);
    // select reports a time-out with 0 and no error code, so one is supplied; socketError maps it
    // to kUnavailable.
    if (rc == 0) return Fail(socketError("connecting to " + path, WSAETIMEDOUT));
    if (rc == SOCKET_ERROR) return Fail(socketError("connecting to " + path, WSAGetLastError()));
    if (FD_ISSET(s, &failed)) {
      int err = 0;
      int len = sizeof err;
      // select tells only that the connect failed; the reason is kept in SO_ERROR. If that is 0,
      // the failure is reported as a refused connection.
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      return Fail(socketError("connecting to " + path, err != 0 ? err : WSAECONNREFUSED));
    }
  }
  // LocalConn relies on blocking calls: on a non-blocking socket, readSome would fail with
  // WSAEWOULDBLOCK whenever no data is waiting.
  u_long off = 0;
  if (ioctlsocket(s, FIONBIO, &off) != 0) {
    return Fail(socketError("connecting to " + path, WSAGetLastError()));
  }
  return conn;
}

}  // namespace tarn::platform
