// Scripted collectors and an HTTP client that plays the ingest endpoint, for the agent tests.
#pragma once

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/probes.h"
#include "platform/http_client.h"

namespace tarn::agent::testing {

// Counts calls and answers from its fields. Guarded by mu where tests change answers while a
// loop runs.
class FakeProbes final : public Probes {
 public:
  std::mutex mu;
  std::optional<double> temperature;
  std::vector<DriveHealth> drives{{"disk0", "Model A", "ok"}};
  std::atomic<int> posture_calls{0};

  PostureFacts Posture(const CancelToken&) override {
    posture_calls++;
    return {PatchInfo{"2025-02-11", 2}, FirewallInfo{true, "Windows Firewall"}, std::nullopt};
  }
  std::vector<DriveHealth> DrivesHealth(const CancelToken&) override {
    std::lock_guard lock(mu);
    return drives;
  }
  UptimeFacts Uptime(const CancelToken&) override { return {7200, std::nullopt}; }
  std::optional<double> Temperature(const CancelToken&) override {
    std::lock_guard lock(mu);
    return temperature;
  }
  std::optional<telemetry::Doc> TimeSyncDoc(SystemTime now, const CancelToken&) override {
    return telemetry::New("state", "tarn.system.time_sync", now);
  }
  std::optional<telemetry::Doc> UsersDoc(SystemTime now, const CancelToken&) override {
    return telemetry::New("state", "tarn.system.users", now);
  }
};

class FakeSampler final : public Sampler {
 public:
  std::vector<telemetry::Doc> Sample(SystemTime now, const CancelToken&) override {
    return {telemetry::New("metric", "tarn.system.cpu", now)};
  }
};

class FakeInventory final : public Inventory {
 public:
  std::vector<telemetry::Doc> Run(SystemTime now, const CancelToken&) override {
    return {telemetry::New("event", "tarn.inventory", now)};
  }
};

class FakeSource final : public EventSource {
 public:
  std::mutex mu;
  std::vector<health::Check> checks;
  std::atomic<int> polls{0};
  std::atomic<bool> closed{false};
  // Outlives the source, which the agent destroys once its events loop has ended.
  std::shared_ptr<std::atomic<bool>> closedFlag = std::make_shared<std::atomic<bool>>(false);

  // Each poll hands this many one-document batches to the sink, calling `afterBatch` (if set)
  // with the batch's number after each.
  int batchesPerPoll = 1;
  std::function<void(int)> afterBatch;
  std::atomic<int> flushes{0};

  void Poll(const CancelToken&, const DocSink& sink) override {
    polls++;
    for (int i = 0; i < batchesPerPoll; ++i) {
      (void)sink(
          {telemetry::New("event", "tarn.windows.security", std::chrono::system_clock::now())});
      if (afterBatch) afterBatch(i);
    }
  }
  void Flush(const DocSink& sink) override {
    flushes++;
    (void)sink({telemetry::New("event", "tarn.windows.flushed", std::chrono::system_clock::now())});
  }
  std::vector<health::Check> Health(const CancelToken&) override {
    std::lock_guard lock(mu);
    return checks;
  }
  void Close() override {
    closed = true;
    *closedFlag = true;
  }
};

class FakeLegacy final : public LegacyMetrics {
 public:
  std::mutex mu;
  std::vector<std::string> tokens;  // the access token of every call
  Status answer = Ok();
  Status CollectAndSend(const config::Config& cfg, const CancelToken&) override {
    std::lock_guard lock(mu);
    tokens.push_back(cfg.AccessToken);
    return answer;
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return tokens.size();
  }
};

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

// Accepts every request with 200 and keeps the decompressed NDJSON lines.
class FakeIngest final : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> Do(const platform::HttpRequest& req,
                                    const CancelToken& cancel) override {
    std::string body = Gunzip(req.body);
    std::unique_lock lock(mu_);
    // While held, a request waits (like a slow server) until released or cancelled.
    WaitUntil(cv_, lock, cancel, std::chrono::steady_clock::time_point::max(),
              [&] { return !held_; });
    if (held_) return Fail(errc::kCancelled, "request cancelled");
    size_t start = 0;
    while (start < body.size()) {
      size_t nl = body.find('\n', start);
      if (nl == std::string::npos) nl = body.size();
      if (nl > start) lines_.push_back(body.substr(start, nl - start));
      start = nl + 1;
    }
    ++requests_;
    cv_.notify_all();
    platform::HttpResponse r;
    r.status = 200;
    return r;
  }

  // Waits until at least `n` lines arrived; false after 20 s.
  bool AwaitLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Holds every request until Release: nothing is delivered meanwhile.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int requests_ = 0;
  bool held_ = false;
};

}  // namespace tarn::agent::testing
