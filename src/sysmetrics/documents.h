// The metric documents of one host sample: CPU, memory, filesystems (with the fill-time
// estimate), disk I/O, network, processes, sockets and failed services, each built from the
// current snapshot and, for rates, the previous one. No value that cannot be encoded (NaN,
// infinity) reaches a document: every division has its zero case.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sysmetrics/snapshot.h"
#include "telemetry/doc.h"

namespace tarn::sysmetrics {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using telemetry::Doc;

// `x` to `n` decimals, halves away from zero; 0 for NaN and infinity.
double round(int n, double x);

// One history entry of a volume, timed by the steady clock.
struct Point {
  SteadyTime t;
  double avail = 0;
  double freeInodes = 0;
};
// Free-space history per mount, oldest first.
using History = std::map<std::string, std::vector<Point>>;
inline constexpr std::chrono::hours kHistorySpan{6};

// Seconds until value(point) reaches 0 on a least-squares linear trend, counted from the last
// point's value. None with fewer than 3 points, less than 30 minutes between the first and the
// last, a trend that does not fall, or an estimate beyond the signed 64-bit range.
std::optional<int64_t> fillETA(const std::vector<Point>& points,
                               const std::function<double(const Point&)>& value);

std::vector<Doc> cpuDocs(const Snapshot& s, SystemTime now);
std::vector<Doc> memoryDoc(const Snapshot& s, SystemTime now);
// Appends a point per volume to `history` (dropping points older than six hours, and volumes
// no longer listed) and estimates each volume's fill time from it.
std::vector<Doc> filesystemDocs(History& history, const Snapshot& s, SystemTime now,
                                SteadyTime steadyNow);
std::vector<Doc> diskDocs(const Snapshot* prev, SystemTime now, double dt, const Snapshot& s);
// Rates need the previous snapshot's adapter of the same name and dt > 0.
std::vector<Doc> networkDocs(const Snapshot* prev, SystemTime now, double dt, const Snapshot& s);

// Per-process CPU seconds and I/O bytes of the last sample that listed processes, and when it
// was taken: rates divide by the time since then, not since the previous (maybe failed) sample.
struct ProcBaselines {
  std::map<int64_t, double> cpu;                        // all processes
  std::map<int64_t, std::pair<uint64_t, uint64_t>> io;  // reported processes with I/O
  std::optional<SteadyTime> at;
};
inline constexpr size_t kTopProcesses = 20;
// The summary, then up to 20 processes by CPU and 20 more by memory; updates `base` when the
// snapshot lists processes.
std::vector<Doc> processDocs(ProcBaselines& base, SystemTime now, SteadyTime steadyNow,
                             const Snapshot& s);
std::vector<Doc> socketAndKernelDocs(const Snapshot* prev, SystemTime now, double dt,
                                     const Snapshot& s);
std::vector<Doc> serviceDocs(SystemTime now, const Snapshot& s);

}  // namespace tarn::sysmetrics
