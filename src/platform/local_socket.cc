// What both implementations of the local sockets share: line framing, whole writes, the
// interrupt and close bookkeeping and the listener's accept/close handshake. The OS calls are in
// local_socket_posix.cc and local_socket_win32.cc.
#include "platform/local_socket.h"

#include "platform/local_socket_internal.h"

namespace tarn::platform {

Result<std::string> LocalConn::ReadLine(size_t max_bytes) {
  size_t scanned = 0;  // bytes of buf_ already known to hold no line feed
  for (;;) {
    if (interrupted_.load()) return Fail(kEndOfStream, "connection interrupted");
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl > max_bytes) break;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    scanned = buf_.size();
    if (buf_.size() > max_bytes) break;
    char chunk[65536];
    auto n = readSome(chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (buf_.empty()) return Fail(kEndOfStream, "connection closed");
      return std::exchange(buf_, std::string());
    }
    buf_.append(chunk, *n);
  }
  buf_.clear();
  return Fail(kLineTooLong, "line longer than " + std::to_string(max_bytes) + " bytes");
}

Status LocalConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    auto n = writeSome(data);
    if (!n) return Fail(n.error());
    data.remove_prefix(*n);
  }
  return Ok();
}

void LocalConn::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_.store(true);
  if (handle_ != -1) shutdownLocked(false);
}

void LocalConn::Shutdown() {
  std::lock_guard lock(mu_);
  interrupted_.store(true);
  if (handle_ != -1) shutdownLocked(true);
}

Status LocalConn::SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  std::lock_guard lock(mu_);
  if (auto st = setTimeoutLocked(false, read); !st) return st;
  return setTimeoutLocked(true, write);
}

void LocalConn::Close() {
  std::lock_guard lock(mu_);
  if (handle_ != -1) closeLocked();
  handle_ = -1;
}

LocalListener::~LocalListener() {
  std::lock_guard lock(mu_);
  closeHandlesLocked();
}

Result<std::unique_ptr<LocalConn>> LocalListener::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(errc::kCancelled, "listener closed");
    accepting_ = true;
  }
  // Only this thread closes the handles while accepting_ is set, so acceptOne may use them.
  auto conn = acceptOne();
  std::lock_guard lock(mu_);
  accepting_ = false;
  if (closed_) {
    closeHandlesLocked();
    return Fail(errc::kCancelled, "listener closed");  // a connection taken meanwhile closes too
  }
  return conn;
}

void LocalListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!accepting_) {
    closeHandlesLocked();
    return;
  }
  wakeLocked();
}

Status CheckSocketPath(const std::string& path, size_t capacity) {
  if (path.empty() || path.size() >= capacity || path.find('\0') != std::string::npos) {
    return Fail(errc::kInvalidArgument, "socket path " + path + " is empty or too long");
  }
  return Ok();
}

}  // namespace tarn::platform
