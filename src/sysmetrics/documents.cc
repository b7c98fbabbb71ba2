/*
 * Turns one host snapshot into telemetry documents, with one builder per subject that returns an
 * empty list when its part of the snapshot is missing. Counter differences go through delta, so a
 * counter that restarted gives 0 instead of a huge value, and percentages leave as fractions, 0.25
 * for 25%. filesystemDocs and processDocs also update state the caller keeps between samples, the
 * free-space history and the process baselines, so they must run once per sample and in time
 * order. The other builders depend on their arguments alone.
 */
#include "sysmetrics/documents.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarn::sysmetrics {

namespace {

// Documents hold signed 64-bit integers; a count beyond that range is capped, never wrapped
// into a negative size.
int64_t I(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}
// Both operands are unsigned, so a plain subtraction would wrap when a counter restarted:
// delta(500, 20) is 0, not a number near 2^64.
uint64_t delta(uint64_t prev, uint64_t cur) { return cur > prev ? cur - prev : 0; }
double ratio(double a, double b) { return b != 0 ? a / b : 0; }

// The result is empty for text that is blank throughout. Otherwise the inner spacing stays as it
// is and just the two ends are cut.
std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

double round(int n, double x) {
  if (!std::isfinite(x)) return 0;
  // Scales, rounds to a whole number and scales back: with n = 4, 0.123456 becomes 1234.56, then
  // 1235, then 0.1235.
  const double p = std::pow(10.0, n);
  const double r = std::round(x * p) / p;
  // A finite x can still overflow when multiplied by p, so the result is tested again.
  return std::isfinite(r) ? r : 0;
}

// The fit uses all the points, but the countdown starts at the newest value. With values 300, 200
// and 100 at 0, 1800 and 3600 seconds, the slope is -1080000 / 19440000, about -0.0556 per second,
// and 100 / 0.0556 gives 1800 seconds.
std::optional<int64_t> fillETA(const std::vector<Point>& points,
                               const std::function<double(const Point&)>& value) {
  if (points.size() < 3) return std::nullopt;
  // Times are taken relative to the first point, which keeps the squared sums small enough for
  // double to hold them accurately.
  const SteadyTime first = points.front().t;
  if (points.back().t - first < std::chrono::minutes(30)) return std::nullopt;
  double n = 0, sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const Point& p : points) {
    const double x = std::chrono::duration<double>(p.t - first).count();
    const double y = value(p);
    n += 1;
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  const double d = n * sxx - sx * sx;
  if (d == 0) return std::nullopt;
  const double slope = (n * sxy - sx * sy) / d;
  // Written as a negated comparison so that a NaN slope is rejected along with a flat or rising
  // one.
  if (!(slope < 0)) return std::nullopt;
  const double eta = -value(points.back()) / slope;
  // Beyond the signed 64-bit range (a near-flat trend on a large volume) is no estimate.
  if (!std::isfinite(eta) || eta < 0 || eta >= 9223372036854775807.0) return std::nullopt;
  // The cast drops the fraction. It relies on the range test above, because converting a double
  // outside the int64_t range is undefined behavior; the literal there rounds to 2^63, which is
  // why the test uses >=.
  return static_cast<int64_t>(eta);
}

// Each share is reported twice: "norm.pct" is the part of the whole machine and "pct" is that
// times the core count. With 4 cores and 25% user time they are 0.25 and 1.0. Without CPU
// percentages, as when two readings could not be compared, there is no document.
std::vector<Doc> cpuDocs(const Snapshot& s, SystemTime now) {
  if (!s.cpuPct) return {};
  const CpuPct& c = *s.cpuPct;
  const double idle = c.idle / 100, iowait = c.iowait / 100;
  // Waiting for I/O counts as not busy, so 70% idle and 10% iowait give a total of 0.2. The floor
  // at 0 absorbs rounding error when the two shares add up to slightly more than 1.
  const double total = std::max(0.0, 1 - idle - iowait);
  // An unknown core count is treated as 1, so the scaled figures equal the normalized ones instead
  // of dropping to 0.
  const double cores = s.cores > 0 ? static_cast<double>(s.cores) : 1;
  Doc d = telemetry::New("metric", "tarn.system.cpu", now);
  d.Set("system.cpu.cores", static_cast<int64_t>(cores));
  const std::pair<const char*, double> parts[] = {
      {"user", c.user / 100}, {"system", c.system / 100}, {"idle", idle},
      {"iowait", iowait},     {"steal", c.steal / 100},   {"total", total}};
  for (const auto& [name, frac] : parts) {
    d.Set(std::string("system.cpu.") + name + ".norm.pct", round(4, frac));
    d.Set(std::string("system.cpu.") + name + ".pct", round(4, cores * frac));
  }
  return {std::move(d)};
}

std::vector<Doc> memoryDoc(const Snapshot& s, SystemTime now) {
  const MemInfo& m = s.mem;
  if (!m.ok) return {};
  Doc d = telemetry::New("metric", "tarn.system.memory", now);
  const double total = static_cast<double>(m.total);
  const uint64_t used = delta(m.free, m.total);
  // "used" counts caches as used memory, "actual" does not. With 16 GB in total, 2 GB free and 10
  // GB available, used is 14 GB (0.875) and actual used is 6 GB (0.375).
  const uint64_t actualUsed = delta(m.available, m.total);
  d.Set("system.memory.total", I(m.total));
  d.Set("system.memory.free", I(m.free));
  d.Set("system.memory.used.bytes", I(used));
  d.Set("system.memory.used.pct", round(4, ratio(static_cast<double>(used), total)));
  d.Set("system.memory.actual.free", I(m.available));
  d.Set("system.memory.actual.used.bytes", I(actualUsed));
  d.Set("system.memory.actual.used.pct", round(4, ratio(static_cast<double>(actualUsed), total)));
  if (m.cached != 0) d.Set("system.memory.cached", I(m.cached));
  d.Set("system.memory.swap.total", I(m.swapTotal));
  // A host without swap reports a total of 0 and no other swap fields, which keeps it distinct
  // from a host whose swap is unused.
  if (m.swapTotal != 0) {
    const uint64_t swapUsed = delta(m.swapFree, m.swapTotal);
    d.Set("system.memory.swap.free", I(m.swapFree));
    d.Set("system.memory.swap.used.bytes", I(swapUsed));
    d.Set("system.memory.swap.used.pct",
          round(4, ratio(static_cast<double>(swapUsed), static_cast<double>(m.swapTotal))));
  }
  return {std::move(d)};
}

// A volume's new point is stored before the estimate is made, so the trend includes the current
// sample. Entries with a total of 0 are skipped and also lose their history at the end.
std::vector<Doc> filesystemDocs(History& history, const Snapshot& s, SystemTime now,
                                SteadyTime steadyNow) {
  std::vector<Doc> out;
  std::vector<std::string> seen;
  for (const FsInfo& fs : s.filesystems) {
    if (fs.total == 0) continue;
    seen.push_back(fs.mount);
    Doc d = telemetry::New("metric", "tarn.system.filesystem", now);
    const uint64_t used = delta(fs.free, fs.total);
    d.Set("system.filesystem.mount_point", fs.mount);
    d.Set("system.filesystem.device_name", fs.device);
    d.Set("system.filesystem.type", fs.fsType);
    d.Set("system.filesystem.total", I(fs.total));
    d.Set("system.filesystem.free", I(fs.free));
    d.Set("system.filesystem.available", I(fs.avail));
    d.Set("system.filesystem.used.bytes", I(used));
    // The divisor is used plus available, not the total, so space reserved for the superuser does
    // not hide a full disk. With total 100, free 10 and available 5, used is 90 and the share is
    // 90 / 95 = 0.9474.
    d.Set("system.filesystem.used.pct",
          round(4, ratio(static_cast<double>(used),
                         static_cast<double>(used) + static_cast<double>(fs.avail))));
    d.Set("tarn.filesystem.read_only", fs.readOnly);

    std::vector<Point>& pts = history[fs.mount];
    pts.push_back(Point{steadyNow, static_cast<double>(fs.avail), fs.freeInodes});
    // The search stops before the last element, so the point just added survives even when the
    // older ones have all expired. Points are in time order, so everything before the first recent
    // one can go.
    auto keep = std::find_if(pts.begin(), pts.end() - 1,
                             [&](const Point& p) { return steadyNow - p.t <= kHistorySpan; });
    pts.erase(pts.begin(), keep);
    if (auto eta = fillETA(pts, [](const Point& p) { return p.avail; })) {
      d.Set("tarn.filesystem.fill_eta_seconds", *eta);
    }
    out.push_back(std::move(d));
  }
  // A mount missing from even one sample starts over: when it returns it needs three points and 30
  // minutes again before it gets an estimate.
  std::erase_if(history, [&](const auto& kv) {
    return std::find(seen.begin(), seen.end(), kv.first) == seen.end();
  });
  return out;
}

std::vector<Doc> diskDocs(const Snapshot*, SystemTime now, double, const Snapshot& s) {
  std::vector<Doc> out;
  for (const DiskRates& r : s.diskRates) {
    Doc d = telemetry::New("metric", "tarn.system.diskio", now);
    d.Set("system.diskio.name", r.name);
    d.Set("tarn.diskio.read.bytes_per_sec", round(1, r.readBps));
    d.Set("tarn.diskio.write.bytes_per_sec", round(1, r.writeBps));
    d.Set("tarn.diskio.read.ops_per_sec", round(2, r.readOps));
    d.Set("tarn.diskio.write.ops_per_sec", round(2, r.writeOps));
    d.Set("tarn.diskio.read.await_ms", round(2, r.readAwaitMs));
    d.Set("tarn.diskio.write.await_ms", round(2, r.writeAwaitMs));
    // The snapshot holds utilization on a 0 to 100 scale, so it is divided to match the other
    // fractions.
    d.Set("tarn.diskio.utilization.pct", round(4, r.utilizationPct / 100));
    d.Set("tarn.diskio.queue", round(2, r.queueLength));
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Doc> networkDocs(const Snapshot* prev, SystemTime now, double dt, const Snapshot& s) {
  // The keys are views into the names held by prev and the values point at its entries, so prev
  // must stay unchanged while the map is in use.
  std::map<std::string_view, const NicCounters*> before;
  if (prev != nullptr) {
    for (const NicCounters& n : prev->nics) before[n.name] = &n;
  }
  std::vector<Doc> out;
  for (const NicCounters& n : s.nics) {
    Doc d = telemetry::New("metric", "tarn.system.network", now);
    d.Set("system.network.name", n.name);
    d.Set("system.network.in.bytes", I(n.inBytes));
    d.Set("system.network.out.bytes", I(n.outBytes));
    d.Set("system.network.in.packets", I(n.inPackets));
    d.Set("system.network.out.packets", I(n.outPackets));
    d.Set("system.network.in.errors", I(n.inErrors));
    d.Set("system.network.out.errors", I(n.outErrors));
    d.Set("system.network.in.dropped", I(n.inDropped));
    d.Set("system.network.out.dropped", I(n.outDropped));
    d.Set("tarn.network.oper_state", n.operState);
    d.Set("tarn.network.mac", n.mac);
    if (n.speedBps != 0) d.Set("tarn.network.speed_bps", I(n.speedBps));
    auto it = before.find(n.name);
    // An adapter that is new since the last sample still gets its running totals, just no rates,
    // because its whole count would otherwise look like one interval's traffic.
    if (it != before.end() && dt > 0) {
      const NicCounters& p = *it->second;
      auto per = [&](uint64_t a, uint64_t b) { return static_cast<double>(delta(a, b)) / dt; };
      const double in = per(p.inBytes, n.inBytes), out2 = per(p.outBytes, n.outBytes);
      d.Set("tarn.network.in.bytes_per_sec", round(1, in));
      d.Set("tarn.network.out.bytes_per_sec", round(1, out2));
      d.Set("tarn.network.in.packets_per_sec", round(2, per(p.inPackets, n.inPackets)));
      d.Set("tarn.network.out.packets_per_sec", round(2, per(p.outPackets, n.outPackets)));
      d.Set("tarn.network.in.errors_per_sec", round(3, per(p.inErrors, n.inErrors)));
      d.Set("tarn.network.out.errors_per_sec", round(3, per(p.outErrors, n.outErrors)));
      d.Set("tarn.network.in.dropped_per_sec", round(3, per(p.inDropped, n.inDropped)));
      d.Set("tarn.network.out.dropped_per_sec", round(3, per(p.outDropped, n.outDropped)));
      const uint64_t inPk = delta(p.inPackets, n.inPackets);
      const uint64_t outPk = delta(p.outPackets, n.outPackets);
      // The ratio is errors per packet within this interval, so 5 new errors among 1000 new
      // packets give 0.005. Without new packets the field is left out, since 0 would claim an
      // error-free transfer.
      if (inPk > 0) {
        d.Set("tarn.network.in.error_ratio",
              round(5, static_cast<double>(delta(p.inErrors, n.inErrors)) /
                           static_cast<double>(inPk)));
      }
      if (outPk > 0) {
        d.Set("tarn.network.out.error_ratio",
              round(5, static_cast<double>(delta(p.outErrors, n.outErrors)) /
                           static_cast<double>(outPk)));
      }
      if (n.speedBps != 0) {
        const double speed = static_cast<double>(n.speedBps);
        // The factor 8 turns bytes into bits to match the link speed: 12500000 bytes per second on
        // a 1000000000 bit/s link is 0.1.
        d.Set("tarn.network.in.utilization", round(4, 8 * in / speed));
        d.Set("tarn.network.out.utilization", round(4, 8 * out2 / speed));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Doc> processDocs(ProcBaselines& base, SystemTime now, SteadyTime steadyNow,
                             const Snapshot& s) {
  std::vector<Doc> out;
  if (!s.procStates.empty()) {
    Doc d = telemetry::New("metric", "tarn.system.process_summary", now);
    int64_t total = 0;
    for (const auto& [state, count] : s.procStates) {
      d.Set("system.process.summary." + state, count);
      total += count;
    }
    d.Set("system.process.summary.total", total);
    out.push_back(std::move(d));
  }
  // Returning here leaves the baselines alone, so the next sample that lists processes divides by
  // the full time since the last one that did.
  if (s.procs.empty()) return out;

  const double dt = base.at ? std::chrono::duration<double>(steadyNow - *base.at).count() : 0;
  const double cores = s.cores > 0 ? static_cast<double>(s.cores) : 1;
  std::map<int64_t, double> ticks;
  std::map<int64_t, double> cpu;
  for (const ProcInfo& p : s.procs) {
    ticks[p.pid] = p.cpuTicks;
    auto it = base.cpu.find(p.pid);
    // CPU time below the baseline means the pid now belongs to another process, so no rate is
    // taken and cpuOf reports 0. Otherwise 3 CPU seconds over 10 seconds on 4 cores give 3 / 10 /
    // 4 = 0.075.
    if (it != base.cpu.end() && dt > 0 && it->second <= p.cpuTicks) {
      cpu[p.pid] = (p.cpuTicks - it->second) / dt / cores;
    }
  }
  // Replaced after the loop, which still compares with the old values. Swapping the whole map also
  // drops the pids of processes that ended.
  base.cpu = std::move(ticks);
  auto cpuOf = [&](const ProcInfo& p) {
    auto it = cpu.find(p.pid);
    return it == cpu.end() ? 0.0 : it->second;
  };

  std::vector<const ProcInfo*> byCpu, byMem;
  byCpu.reserve(s.procs.size());
  for (const ProcInfo& p : s.procs) byCpu.push_back(&p);
  byMem = byCpu;
  const size_t k = std::min(kTopProcesses, byCpu.size());
  // Just the first k places need sorting, and k is capped at the list size so the middle iterator
  // stays in range. On the first sample every CPU figure is 0 and the order among equals is
  // unspecified.
  std::partial_sort(byCpu.begin(), byCpu.begin() + k, byCpu.end(),
                    [&](const ProcInfo* a, const ProcInfo* b) { return cpuOf(*a) > cpuOf(*b); });
  std::partial_sort(byMem.begin(), byMem.begin() + k, byMem.end(),
                    [](const ProcInfo* a, const ProcInfo* b) { return a->rssBytes > b->rssBytes; });
  std::vector<const ProcInfo*> picked(byCpu.begin(), byCpu.begin() + k);
  for (size_t i = 0; i < k; ++i) {
    const ProcInfo* p = byMem[i];
    // Searching the first k entries is enough: those came from the CPU ranking, and the entries
    // added after them come from the memory ranking, which holds each process once.
    bool taken = std::any_of(picked.begin(), picked.begin() + k,
                             [&](const ProcInfo* q) { return q->pid == p->pid; });
    if (!taken) picked.push_back(p);
  }

  std::map<int64_t, std::pair<uint64_t, uint64_t>> io;
  for (const ProcInfo* p : picked) {
    Doc d = telemetry::New("metric", "tarn.system.process", now);
    d.Set("process.pid", p->pid);
    if (p->ppid > 0) d.Set("process.parent.pid", p->ppid);
    d.Set("process.name", p->name);
    d.Set("process.executable", p->executable);
    d.Set("process.command_line", trimSpace(p->cmdline));
    d.Set("user.name", p->user);
    d.Set("system.process.cpu.total.norm.pct", round(4, cpuOf(*p)));
    d.Set("system.process.memory.rss.bytes", I(p->rssBytes));
    if (s.mem.total != 0) {
      d.Set("system.process.memory.rss.pct",
            round(4, static_cast<double>(p->rssBytes) / static_cast<double>(s.mem.total)));
    }
    if (p->threads > 0) d.Set("system.process.num_threads", p->threads);
    if (p->fds > 0) d.Set("system.process.fd.open", p->fds);
    if (p->hasIO) {
      d.Set("system.process.io.read_bytes", I(p->ioRead));
      d.Set("system.process.io.write_bytes", I(p->ioWrite));
      // Just the reported processes are remembered, so one that newly enters the ranking shows its
      // I/O totals at once and its I/O rates from the next sample in which it is reported.
      io[p->pid] = {p->ioRead, p->ioWrite};
      auto it = base.io.find(p->pid);
      if (it != base.io.end() && dt > 0) {
        d.Set("tarn.process.io.read_bytes_per_sec",
              round(1, static_cast<double>(delta(it->second.first, p->ioRead)) / dt));
        d.Set("tarn.process.io.write_bytes_per_sec",
              round(1, static_cast<double>(delta(it->second.second, p->ioWrite)) / dt));
      }
    }
    out.push_back(std::move(d));
  }
  // The I/O figures and the time are replaced together with the CPU figures above, because dt is
  // shared by the CPU and I/O rates of the next sample.
  base.io = std::move(io);
  base.at = steadyNow;
  return out;
}

std::vector<Doc> socketAndKernelDocs(const Snapshot*, SystemTime now, double, const Snapshot& s) {
  const SocketSummary& k = s.sockets;
  if (!k.ok) return {};
  Doc d = telemetry::New("metric", "tarn.system.socket_summary", now);
  d.Set("system.socket.summary.tcp.all.count", k.tcpTotal);
  d.Set("system.socket.summary.tcp.all.listening", k.listening);
  d.Set("system.socket.summary.tcp.all.established", k.established);
  d.Set("system.socket.summary.tcp.all.time_wait", k.timeWait);
  d.Set("system.socket.summary.tcp.all.close_wait", k.closeWait);
  d.Set("system.socket.summary.udp.all.count", k.udpTotal);
  return {std::move(d)};
}

// The snapshot lists just failed services, which is why the should-be-running flag is the constant
// true.
std::vector<Doc> serviceDocs(SystemTime now, const Snapshot& s) {
  std::vector<Doc> out;
  for (const ServiceInfo& svc : s.failedServices) {
    Doc d = telemetry::New("state", "tarn.system.service", now);
    d.Set("service.name", svc.name);
    d.Set("service.state", svc.state);
    d.Set("tarn.service.start_type", svc.startType);
    d.Set("tarn.service.description", svc.description);
    d.Set("tarn.service.should_be_running", true);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tarn::sysmetrics
