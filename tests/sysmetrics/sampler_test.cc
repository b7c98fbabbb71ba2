/*
 * Runs a Sampler on scripted snapshots and a steady clock moved by hand, so that each rate comes
 * out as a number that can be worked out on paper. Documents are then looked up by dataset name
 * and read by dotted path. The order of Sample calls matters within a test, because the sampler
 * carries counters from one call into the next. The later tests skip the sampler and call the CPU
 * and filesystem document builders, the fill estimate and the rounding directly.
 */
#include "sysmetrics/sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <set>

namespace tarn::sysmetrics {
namespace {

using namespace std::chrono_literals;
using telemetry::Value;

// Every Sample call gets this same wall time, yet rates still appear: elapsed time comes from the
// steady clock, and this value only ends up in @timestamp.
const SystemTime kWall = SystemTime{} + std::chrono::hours(24 * 20000);

// Keeps the emission order, so comparing the result with ElementsAre checks the order of the
// documents as well as which ones exist.
std::vector<std::string> datasets(const std::vector<Doc>& docs) {
  std::vector<std::string> out;
  for (const Doc& d : docs) out.push_back(d.String("event.dataset"));
  return out;
}
// Returns the first match; with an empty key the dataset name alone decides. The pointer refers
// into `docs`, so that vector has to stay alive and unchanged while the result is used.
const Doc* find(const std::vector<Doc>& docs, std::string_view dataset, std::string_view key = "",
                const Value& want = {}) {
  for (const Doc& d : docs) {
    if (d.String("event.dataset") != dataset) continue;
    if (key.empty() || (d.Get(key) && *d.Get(key) == want)) return &d;
  }
  return nullptr;
}
// The value at `path`, or absent.
Value at(const Doc* d, std::string_view path) {
  // A missing document also reads as absent, so an expected absent value means something only
  // beside a check that finds a present value in the same document.
  if (d == nullptr) return {};
  const Value* v = d->Get(path);
  return v ? *v : Value();
}

ProcInfo proc(int64_t pid, double cpu, uint64_t rss, uint64_t ioRead = 0) {
  ProcInfo p;
  p.pid = pid;
  p.ppid = 1;
  p.name = "p" + std::to_string(pid);
  // The padding is deliberate: the process document is expected to hold the trimmed "run p7".
  p.cmdline = "  run p" + std::to_string(pid) + "  ";
  p.cpuTicks = cpu;
  p.rssBytes = rss;
  p.threads = 2;
  p.ioRead = ioRead;
  // A read counter of 0 therefore means a process without IO figures, not one that has read
  // nothing.
  p.hasIO = ioRead > 0;
  return p;
}

// Builds a snapshot that fills every document family. The parameters are the counters a test moves
// between samples; everything else stays fixed, so its change over time is zero.
Snapshot good(uint64_t inBytes, uint64_t outBytes, uint64_t inPk, uint64_t inErr, double cpu,
              uint64_t ioRead) {
  Snapshot s;
  s.cores = 2;
  s.cpuPct = CpuPct{20, 10, 70, 0, 0};
  // From a total of 1000, the 400 and 600 lead to a used share of 0.6 and 400 bytes actually used.
  // The zeros show which fields are dropped when zero (cached, free swap) and which are still
  // reported (total swap).
  s.mem = MemInfo{1000, 400, 600, 0, 0, 0, 0, true};
  // The used share divides by 500 + 400, not by the size of 1000, so the test expects 500 / 900.
  s.filesystems.push_back(FsInfo{"/", "/dev/vda1", "ext4", 1000, 500, 400, false, 0});
  // Values picked to expose the rounding: 1.25 becomes 1.3, 3.333 becomes 3.33, 5.555 becomes
  // 5.56, and 12.345 percent becomes the fraction 0.1235.
  s.diskRates.push_back(DiskRates{"vda", 1.25, 2, 3.333, 4, 5.555, 6, 12.345, 0.5});
  NicCounters n;
  n.name = "eth0";
  n.inBytes = inBytes;
  n.outBytes = outBytes;
  n.inPackets = inPk;
  // Constant, so no outbound packets are counted between samples and the outbound error ratio has
  // no divisor.
  n.outPackets = 5;
  n.inErrors = inErr;
  // In bits per second: 100 bytes/s is 800 bits/s, a utilization of 0.1.
  n.speedBps = 8000;
  n.operState = "up";
  n.mac = "AA:BB";
  s.nics.push_back(n);
  s.procs.push_back(proc(7, cpu, 100, ioRead));
  s.procStates = {{"running", 1}};
  s.sockets = SocketSummary{3, 4, 1, 2, 12, 5, true};
  s.failedServices.push_back(ServiceInfo{"backup", "failed", "enabled", "Nightly backup"});
  return s;
}

// A scripted collect and a steady clock the test moves.
struct Rig {
  // Each Sample call takes one snapshot from the front, so a test must queue at least as many as
  // the calls it makes; front() on an empty deque is undefined.
  std::deque<Snapshot> next;
  SteadyTime clock{std::chrono::hours(1)};
  std::atomic<int64_t> errors{0};
  // Declared last because it holds pointers to the members above, which must be constructed before
  // it and destroyed after it. The lambdas capture `this`, so a Rig has to stay where it was
  // built.
  Sampler sampler{[this](const CancelToken&) {
                    Snapshot s = std::move(next.front());
                    next.pop_front();
                    return s;
                  },
                  [this] { return clock; }, &errors};
};

TEST(Sampler, SequenceOfSamples) {
  Rig r;
  // Inbound bytes and process reads grow by 6000 per good sample and CPU time by 30 s. The default
  // Snapshot in third place plays the failed collection.
  r.next = {good(1000, 500, 10, 0, 10, 1000), good(7000, 400, 20, 1, 40, 7000), Snapshot{},
            good(13000, 400, 30, 1, 70, 13000)};

  // First sample: every family, rates absent.
  auto d1 = r.sampler.Sample(kWall, {});
  EXPECT_THAT(datasets(d1),
              ::testing::ElementsAre(
                  "tarn.system.cpu", "tarn.system.memory", "tarn.system.filesystem",
                  "tarn.system.diskio", "tarn.system.network", "tarn.system.process_summary",
                  "tarn.system.process", "tarn.system.socket_summary", "tarn.system.service"));
  for (const Doc& d : d1) EXPECT_EQ(d.String("@timestamp"), telemetry::TimeText(kWall));
  const Doc* cpu = find(d1, "tarn.system.cpu");
  EXPECT_EQ(at(cpu, "system.cpu.cores"), Value(2));
  // The norm value is the share of the whole machine; the plain one is multiplied by the 2 cores,
  // so 20 percent gives 0.2 and 0.4. The total of 0.3 is what the 70 percent idle leaves.
  EXPECT_EQ(at(cpu, "system.cpu.user.norm.pct"), Value(0.2));
  EXPECT_EQ(at(cpu, "system.cpu.user.pct"), Value(0.4));
  EXPECT_EQ(at(cpu, "system.cpu.total.norm.pct"), Value(0.3));
  const Doc* mem = find(d1, "tarn.system.memory");
  EXPECT_EQ(at(mem, "system.memory.used.pct"), Value(0.6));
  EXPECT_EQ(at(mem, "system.memory.actual.used.bytes"), Value(400));
  EXPECT_EQ(at(mem, "system.memory.swap.total"), Value(0));
  EXPECT_EQ(at(mem, "system.memory.swap.free"), Value());
  EXPECT_EQ(at(mem, "system.memory.cached"), Value());
  const Doc* fs = find(d1, "tarn.system.filesystem");
  EXPECT_EQ(at(fs, "system.filesystem.used.pct"), Value(round(4, 500.0 / 900)));
  EXPECT_EQ(at(fs, "tarn.filesystem.read_only"), Value(false));
  EXPECT_EQ(at(fs, "tarn.filesystem.fill_eta_seconds"), Value());
  const Doc* disk = find(d1, "tarn.system.diskio");
  EXPECT_EQ(at(disk, "tarn.diskio.read.bytes_per_sec"), Value(1.3));
  EXPECT_EQ(at(disk, "tarn.diskio.read.ops_per_sec"), Value(3.33));
  EXPECT_EQ(at(disk, "tarn.diskio.read.await_ms"), Value(5.56));
  EXPECT_EQ(at(disk, "tarn.diskio.utilization.pct"), Value(0.1235));
  const Doc* net = find(d1, "tarn.system.network");
  EXPECT_EQ(at(net, "system.network.in.bytes"), Value(1000));
  EXPECT_EQ(at(net, "tarn.network.speed_bps"), Value(8000));
  EXPECT_EQ(at(net, "tarn.network.in.bytes_per_sec"), Value());
  const Doc* p = find(d1, "tarn.system.process");
  // Without an earlier sample the CPU share is reported as 0, whereas the IO rate further down is
  // left out altogether.
  EXPECT_EQ(at(p, "system.process.cpu.total.norm.pct"), Value(0.0));
  EXPECT_EQ(at(p, "process.command_line"), Value("run p7"));
  EXPECT_EQ(at(p, "system.process.memory.rss.pct"), Value(0.1));
  EXPECT_EQ(at(p, "system.process.io.read_bytes"), Value(1000));
  EXPECT_EQ(at(p, "tarn.process.io.read_bytes_per_sec"), Value());
  EXPECT_EQ(at(p, "system.process.fd.open"), Value());
  EXPECT_EQ(at(find(d1, "tarn.system.service"), "event.kind"), Value("state"));
  EXPECT_EQ(r.errors, 0);

  // Second, 60 s later: rates; the out counter went down (reset) and gives 0.
  r.clock += 60s;
  auto d2 = r.sampler.Sample(kWall, {});
  net = find(d2, "tarn.system.network");
  // (7000 - 1000) bytes / 60 s = 100.
  EXPECT_EQ(at(net, "tarn.network.in.bytes_per_sec"), Value(100.0));
  EXPECT_EQ(at(net, "tarn.network.out.bytes_per_sec"), Value(0.0));
  EXPECT_EQ(at(net, "tarn.network.in.packets_per_sec"), Value(round(2, 10.0 / 60)));
  EXPECT_EQ(at(net, "tarn.network.in.errors_per_sec"), Value(round(3, 1.0 / 60)));
  // One new error over ten new packets; the ratio uses the changes since the last sample, not the
  // running totals of 1 and 20.
  EXPECT_EQ(at(net, "tarn.network.in.error_ratio"), Value(0.1));
  EXPECT_EQ(at(net, "tarn.network.out.error_ratio"), Value());  // no outbound packets
  EXPECT_EQ(at(net, "tarn.network.in.utilization"), Value(0.1));
  EXPECT_EQ(at(net, "tarn.network.out.utilization"), Value(0.0));
  p = find(d2, "tarn.system.process");
  EXPECT_EQ(at(p, "system.process.cpu.total.norm.pct"), Value(0.25));  // 30 s / 60 s / 2 cores
  EXPECT_EQ(at(p, "tarn.process.io.read_bytes_per_sec"), Value(100.0));

  // A failed sample: counted once, no documents, the history cleared.
  r.clock += 60s;
  EXPECT_TRUE(r.sampler.Sample(kWall, {}).empty());
  EXPECT_EQ(r.errors, 1);

  // The one after: network rates skipped once; process rates over the 120 s since the last
  // sample that listed processes, not inflated by the failed one in between.
  r.clock += 60s;
  auto d4 = r.sampler.Sample(kWall, {});
  net = find(d4, "tarn.system.network");
  EXPECT_EQ(at(net, "tarn.network.in.bytes_per_sec"), Value());
  EXPECT_EQ(at(net, "system.network.in.bytes"), Value(13000));
  p = find(d4, "tarn.system.process");
  // The baseline is the second sample: (70 - 40) s / 120 s / 2 cores = 0.125. Reads work the same
  // way: (13000 - 7000) / 120 = 50.
  EXPECT_EQ(at(p, "system.process.cpu.total.norm.pct"), Value(0.125));
  EXPECT_EQ(at(p, "tarn.process.io.read_bytes_per_sec"), Value(50.0));
  EXPECT_EQ(r.errors, 1);
}

TEST(Sampler, CancelledCollectionIsNeitherCountedNorKept) {
  CancelSource source;
  std::atomic<int64_t> errors{0};
  Sampler s(
      [&](const CancelToken&) {
        // Cancels from inside the collector, so the token is still clear when Sample starts. The
        // empty snapshot returned here is the kind that counts as an error in the sequence test;
        // only the cancellation keeps the count at 0.
        source.Cancel();
        return Snapshot{};
      },
      &std::chrono::steady_clock::now, &errors);
  EXPECT_TRUE(s.Sample(kWall, source.Token()).empty());
  EXPECT_EQ(errors, 0);
}

TEST(Sampler, SelectsTwentyByCpuThenTwentyByMemory) {
  // With 25 processes the two top-20 lists overlap in pids 6 to 20; with 45 they share none. This
  // covers both the removal of duplicates and the full 40 documents.
  for (int n : {25, 45}) {
    SCOPED_TRACE(n);
    Snapshot first, second;
    first.mem = second.mem = MemInfo{1000, 0, 0, 0, 0, 0, 0, true};
    first.cores = second.cores = 1;
    for (int i = 1; i <= n; ++i) {
      // CPU grows with the pid, memory falls with it: the top CPU picks are the last pids.
      first.procs.push_back(proc(i, 0, 0));
      // Over the 100 s step, process i uses i seconds of the single core, so all CPU shares differ
      // and the expected order has no ties. The first sample only supplies the zero baseline.
      second.procs.push_back(proc(i, i, static_cast<uint64_t>(1000 - i)));
    }
    first.procStates = second.procStates = {{"running", n}};
    Rig r;
    r.next = {first, second};
    r.sampler.Sample(kWall, {});
    r.clock += 100s;
    auto docs = r.sampler.Sample(kWall, {});
    std::vector<int64_t> pids;
    for (const Doc& d : docs) {
      if (d.String("event.dataset") == "tarn.system.process") {
        pids.push_back(*d.Get("process.pid")->As<int64_t>());
      }
    }
    std::set<int64_t> unique(pids.begin(), pids.end());
    EXPECT_EQ(unique.size(), pids.size());
    // Has to be an ASSERT: the loop below indexes the first 20 entries and the iterator arithmetic
    // after it skips them.
    ASSERT_GE(pids.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(pids[i], n - i);  // by CPU, highest first
    // Then the top 20 by memory (pids 1..20) minus those already taken, not replaced.
    std::vector<int64_t> rest(pids.begin() + 20, pids.end());
    std::vector<int64_t> want;
    for (int i = 1; i <= 20; ++i) {
      // For n = 25 the CPU list already holds pids 6 to 25, which leaves 1 to 5; for n = 45 all of
      // 1 to 20 remain.
      if (i <= n - 20) want.push_back(i);
    }
    EXPECT_EQ(rest, want);
  }
}

TEST(Documents, CpuEdgeCases) {
  Snapshot s;
  // Zero cores is treated as one, which makes the plain and the norm percentages equal. An idle
  // figure above 100 must not push the total below zero.
  s.cores = 0;
  s.cpuPct = CpuPct{0, 0, 130, 0, 0};
  auto docs = cpuDocs(s, kWall);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(at(&docs[0], "system.cpu.cores"), Value(1));
  EXPECT_EQ(at(&docs[0], "system.cpu.total.pct"), Value(0.0));
  EXPECT_EQ(at(&docs[0], "system.cpu.idle.pct"), at(&docs[0], "system.cpu.idle.norm.pct"));
  // A snapshot that never had its CPU percentages set gives no document, rather than one full of
  // zeros.
  EXPECT_TRUE(cpuDocs(Snapshot{}, kWall).empty());
}

TEST(Documents, FilesystemHistoryAndFillEstimate) {
  History h;
  Snapshot s;
  s.filesystems.push_back(FsInfo{"/", "d", "ext4", 10000, 0, 0, false, 0});
  const SteadyTime t0{std::chrono::hours(100)};
  // An old point far away must not count once it is more than 6 hours old.
  s.filesystems[0].avail = 100;
  filesystemDocs(h, s, kWall, t0 - 7h);
  const double avail[] = {3600, 2700, 1800};
  std::vector<Doc> docs;
  for (int i = 0; i < 3; ++i) {
    s.filesystems[0].avail = static_cast<uint64_t>(avail[i]);
    docs = filesystemDocs(h, s, kWall, t0 + std::chrono::seconds(900 * i));
  }
  EXPECT_EQ(h["/"].size(), 3u);
  // Space falls by 900 every 900 s, that is 1 per second, so the last value of 1800 lasts another
  // 1800 s.
  EXPECT_EQ(at(&docs[0], "tarn.filesystem.fill_eta_seconds"), Value(1800));
  // A volume that is gone loses its history; one with total 0 has no document.
  s.filesystems[0].total = 0;
  EXPECT_TRUE(filesystemDocs(h, s, kWall, t0 + 1h).empty());
  EXPECT_TRUE(h.empty());
}

TEST(FillETA, Table) {
  const SteadyTime t0{std::chrono::hours(1)};
  auto pts = [&](std::vector<std::pair<int, double>> xs) {
    std::vector<Point> out;
    for (auto [sec, v] : xs) out.push_back(Point{t0 + std::chrono::seconds(sec), v, 0});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::optional<int64_t> want;
  };
  // Doubles just below 2^60 are 128 apart, so the steps of 256 in the last case are exact. That
  // fall of 0.0256 per second would need about 4.5e19 s, more than an int64_t can hold.
  const double big = std::ldexp(1.0, 60);
  // No estimate is given for too few points, too short a span, or space that is not shrinking. In
  // "counts from the last value" the trend is 900 / 1800 = 0.5 per second, and 2700 / 0.5 = 5400.
  const Case cases[] = {
      {"two points", pts({{0, 10}, {3600, 5}}), std::nullopt},
      {"under 30 minutes", pts({{0, 30}, {600, 20}, {1200, 10}}), std::nullopt},
      {"flat", pts({{0, 10}, {900, 10}, {1800, 10}}), std::nullopt},
      {"rising", pts({{0, 10}, {900, 20}, {1800, 30}}), std::nullopt},
      {"steady fall", pts({{0, 3600}, {900, 2700}, {1800, 1800}}), 1800},
      {"counts from the last value", pts({{0, 3600}, {900, 2700}, {1800, 2700}}), 5400},
      {"beyond 64 bits", pts({{0, big}, {10000, big - 256}, {20000, big - 512}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fillETA(c.points, [](const Point& p) { return p.avail; }), c.want);
  }
}

TEST(Round, HalvesAwayFromZero) {
  struct Case {
    int n;
    double x, want;
  };
  // Negative halves move away from zero too, so -2.5 gives -3. NaN and infinity become 0, so
  // neither gets through as a result.
  const Case cases[] = {{0, 2.5, 3},          {0, -2.5, -3},    {1, 0.25, 0.3},
                        {4, 0.12345, 0.1235}, {2, 3.333, 3.33}, {3, -0.0005, -0.001},
                        {4, NAN, 0},          {4, INFINITY, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.x));
    EXPECT_EQ(round(c.n, c.x), c.want);
  }
}

}  // namespace
}  // namespace tarn::sysmetrics
