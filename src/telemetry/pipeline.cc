/*
 * Moves telemetry documents from the enqueuing threads through a spool to the ingest endpoint.
 * Enqueue and Stage both use encode to build newline-ended blocks, and notify_ is signalled after
 * the spool has taken a block. Run reads the blocks back as batches, passes them to deliver, and
 * commits or waits according to the kind that comes back. The two sides meet in the spool, the
 * wake-up signal and the counters under mu_, while staged text has its own lock. Stage holds
 * stageMu_ when encode takes mu_, so code holding mu_ must not ask for stageMu_.
 */
#include "telemetry/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include "base/cancel.h"
#include "base/format.h"
#include "platform/per_thread.h"

namespace tarn::telemetry {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kFirstBackoff = 1s;
constexpr std::chrono::nanoseconds kMaxBackoff = 300s;
constexpr std::chrono::nanoseconds kUnauthorizedWait = 300s;
constexpr std::chrono::nanoseconds kIdlePoll = 10s;
// Enqueue's block buffer is kept per thread up to this size; a larger one is given back.
constexpr size_t kBlockKeep = 8 << 20;

// Names the per-thread buffer Enqueue encodes into.
struct EnqueueBlockTag;

}  // namespace

void WakeSignal::Signal() {
  {
    std::lock_guard lock(mu_);
    // The flag stays set until a wait consumes it, so further signals add nothing.
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::WaitFor(const CancelToken& stop, std::chrono::nanoseconds d, bool wake) {
  std::unique_lock lock(mu_);
  // With `wake` false the predicate cannot hold, so a signal raised during a back-off stays
  // pending and ends the next idle wait instead of being lost.
  bool woken = tarn::WaitFor(cv_, lock, stop, d, [&] { return wake && pending_; });
  if (stop.Cancelled()) return false;
  if (woken) pending_ = false;
  return true;
}

std::chrono::system_clock::time_point DeliveryEnv::Now() { return std::chrono::system_clock::now(); }

std::chrono::nanoseconds DeliveryEnv::Jitter(std::chrono::nanoseconds bound) {
  if (bound.count() <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard lock(mu_);
  if (!seeded_) {
    std::random_device rd;
    seed_ = (uint64_t{rd()} << 32) ^ rd();
    seeded_ = true;
  }
  // splitmix64: plenty for spreading retries, and no state beyond one word.
  uint64_t z = (seed_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // The check at the top keeps this from dividing by zero. A bound of 1 s yields 0 to 999,999,999
  // ns.
  return std::chrono::nanoseconds(static_cast<int64_t>(z % static_cast<uint64_t>(bound.count())));
}

bool DeliveryEnv::Wait(const CancelToken& stop, std::chrono::nanoseconds d, WakeSignal* wake) {
  if (wake != nullptr) return wake->WaitFor(stop, d, true);
  return stop.SleepFor(d);
}

// Called in places with the pipeline's mu_ held, so an override must not call Pipeline::Stats,
// which locks the same non-recursive mutex.
void DeliveryEnv::Log(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Pipeline::Pipeline(Spool& spool, Sender sender, std::function<Identity()> ident,
                   std::unique_ptr<DeliveryEnv> env)
    : spool_(spool),
      sender_(std::move(sender)),
      ident_(std::move(ident)),
      env_(env != nullptr ? std::move(env) : std::make_unique<DeliveryEnv>()) {
  // One client for the pipeline's lifetime, so consecutive batches reuse their connection; each
  // request still has the sender's overall time limit.
  if (sender_.Client == nullptr) {
    client_ = platform::MakeHttpClient();
    sender_.Client = client_.get();
  }
}

// The status has nowhere to go from a destructor; a caller that must know whether the append
// worked calls Flush first. Run must have returned by now, since it uses these members.
Pipeline::~Pipeline() { (void)Flush(); }

size_t Pipeline::encode(std::span<Doc> docs, std::string& block) {
  const Identity id = ident_ ? ident_() : Identity{};
  const auto now = env_->Now();
  size_t dropped = 0;
  std::optional<Error> firstErr;
  std::string firstDataset;
  for (Doc& doc : docs) {
    if (auto st = StampAndEncode(doc, now, id, block); !st) {
      // One bad value must not cost the other documents of the call: this one is left out.
      if (dropped++ == 0) {
        firstErr = st.error().Wrap("encoding document");
        firstDataset = doc.String("event.dataset");
      }
      continue;
    }
    block += '\n';
  }
  if (dropped > 0) {
    {
      std::lock_guard lock(mu_);
      unencodable_ += static_cast<int64_t>(dropped);
    }
    env_->Log("tarn: dropped " + std::to_string(dropped) + " of " + std::to_string(docs.size()) +
              " documents (first of dataset " + Quote(firstDataset) + "): " + firstErr->Message() +
              "\n");
  }
  return docs.size() - dropped;
}

Status Pipeline::Enqueue(std::span<Doc> docs) {
  if (docs.empty()) return Ok();
  // One buffer per enqueuing thread, kept between calls: a fresh one grew by doubling, copying
  // what was encoded and touching new pages each time (a collector hands over ~1.4 MB at once).
  std::string& block = platform::PerThread<std::string, EnqueueBlockTag>();
  block.clear();
  block.reserve(docs.size() * 1024);
  // Runs on every return path, after AppendBlock is done with the text.
  struct Release {
    std::string& b;
    ~Release() {
      if (b.capacity() > kBlockKeep) std::string().swap(b);
    }
  } release{block};
  (void)encode(docs, block);
  // Empty when each document failed to encode: there is nothing to append and no reason to wake
  // Run.
  if (block.empty()) return Ok();
  if (auto st = spool_.AppendBlock(block); !st) return st;
  // Signalled after the append, so that the woken task finds the block in the spool.
  notify_.Signal();
  return Ok();
}

Status Pipeline::Stage(std::span<Doc> docs) {
  if (docs.empty()) return Ok();
  // Encoded under the lock, so staged documents stay in order; `ident_` (called by encode) may
  // take its owner's locks, which never wait on this one.
  std::lock_guard lock(stageMu_);
  stagedDocs_ += encode(docs, staged_);
  // Blocks are not cut at the limit: two calls of 600 documents give one block of 1200. Documents
  // that failed to encode do not count.
  if (stagedDocs_ < kStageDocs) return Ok();
  return flushLocked();
}

Status Pipeline::Flush() {
  std::lock_guard lock(stageMu_);
  return flushLocked();
}

Status Pipeline::flushLocked() {
  if (staged_.empty()) return Ok();
  auto st = spool_.AppendBlock(staged_);
  // Emptied whether or not the append worked, so a failed block is reported once and not appended
  // again by the next flush.
  staged_.clear();
  stagedDocs_ = 0;
  if (staged_.capacity() > kBlockKeep) std::string().swap(staged_);
  if (!st) return st;
  notify_.Signal();
  return Ok();
}

SendResult Pipeline::deliver(const CancelToken& stop, const Batch& batch, size_t first, size_t last) {
  const size_t n = last - first;
  SendResult r = sender_.Send(stop, batch.Body(first, last));
  switch (r.kind) {
    case SendKind::kRejected: {
      std::lock_guard lock(mu_);
      rejected_ += static_cast<int64_t>(n);
      env_->Log("tarn: discarded " + std::to_string(n) + " documents: " + r.err->Message() + "\n");
      return r;
    }
    case SendKind::kTooLarge: {
      if (n == 1) {
        std::lock_guard lock(mu_);
        rejected_ += 1;
        r.kind = SendKind::kRejected;
        return r;
      }
      // Five lines split into [0, 2) and [2, 5). The first half goes first, and a failure there
      // that needs a retry skips the second. Run commits whole batches, so a retry sends halves
      // that were already accepted again.
      const size_t mid = first + n / 2;
      SendResult head = deliver(stop, batch, first, mid);
      if (head.kind != SendKind::kOk && head.kind != SendKind::kRejected) return head;
      return deliver(stop, batch, mid, last);
    }
    default:
      return r;
  }
}

void Pipeline::recordError(const Error& err) {
  std::lock_guard lock(mu_);
  ++sendErrors_;
  std::string msg = err.Message();
  // Three 503 answers in a row add three to sendErrors_ but log one line. Run clears lastErr_
  // after an accepted batch, so the same failure is logged afresh later.
  if (msg != lastErr_) {
    env_->Log("tarn: telemetry delivery: " + msg + "\n");
    lastErr_ = std::move(msg);
  }
}

bool Pipeline::wait(const CancelToken& stop, std::chrono::nanoseconds d, bool wakeOnNotify) {
  return env_->Wait(stop, d, wakeOnNotify ? &notify_ : nullptr);
}

void Pipeline::Run(const CancelToken& stop) {
  std::chrono::nanoseconds backoff = kFirstBackoff;
  Batch batch;  // reused, so its buffer is not allocated again for every batch
  while (!stop.Cancelled()) {
    spool_.Next(kBatchMaxDocs, kBatchMaxBytes, batch);
    if (batch.Empty()) {
      // Documents added between Next and this wait leave the signal pending, so they are picked up
      // without waiting out the poll.
      if (!wait(stop, kIdlePoll, true)) return;
      continue;
    }
    SendResult r = deliver(stop, batch, 0, batch.Size());
    // A refused batch is committed too; otherwise it would stay at the head and hold up everything
    // behind it.
    if (r.kind == SendKind::kOk || r.kind == SendKind::kRejected) {
      (void)spool_.Commit(batch);  // a failed cursor save means re-sending, which is harmless
      if (r.kind == SendKind::kOk) {
        auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(env_->Now());
        std::lock_guard lock(mu_);
        lastSuccess_ = Time::At(now);
        lastErr_.clear();
      }
      backoff = kFirstBackoff;
      std::lock_guard lock(mu_);
      retryCapLogged_ = false;
      continue;
    }
    // Needs `err` set for each remaining kind, as Sender::Send does. kTooLarge does not get here,
    // because deliver splits down to single documents and turns those into kRejected.
    recordError(*r.err);
    if (r.kind == SendKind::kUnauthorized) {
      if (!wait(stop, kUnauthorizedWait, false)) return;
      continue;
    }
    std::chrono::nanoseconds delay;
    if (r.retryAfter > std::chrono::nanoseconds(kMaxRetryAfter)) {
      delay = kMaxRetryAfter;
      std::lock_guard lock(mu_);
      if (!retryCapLogged_) {
        retryCapLogged_ = true;
        env_->Log(
            "tarn: telemetry delivery: server asked to wait " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(r.retryAfter).count()) +
            " s; waiting " + std::to_string(kMaxRetryAfter.count()) + " s\n");
      }
    } else if (r.retryAfter > std::chrono::nanoseconds(0)) {
      delay = r.retryAfter;
    } else {
      // Also reached when the server's date has already passed, which gives a negative retryAfter.
      // The base runs 1, 2, 4 up to 256 and then 300 s, so the first wait is 1 s to just under 2 s
      // and the longest just under 600 s.
      delay = backoff + env_->Jitter(backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
    if (!wait(stop, delay, false)) return;
  }
}

Pipeline::Counts Pipeline::Stats() {
  // Read before mu_ is taken, so the spool's work does not hold up the counters; the two sets of
  // figures may be from slightly different moments.
  Spool::Counts sc = spool_.Stats();
  Counts c;
  c.PendingBytes = sc.PendingBytes;
  c.StoredBytes = sc.StoredBytes;
  c.Dropped = sc.Dropped;
  std::lock_guard lock(mu_);
  c.Rejected = rejected_;
  c.SendErrors = sendErrors_;
  c.LastSuccess = lastSuccess_;
  c.LastErr = lastErr_;
  c.Unencodable = unencodable_;
  return c;
}

Status Pipeline::Purge() { return spool_.Purge(); }

}  // namespace tarn::telemetry
