#include "ipc/server.h"

#include <array>
#include <cassert>
#include <chrono>
#include <cstdint>

#include "base/cancel.h"
#include "base/thread.h"
#include "config/acl.h"
#include "config/paths.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace tarn::ipc {
namespace {

Response failure(std::string message) {
  Response r;
  r.Error = std::move(message);
  r.Done = true;
  return r;
}

Response success(std::string data = {}) {
  Response r;
  r.OK = true;
  r.Data = std::move(data);
  r.Done = true;
  return r;
}

Response fromStatus(const Status& st) {
  return st ? success() : failure(st.error().Message());
}

// A client that went away or does not read is not the server's failure: the connection is shut
// down, so later writes (a registration's further progress) fail at once and the connection ends.
bool writeLine(platform::LocalConn& conn, const Response& r) {
  std::string line = Encode(r);
  line += '\n';
  if (conn.WriteAll(line)) return true;
  conn.Shutdown();
  return false;
}

}  // namespace

bool TokensEqual(std::string_view got, std::string_view want) {
  if (got.empty() || got.size() != want.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff = diff | static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

Server::~Server() {
  cancel_reg_.reset();
  stop();
  Wait();
}

Status Server::writeAdminToken() {
  std::array<uint8_t, 32> bytes{};
  if (auto st = platform::SecureRandom(bytes); !st) {
    return Fail(st.error().Wrap("generating admin token"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  admin_token_ = std::move(token);

  const std::string path = config::AdminTokenPath(os_);
  (void)platform::MakeDirs(config::Dir(os_), 0755);
  (void)platform::RemoveFile(path);
  if (auto st = platform::WriteFile(path, admin_token_, 0600); !st) {
    return Fail(st.error().Wrap("writing admin token"));
  }
  return config::RestrictToAdmins(os_, path);
}

Status Server::Start(const CancelToken& token) {
  assert(!accept_thread_.joinable() && "Server::Start called twice");
  const bool elevated = os_.IsElevated();
  std::string path = config::LegacySocketPath(os_);
  if (elevated) {
    if (auto st = config::PrepareSystemDir(os_); !st) {
      return Fail(st.error().Wrap("preparing " + config::SystemDir(os_)));
    }
    path = config::SocketPath(os_);
  } else {
    const std::string dir = config::UserDir(os_);
    if (auto st = platform::MakeDirs(dir, 0700); !st) {
      return Fail(st.error().Wrap("creating " + dir));
    }
  }
  if (auto st = writeAdminToken(); !st) return st;

  // Listen removes a stale socket file of an earlier run first.
  auto listener = platform::LocalListener::Listen(path);
  if (!listener) return Fail(listener.error().Wrap("listening on " + path));
  Status acl = elevated ? config::AllowLocalUsers(os_, path) : config::RestrictToAdmins(os_, path);
  if (!acl) {
    (*listener)->Close();
    (void)platform::RemoveFile(path);  // no socket left behind with the wrong access list
    return Fail(acl.error().Wrap("setting socket permissions"));
  }
  {
    std::lock_guard lock(conns_mu_);
    socket_path_ = path;
    listener_ = std::move(*listener);
  }
  // An already cancelled token stops the server before Start returns. stop() only closes and
  // interrupts sockets, so it is short enough to run on the cancelling thread.
  on_cancel_ = [this] { stop(); };
  cancel_reg_ = std::make_unique<CancelRegistration>(token, on_cancel_);
  auto accepting = StartThread([this] { acceptLoop(); });
  if (!accepting) {
    cancel_reg_.reset();
    stop();
    return Fail(accepting.error().Wrap("listening on " + path));
  }
  accept_thread_ = std::move(*accepting);
  return Ok();
}

void Server::stop() {
  std::lock_guard lock(conns_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (listener_) {
    listener_->Close();
    (void)platform::RemoveFile(socket_path_);
  }
  // Idle connections end now; busy ones finish their request and then see stopped_.
  for (connSlot& slot : conns_) {
    if (!slot.busy && !slot.done) slot.conn->Interrupt();
  }
  conns_cv_.notify_all();
}

void Server::Wait() {
  if (accept_thread_.joinable()) accept_thread_.join();
  // The accept thread has ended, so nobody adds slots any more.
  std::list<connSlot> slots;
  {
    std::unique_lock lock(conns_mu_);
    conns_cv_.wait_for(lock, kStopGrace, [&] { return active_ == 0; });
    for (connSlot& slot : conns_) {
      if (!slot.done) slot.conn->Shutdown();
    }
    slots.splice(slots.end(), conns_);
  }
  for (connSlot& slot : slots) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

void Server::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) {
      it->thread.join();  // done is set as the thread's last step, so this returns at once
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::acceptLoop() {
  platform::LocalListener* listener;
  {
    std::lock_guard lock(conns_mu_);
    listener = listener_.get();
  }
  for (;;) {
    {
      std::lock_guard lock(conns_mu_);
      if (stopped_) break;
    }
    auto conn = listener->Accept();
    if (!conn) {
      if (conn.error().Is(errc::kCancelled)) break;
      // A client that gave up or a shortage of descriptors: pause briefly and go on.
      std::unique_lock lock(conns_mu_);
      conns_cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopped_; });
      continue;
    }
    std::lock_guard lock(conns_mu_);
    reapLocked();
    if (stopped_) break;  // the accepted connection closes unanswered
    // At the cap a new client is told at once (its connection ends) rather than left waiting.
    if (active_ >= kMaxConnections) continue;
    if (!(*conn)->SetTimeouts(kIdleTimeout, kWriteTimeout)) continue;
    connSlot& slot = conns_.emplace_back();
    slot.conn = std::move(*conn);
    auto thread = StartThread([this, &slot] { handleConn(slot); });
    if (!thread) {
      conns_.pop_back();  // no thread to serve it: the connection closes unanswered
      continue;
    }
    ++active_;
    slot.thread = std::move(*thread);
  }
  std::lock_guard lock(conns_mu_);
  listener_.reset();
}

void Server::handleConn(connSlot& slot) {
  platform::LocalConn& conn = *slot.conn;
  for (;;) {
    {
      std::lock_guard lock(conns_mu_);
      slot.busy = false;
      if (stopped_) break;
    }
    auto line = conn.ReadLine(kMaxLineBytes);
    if (!line) break;  // closed by the client, interrupted, failed, or over-long: no answer
    {
      std::lock_guard lock(conns_mu_);
      slot.busy = true;
    }
    auto req = DecodeRequest(*line);
    if (!req) {
      if (!writeLine(conn, failure("invalid request"))) break;
      continue;
    }
    Response resp = dispatch(*req, [&conn](const Response& r) { writeLine(conn, r); });
    if (!writeLine(conn, resp)) break;
  }
  conn.Close();
  std::lock_guard lock(conns_mu_);
  slot.done = true;
  --active_;
  conns_cv_.notify_all();
}

bool Server::adminTokenMatches(const std::string& token) const {
  return TokensEqual(token, admin_token_);
}

Response Server::dispatch(const Request& req,
                          const std::function<void(const Response&)>& progress) {
  const std::string& method = req.Method;
  if (method == "status") return success(Encode(h_.Status()));
  if (method == "about") return success(Encode(h_.About()));
  if (method == "pause") {
    if (!adminTokenMatches(req.AdminToken)) return failure(std::string(kAdminRequiredMessage));
    PauseRequest p;  // absent or undecodable params resume
    if (auto decoded = DecodePauseRequest(req.Params)) p = *decoded;
    std::lock_guard lock(mu_);
    return fromStatus(h_.SetPaused(p.Paused));
  }
  if (method == "register") {
    auto r = DecodeRegisterRequest(req.Params);
    if (!r || r->OrgID.empty() || r->PIN.empty()) return failure("org_id and pin are required");
    std::lock_guard lock(mu_);
    auto result = h_.Register(r->OrgID, r->PIN, [&progress](const RegisterProgress& p) {
      Response line;
      line.Progress = p;
      if (progress) progress(line);
    });
    if (!result) return failure(result.error().Message());
    return success(Encode(*result));
  }
  if (method == "disconnect") {
    if (!adminTokenMatches(req.AdminToken)) return failure(std::string(kAdminRequiredMessage));
    std::lock_guard lock(mu_);
    return fromStatus(h_.Disconnect());
  }
  if (method == "import_legacy") {
    auto legacy = DecodeLegacyConfig(req.Params);
    if (!legacy) return failure("invalid legacy config");
    std::lock_guard lock(mu_);
    return fromStatus(h_.ImportLegacy(*legacy));
  }
  return failure("unknown method: " + method);
}

}  // namespace tarn::ipc
