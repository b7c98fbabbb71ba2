/*
 * Sends one request to the agent over a local socket and reads response lines until one is marked
 * done. Call is CallWithin without a limit, and CallWithin opens its connection through Dial. With
 * a limit, a watchdog thread interrupts the connection from outside, sharing two flags with the
 * calling thread under a mutex.
 */
#include "ipc/client.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/paths.h"
#include "platform/files.h"

namespace tarn::ipc {
namespace {

std::string trimSpace(std::string s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

Result<std::unique_ptr<platform::LocalConn>> Dial(platform::Platform& os) {
  // The error of each attempt is dropped. Two attempts of 2000 ms can take about 4 s, which
  // CallWithin's limit does not include.
  for (const std::string& path : {config::SocketPath(os), config::LegacySocketPath(os)}) {
    auto conn = platform::DialLocal(path, kDialTimeout);
    if (conn) return conn;
  }
  return Fail(kServiceNotRunning, "the Tarn service is not running");
}

Result<Response> Call(platform::Platform& os, std::string_view method, std::string_view params,
                      const ProgressCallback& progress) {
  return CallWithin(os, method, params, progress, std::chrono::milliseconds::zero());
}

Result<Response> CallWithin(platform::Platform& os, std::string_view method,
                            std::string_view params, const ProgressCallback& progress,
                            std::chrono::milliseconds limit) {
  // Declared before the watchdog and `stop`, so it is destroyed after the thread has been joined
  // and the raw pointer held there stays valid.
  auto conn = Dial(os);
  if (!conn) return Fail(conn.error());

  // A watchdog interrupts the connection when the limit passes before the final response.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool expired = false;
  std::thread watchdog;
  if (limit > std::chrono::milliseconds::zero()) {
    watchdog = std::thread([&, c = conn->get()] {
      std::unique_lock lock(mu);
      // False only if the limit passed with `finished` still unset. `expired` is set before the
      // interrupt, so the reader it wakes finds it true.
      if (!cv.wait_for(lock, limit, [&] { return finished; })) {
        expired = true;
        c->Interrupt();
      }
    });
  }
  struct Stop {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& finished;
    std::thread& t;
    ~Stop() {
      {
        // Released before the join; holding it would deadlock with a watchdog that needs the mutex
        // to wake.
        std::lock_guard lock(mu);
        finished = true;
      }
      cv.notify_all();
      // Runs on every way out, because destroying a joinable std::thread ends the process.
      if (t.joinable()) t.join();
    }
  } stop{mu, cv, finished, watchdog};
  auto timedOut = [&]() -> bool {
    std::lock_guard lock(mu);
    return expired;
  };

  Request req;
  req.Method = std::string(method);
  req.Params = std::string(params);
  // An unreadable token is no error here: the request goes out without one and the server decides.
  if (auto token = platform::ReadFile(config::AdminTokenPath(os))) {
    req.AdminToken = trimSpace(std::move(*token));
  }
  std::string line = Encode(req);
  line += '\n';
  if (auto st = (*conn)->WriteAll(line); !st) return Fail(st.error().Wrap("sending request"));

  for (;;) {
    auto text = (*conn)->ReadLine(kMaxLineBytes);
    // Checked only after a failed read, so a line that did arrive is still used.
    if (!text && timedOut()) {
      const auto ms = limit.count();
      // 5000 gives "5 s", 1500 gives "1500 ms".
      return Fail(errc::kTimedOut, "no answer from the Tarn service within " +
                                       (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                       : std::to_string(ms) + " ms"));
    }
    if (!text) {
      if (text.error().Is(platform::kEndOfStream)) {
        return Fail("connection closed without a response");
      }
      return Fail(text.error());
    }
    auto resp = DecodeResponse(*text);
    if (!resp) return Fail(resp.error().Wrap("invalid response"));
    if (resp->Progress && progress) progress(*resp->Progress);
    if (!resp->Done) continue;
    if (!resp->OK && !resp->Error.empty()) {
      // The refusal is recognised by its message text, which must equal the shared constant
      // exactly.
      if (resp->Error == kAdminRequiredMessage) return Fail(kAdminRequired, resp->Error);
      return Fail(resp->Error);
    }
    return resp;
  }
}

}  // namespace tarn::ipc
