// Pipeline: joins the collectors to the ingest endpoint. Enqueue stamps documents with the current
// identity, encodes them and appends them to the disk spool in one call; one delivery task (Run)
// takes batches from the head of the spool, sends each through the Sender, commits it when the
// server accepted or definitively refused it, and otherwise waits and retries with back-off.
//
// Delay rules of Run: after a retryable failure the delay is the server's "Retry-After" when it
// named one, otherwise backoff plus a uniform random part of [0, backoff), with backoff starting
// at 1 s and doubling up to 300 s (a "Retry-After" over an hour waits an hour); refused credentials
// wait 300 s; an empty spool is polled every 10 s and whenever Enqueue adds documents. A committed
// batch resets the back-off.
//
// Thread-safety: Enqueue, Stats and Purge may be called from any task at once; Run is the only
// task reading and committing the spool, and runs once. The counters are guarded by `mu_`, which
// is never held while sending or waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/time.h"
#include "telemetry/doc.h"
#include "telemetry/sender.h"
#include "telemetry/spool.h"
#include "telemetry/stamp.h"

namespace tarn::telemetry {

// The longest "Retry-After" obeyed: a bogus header must not halt delivery while the spool's cap
// drops data.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// Batch limits handed to the spool's Next.
inline constexpr size_t kBatchMaxDocs = 5000;
// Staged documents are written to the spool in blocks of at least this many.
inline constexpr size_t kStageDocs = 1000;
inline constexpr int64_t kBatchMaxBytes = 4194304;

// The delivery task's wake-up: room for one pending wake-up, so several signals before the task
// looks count as one. Thread-safe.
class WakeSignal {
 public:
  // Never blocks.
  void Signal();
  // Waits up to `d`. Returns false when `stop` was requested; true when the time passed or, with
  // `wake` set, a pending wake-up arrived (which is consumed).
  bool WaitFor(const CancelToken& stop, std::chrono::nanoseconds d, bool wake);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The pipeline's time, randomness, waiting and log output. The defaults are the real clock, a
// randomly seeded generator, real waiting and standard error; tests replace them so that minutes
// of back-off run in milliseconds.
class DeliveryEnv {
 public:
  virtual ~DeliveryEnv() = default;
  virtual std::chrono::system_clock::time_point Now();
  // A uniformly random duration in [0, bound); zero when bound is not positive. Called by Run only.
  virtual std::chrono::nanoseconds Jitter(std::chrono::nanoseconds bound);
  // Waits as WakeSignal::WaitFor does; `wake` is null when new documents must not cut it short.
  virtual bool Wait(const CancelToken& stop, std::chrono::nanoseconds d, WakeSignal* wake);
  // Writes one complete line ("tarn: …\n") to standard error.
  virtual void Log(std::string_view line);

 private:
  std::mutex mu_;
  uint64_t seed_ = 0;  // lazily drawn from the system's random source
  bool seeded_ = false;
};

class Pipeline {
 public:
  // `spool` must outlive the pipeline. `ident` returns the identity to stamp with; it is called
  // once per Enqueue and may take the caller's locks. A sender without a client gets one that
  // the pipeline keeps for all its requests. A null `env` means the real one.
  Pipeline(Spool& spool, Sender sender, std::function<Identity()> ident,
           std::unique_ptr<DeliveryEnv> env = nullptr);
  Pipeline(const Pipeline&) = delete;  // Run and the enqueuing tasks hold references to it
  Pipeline& operator=(const Pipeline&) = delete;
  // Spools what is still staged (a caller that ended without its Flush).
  ~Pipeline();

  // Stamps every document (changing it in place) with one identity and one time, encodes all of
  // them, appends them to the spool with one call and wakes the delivery task. An empty list does
  // nothing. A document that cannot be encoded (a NaN or infinite number) is dropped on its own:
  // the others are spooled, one log line names what was dropped and Counts::Unencodable counts
  // it. The spool's append errors come back unchanged.
  Status Enqueue(std::span<Doc> docs);

  // Enqueue in parts, for a collector that hands over many small chunks: Stage stamps and encodes
  // `docs` like Enqueue into the pipeline's staged block, which goes to the spool once it holds
  // kStageDocs documents or at Flush. A chunk then stays in the processor's cache while it is
  // built, encoded and dropped, and the spool is still written and synced once per kStageDocs
  // documents. The caller flushes at the end of each collection step; staged documents are lost
  // with the process, as those not handed over yet are. Errors are Enqueue's.
  Status Stage(std::span<Doc> docs);
  Status Flush();

  // The delivery loop; returns once `stop` is requested.
  void Run(const CancelToken& stop);

  struct Counts {
    int64_t PendingBytes = 0;  // the spool's unhandled bytes
    int64_t StoredBytes = 0;   // the spool's bytes as its cap counts them
    int64_t Dropped = 0;       // documents the spool's cap dropped
    int64_t Rejected = 0;      // documents discarded because the server refused them
    int64_t SendErrors = 0;    // delivery attempts that failed and will be retried
    Time LastSuccess;          // the last accepted batch; unset before the first
    std::string LastErr;       // the latest delivery failure; "" after an accepted batch
    int64_t Unencodable = 0;   // documents Enqueue dropped because they could not be encoded
  };
  Counts Stats();
  // The spool's StoredBytes alone, without listing its folder while the spool knows its size.
  int64_t StoredBytes() { return spool_.StoredBytes(); }

  // Empties the spool (see Spool::Purge).
  Status Purge();

 private:
  // Sends lines [first, last) of `batch`, halving on 413 and counting what is discarded.
  SendResult deliver(const CancelToken& stop, const Batch& batch, size_t first, size_t last);
  void recordError(const Error& err);
  bool wait(const CancelToken& stop, std::chrono::nanoseconds d, bool wakeOnNotify);
  // Stamps and encodes `docs` onto `block`, one line each, and returns how many; those that
  // cannot be are left out, counted and logged.
  size_t encode(std::span<Doc> docs, std::string& block);
  Status flushLocked();

  Spool& spool_;
  std::unique_ptr<platform::HttpClient> client_;  // when the sender brought none
  Sender sender_;
  const std::function<Identity()> ident_;
  const std::unique_ptr<DeliveryEnv> env_;
  WakeSignal notify_;

  std::mutex mu_;  // guards the counters below
  int64_t rejected_ = 0;
  int64_t sendErrors_ = 0;
  Time lastSuccess_;
  std::string lastErr_;
  int64_t unencodable_ = 0;
  bool retryCapLogged_ = false;  // a capped Retry-After was logged since the last commit

  std::mutex stageMu_;  // guards the staged block; never held while waiting or sending
  std::string staged_;
  size_t stagedDocs_ = 0;
};

}  // namespace tarn::telemetry
