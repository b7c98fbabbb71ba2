/*
 * Turns host snapshots into metric documents: Sample collects one, drops it when cancelled, counts
 * it as failed when it lacks memory figures, then runs the document builders and keeps it as the
 * base for the next call's rates. Free-space history and process baselines also carry over between
 * calls. NewHostSampler picks the collector by platform; on the Linux path an error becomes an
 * empty snapshot.
 */
#include "sysmetrics/sampler.h"

#include <cstdio>

#include "platform/host_stats.h"
#include "sysmetrics/linux_host.h"
#include "sysmetrics/windows_sample.h"

namespace tarn::sysmetrics {

void LogToStderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::atomic<int64_t>& CollectorErrors() {
  static std::atomic<int64_t> count{0};
  return count;
}

Sampler::Sampler(CollectFn collect, SteadyClock steady, std::atomic<int64_t>* errors)
    : collect_(std::move(collect)), steady_(std::move(steady)), errors_(errors) {}

std::vector<Doc> Sampler::Sample(SystemTime now, const CancelToken& cancel) {
  std::lock_guard lock(mu_);
  Snapshot s = collect_(cancel);
  // Collection stopping is not a failure of the host sample.
  if (cancel.Cancelled()) return {};
  if (!s.mem.ok) errors_->fetch_add(1);
  const SteadyTime at = steady_();
  // The first sample has no predecessor, so the builders get dt 0 and a null prev; later, dt is
  // the seconds between readings taken after each collection.
  const double dt = prev_ ? std::chrono::duration<double>(at - prevAt_).count() : 0;
  const Snapshot* prev = prev_ ? &*prev_ : nullptr;

  std::vector<Doc> out;
  auto add = [&](std::vector<Doc> docs) {
    for (Doc& d : docs) out.push_back(std::move(d));
  };
  add(cpuDocs(s, now));
  add(memoryDoc(s, now));
  add(filesystemDocs(history_, s, now, at));
  add(diskDocs(prev, now, dt, s));
  add(networkDocs(prev, now, dt, s));
  add(processDocs(procs_, now, at, s));
  add(socketAndKernelDocs(prev, now, dt, s));
  add(serviceDocs(now, s));
  // Must come after the builders: prev points into prev_, and they still read s.
  prev_ = std::move(s);
  prevAt_ = at;
  return out;
}

std::unique_ptr<Sampler> NewHostSampler(platform::Platform& os, LogFn log) {
  if (os.Flavor() == platform::PathFlavor::kWindows) {
    return std::make_unique<Sampler>(
        [&os, log](const CancelToken& cancel) { return collectSnapshot(os, cancel, log); });
  }
  auto host = std::make_shared<platform::HostStats>();
  auto reader = std::make_shared<LinuxHost>(os, *host);
  // Capturing host keeps it alive for reader, which holds only a reference to it.
  return std::make_unique<Sampler>([host, reader, log](const CancelToken& cancel) -> Snapshot {
    auto s = reader->Collect(cancel);
    if (s) return std::move(*s);
    if (!s.error().Is(errc::kCancelled)) log("tarn: host sample: " + s.error().Message() + "\n");
    return {};
  });
}

}  // namespace tarn::sysmetrics
