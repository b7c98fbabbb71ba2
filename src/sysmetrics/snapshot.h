// The host snapshot: one minute's picture of the host (CPU, memory, page file or swap, local
// filesystems, physical-disk activity, network adapters, processes, sockets and failed services)
// as the Windows sample or the Linux reader fills it. A plain value owned by whoever holds it;
// the empty snapshot (value-initialised) is what a failed sample gives: no `cpuPct`, `mem.ok` and
// `sockets.ok` false, no lists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn::sysmetrics {

// Shares of processor time in percent (0 to 100).
struct CpuPct {
  double user = 0;
  double system = 0;
  double idle = 0;
  double iowait = 0;
  double steal = 0;
};

// Byte counts.
struct MemInfo {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t available = 0;
  uint64_t cached = 0;
  uint64_t buffers = 0;
  uint64_t swapTotal = 0;
  uint64_t swapFree = 0;
  bool ok = false;  // the memory figures were read; false marks a failed sample
};

struct FsInfo {
  std::string mount;
  std::string device;
  std::string fsType;
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t avail = 0;
  bool readOnly = false;
  double freeInodes = 0;  // not read on either platform yet
};

// Rates over the sample's interval.
struct DiskRates {
  std::string name;
  double readBps = 0;
  double writeBps = 0;
  double readOps = 0;
  double writeOps = 0;
  double readAwaitMs = 0;
  double writeAwaitMs = 0;
  double utilizationPct = 0;  // 0 to 100
  double queueLength = 0;
};

// Cumulative counters since the adapter came up.
struct NicCounters {
  std::string name;
  uint64_t inBytes = 0;
  uint64_t outBytes = 0;
  uint64_t inPackets = 0;
  uint64_t outPackets = 0;
  uint64_t inErrors = 0;
  uint64_t outErrors = 0;
  uint64_t inDropped = 0;
  uint64_t outDropped = 0;
  uint64_t speedBps = 0;  // link speed in bits per second, 0 when unknown
  std::string operState;
  std::string mac;
};

struct ProcInfo {
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string name;
  std::string executable;
  std::string cmdline;
  std::string user;
  std::string state;    // running, sleeping, ... ("" from the Windows sample)
  double cpuTicks = 0;  // processor seconds since the process started
  uint64_t rssBytes = 0;
  int64_t threads = 0;
  int64_t fds = 0;  // open descriptors (handles on Windows)
  uint64_t ioRead = 0;
  uint64_t ioWrite = 0;
  bool hasIO = false;
};

struct SocketSummary {
  int64_t listening = 0;
  int64_t established = 0;
  int64_t timeWait = 0;
  int64_t closeWait = 0;
  int64_t tcpTotal = 0;
  int64_t udpTotal = 0;
  bool ok = false;
};

struct ServiceInfo {
  std::string name;
  std::string state;
  std::string startType;
  std::string description;
};

struct Snapshot {
  int64_t cores = 0;
  std::optional<CpuPct> cpuPct;
  MemInfo mem;
  std::vector<FsInfo> filesystems;
  std::vector<DiskRates> diskRates;
  std::vector<NicCounters> nics;
  std::vector<ProcInfo> procs;
  std::map<std::string, int64_t> procStates;  // empty when there are no processes
  SocketSummary sockets;
  std::vector<ServiceInfo> failedServices;
};

// Where the collectors write their one-line failure messages ("tarn: ...\n").
using LogFn = std::function<void(const std::string& line)>;
void LogToStderr(const std::string& line);

}  // namespace tarn::sysmetrics
