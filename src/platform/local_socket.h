// Local stream sockets: Unix-domain (AF_UNIX) stream sockets named by a file path, natively on
// POSIX and through Winsock on Windows (Windows 10 1803 and later). A LocalListener accepts
// connections on a path; a LocalConn carries bytes both ways and reads them back as lines with a
// byte cap. Neither is copyable or movable (a connection is shared between its reader and a thread
// that may interrupt it), so both are handed out as std::unique_ptr. Only the operations marked
// thread-safe may run concurrently with others on the same object.
//
// Where the system has no Unix-domain sockets (Wine, older Windows), Listen and DialLocal fail
// with errc::kUnsupported, so callers (and tests) can tell that case apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::platform {

// The peer closed its side (or the connection was interrupted) before a line feed arrived and
// no bytes of a partial line were pending.
inline constexpr ErrorKind kEndOfStream{"end of stream"};
// More than the caller's cap arrived without a line feed. The connection's line framing is lost.
inline constexpr ErrorKind kLineTooLong{"line too long"};

// A connected stream. The owning thread reads and writes; Interrupt may come from any thread.
class LocalConn {
 public:
  using Native = std::intptr_t;  // an fd on POSIX, a SOCKET on Windows; -1 when closed
  explicit LocalConn(Native handle) : handle_(handle) {}  // adopts `handle`
  ~LocalConn() { Close(); }
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;

  // The next line without its line feed. Fails with kLineTooLong when more than `max_bytes`
  // bytes arrive without a line feed, with kEndOfStream when the stream ends (or Interrupt was
  // called) with no pending bytes; bytes pending at the end of the stream are returned as a last
  // line. Other failures carry the OS's text.
  Result<std::string> ReadLine(size_t max_bytes);

  // Writes all of `data`. A peer that has gone away gives an error, never a signal.
  Status WriteAll(std::string_view data);

  // Thread-safe. Wakes a ReadLine blocked in another thread and makes every later ReadLine end
  // with kEndOfStream; writing stays possible where the OS allows it.
  void Interrupt();

  // Thread-safe. Interrupts and also ends the sending side: a write blocked on a peer that does
  // not read fails at once, and so does every later one.
  void Shutdown();
  // Limits each read and each write that makes no progress: after `read` (or `write`) without a
  // byte moving, ReadLine (or WriteAll) fails with errc::kTimedOut. Zero means no limit.
  Status SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
  // Closes the connection; later calls fail. Thread-safe with Interrupt.
  void Close();

 private:
  // The OS calls under the shared logic of local_socket.cc. kTimedOut when a limit ran out.
  Result<size_t> readSome(char* buf, size_t n);
  Result<size_t> writeSome(std::string_view data);
  // Ends the receiving side, or both; wakes a blocked read.
  void shutdownLocked(bool both);
  Status setTimeoutLocked(bool write, std::chrono::milliseconds limit);
  void closeLocked();

  std::mutex mu_;  // guards handle_ against Close racing Interrupt
  Native handle_ = -1;
  std::atomic<bool> interrupted_{false};
  std::string buf_;  // received bytes not yet returned as a line
};

// A listening socket bound to a path.
class LocalListener {
 public:
  using Native = std::intptr_t;
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Removes any file at `path` (a stale socket of an earlier run; failure ignored), then binds
  // and listens there. kUnsupported when the OS has no Unix-domain sockets; kInvalidArgument
  // when the path does not fit a socket address (107 bytes).
  static Result<std::unique_ptr<LocalListener>> Listen(const std::string& path);

  // Waits for the next connection. kCancelled once Close has been called (also when it is called
  // while Accept waits). Other failures (a client that gave up, too many open files) leave the
  // listener usable. One thread at a time may call Accept.
  Result<std::unique_ptr<LocalConn>> Accept();

  // Thread-safe. Stops listening: wakes a waiting Accept and closes the socket. Does not remove
  // the socket file.
  void Close();

 private:
  LocalListener() = default;
  // The OS calls under the shared logic of local_socket.cc. acceptOne waits for a connection or
  // the wake-up (kCancelled); only the accepting thread uses the handles meanwhile.
  Result<std::unique_ptr<LocalConn>> acceptOne();
  void wakeLocked();
  void closeHandlesLocked();

  std::mutex mu_;
  Native handle_ = -1;
  Native wake_read_ = -1;  // POSIX: a pipe that Close writes to wake Accept's poll
  Native wake_write_ = -1;
  bool closed_ = false;
  bool accepting_ = false;
};

// Connects to the socket at `path`, giving up after `timeout`. kUnsupported as for Listen;
// kNotFound when there is no socket file; kUnavailable when nobody listens or the time ran out.
Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& path,
                                             std::chrono::milliseconds timeout);

}  // namespace tarn::platform
