// The control channel's server side, run by the agent for the length of its run. Start writes a
// fresh admin token, listens on the control socket and answers each connection on its own
// thread: one JSON request per line, one or more JSON responses per request (the last one marked
// done). "pause" and "disconnect" need the admin token; the four state-changing methods run one
// at a time across all connections under the request lock. Cancelling the token given to Start
// closes the listener, removes the socket file and ends idle connections; requests already
// running finish. The admin token never leaves the server except through its file.
//
// Thread-safe: dispatch may run on any number of threads at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"
#include "ipc/protocol.h"
#include "platform/local_socket.h"
#include "platform/platform.h"

namespace tarn::ipc {

using ProgressCallback = std::function<void(const RegisterProgress&)>;

// The operations the server calls, implemented by the agent. Calls may come from several
// connection threads at once; SetPaused, Register, Disconnect and ImportLegacy never overlap one
// another (the server holds its request lock around them), Status and About may overlap
// anything. An error's Message() is sent to the client as it stands.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual StatusResponse Status() = 0;
  virtual AboutResponse About() = 0;
  virtual ::tarn::Status SetPaused(bool paused) = 0;
  // Reports each step through `progress` (on the calling thread) while it runs.
  virtual Result<RegisterResult> Register(const std::string& org_id, const std::string& pin,
                                          const ProgressCallback& progress) = 0;
  virtual ::tarn::Status Disconnect() = 0;
  virtual ::tarn::Status ImportLegacy(const LegacyConfig& legacy) = 0;
};

class Server {
 public:
  // A connection beyond this many is closed at once, unanswered.
  static constexpr size_t kMaxConnections = 256;
  // A client that takes no byte of an answer for this long is dropped.
  static constexpr std::chrono::seconds kWriteTimeout{10};
  // A connection with no request for this long is closed.
  static constexpr std::chrono::seconds kIdleTimeout{60};
  // After a stop, connections still answering get this long before they are shut down.
  static constexpr std::chrono::seconds kStopGrace{2};

  // `os` and `h` must outlive the server.
  Server(platform::Platform& os, Handler& h) : os_(os), h_(h) {}
  // Stops as cancellation does, then waits for every connection thread: a request still running
  // delays the destructor until it ends.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Picks the socket by elevation (SocketPath() after PrepareSystemDir() when elevated, otherwise
  // LegacySocketPath() in a 0700 UserDir()), writes a new admin token, listens, applies the
  // socket's access list and starts accepting. Errors: "preparing <dir>: ...", "creating <dir>:
  // ...", the token's errors, "listening on <path>: ..." (kUnsupported where the OS has no
  // Unix-domain sockets), "setting socket permissions: ...". Call once.
  Status Start(const CancelToken& token);

  // Blocks until the accept thread and every connection thread have ended, that is until the
  // token given to Start was cancelled and running requests finished. Connections still busy
  // kStopGrace after the stop are shut down, so no client can hold the wait.
  void Wait();

  // The socket file in use; "" before Start.
  const std::string& SocketPath() const { return socket_path_; }

  // Internal, exposed for tests. Writes 32 random bytes as 64 lowercase hex digits to
  // AdminTokenPath() (mode 0600, then RestrictToAdmins) and keeps them as this run's token.
  // Errors: "generating admin token: ...", "writing admin token: ...", RestrictToAdmins' own.
  Status writeAdminToken();

  // Internal, exposed for tests. Runs one request and returns its final response; `progress`
  // receives each intermediate response of a registration as it happens.
  Response dispatch(const Request& req, const std::function<void(const Response&)>& progress);

 private:
  struct connSlot {
    std::shared_ptr<platform::LocalConn> conn;
    std::thread thread;
    bool busy = false;  // a request is running; stop leaves it to finish
    bool done = false;  // the thread is about to end and may be joined
  };

  void acceptLoop();
  void handleConn(connSlot& slot);
  void stop();
  void reapLocked();
  bool adminTokenMatches(const std::string& token) const;

  platform::Platform& os_;
  Handler& h_;
  std::string admin_token_;  // written by Start before any connection thread exists
  std::string socket_path_;
  std::mutex mu_;  // the request lock: held around the four state-changing handler calls

  std::mutex conns_mu_;  // guards everything below
  std::condition_variable conns_cv_;
  std::unique_ptr<platform::LocalListener> listener_;
  std::list<connSlot> conns_;
  size_t active_ = 0;
  bool stopped_ = false;
  std::thread accept_thread_;

  // Turns the cancellation into stop(); removed first when the server goes away.
  std::function<void()> on_cancel_;
  std::unique_ptr<CancelRegistration> cancel_reg_;
};

// Compares in time that depends only on the lengths: every byte is examined whatever differs.
// Empty tokens never match.
bool TokensEqual(std::string_view got, std::string_view want);

}  // namespace tarn::ipc
