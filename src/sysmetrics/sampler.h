// The host sampler: turns successive host snapshots into metric documents, keeping what rates
// need (the previous snapshot and its steady time, per-process baselines) and six hours of free
// space per volume for the fill-time estimate. One per telemetry loop; Sample holds its lock for
// the whole call, collection included. The failed-sample count is process-wide and atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "platform/platform.h"
#include "sysmetrics/documents.h"
#include "sysmetrics/snapshot.h"

namespace tarn::sysmetrics {

// The process-wide count of failed host samples (read by the heartbeat).
std::atomic<int64_t>& CollectorErrors();

using CollectFn = std::function<Snapshot(const CancelToken&)>;
using SteadyClock = std::function<SteadyTime()>;

class Sampler {
 public:
  // `collect` produces a snapshot (the empty one when it failed); `steady` times every interval
  // (rates, history ages, the fill estimate); failures are counted in `errors`.
  explicit Sampler(CollectFn collect, SteadyClock steady = &std::chrono::steady_clock::now,
                   std::atomic<int64_t>* errors = &CollectorErrors());
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // The documents of one sample, in family order; all carry `now`. A failed sample (no memory
  // figures) is counted and gives no documents. When `cancel` fires during collection nothing
  // is counted, returned or remembered.
  std::vector<Doc> Sample(SystemTime now, const CancelToken& cancel);

 private:
  std::mutex mu_;
  CollectFn collect_;
  SteadyClock steady_;
  std::atomic<int64_t>* errors_;
  std::optional<Snapshot> prev_;
  SteadyTime prevAt_{};
  ProcBaselines procs_;
  History history_;
};

// The sampler of this machine: the Windows PowerShell sample when `os` is Windows, otherwise the
// Linux /proc reader. Messages go to `log`.
std::unique_ptr<Sampler> NewHostSampler(platform::Platform& os, LogFn log = &LogToStderr);

}  // namespace tarn::sysmetrics
