// Line framing shared by both implementations of LocalConn; only readSome touches the OS.
#include "platform/local_socket.h"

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

}  // namespace tarn::platform
