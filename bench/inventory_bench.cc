// The inventory tracker's hourly pass:
// - Run + Commit over 10,000 unchanged items (no documents; the state file is rewritten and
//   flushed), per item, against the SHA-256 of the same fields alone (fingerprint_only);
// - one whole pass over this machine (dpkg database, users, listening sockets, kernel): time, and
//   resident memory above what the process used before the first pass (rss_growth_kib).
// Run: build/bench/inventory_bench; the machine is shared, so read the ratios more than the times.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "inventory/collect.h"
#include "inventory/tracker.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

using namespace tarn;
using namespace tarn::inventory;

Snapshot bigSnapshot(int n) {
  Snapshot s;
  auto& pk = s["package"];
  for (int i = 0; i < n; ++i) {
    Item it;
    it.Kind = "package";
    it.Key = "package-" + std::to_string(i);
    it.fields = {{"package.name", it.Key},
                 {"package.version", "1." + std::to_string(i % 97) + ".3-1"},
                 {"tarn.package.vendor", "Debian Maintainers"},
                 {"package.installed", std::string("2025-11-02")}};
    pk.push_back(std::move(it));
  }
  return s;
}

void BM_RunUnchanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Snapshot snap = bigSnapshot(n);
  testing::TempDir dir;
  Tracker t = Tracker::NewTracker(dir.str());
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  (void)t.Run(snap, t0);
  (void)t.Commit();
  int64_t step = 0, docs = 0;
  double fpSeconds = 0;
  for (auto _ : state) {
    auto out = t.Run(snap, t0 + std::chrono::seconds(++step));
    docs += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(t.Commit());
    // The floor: hashing the same field texts, measured in the same iteration.
    state.PauseTiming();
    auto a = std::chrono::steady_clock::now();
    for (const Item& it : snap.at("package")) benchmark::DoNotOptimize(fingerprint(it));
    fpSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["docs"] = static_cast<double>(docs);
  state.counters["fingerprint_only_ns_per_item"] =
      fpSeconds * 1e9 / static_cast<double>(state.iterations() * n);
}
BENCHMARK(BM_RunUnchanged)->Arg(10000)->Unit(benchmark::kMillisecond);

int64_t rssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void BM_PassOverThisMachine(benchmark::State& state) {
  auto os = platform::MakeNativePlatform();
  testing::TempDir dir;
  const int64_t before = rssKib();
  int64_t items = 0;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  int64_t step = 0;
  for (auto _ : state) {
    Tracker t = Tracker::NewTracker(dir.str());
    Collection c = Collect(*os, "/", {});
    items = 0;
    for (const auto& [k, v] : c.snapshot) items += static_cast<int64_t>(v.size());
    auto docs = t.Run(c.snapshot, t0 + std::chrono::seconds(++step));
    benchmark::DoNotOptimize(docs);
    benchmark::DoNotOptimize(t.Commit());
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["rss_growth_kib"] = static_cast<double>(rssKib() - before);
}
BENCHMARK(BM_PassOverThisMachine)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
