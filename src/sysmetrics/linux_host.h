// The Linux host sample: the same Snapshot the Windows sample gives, read from /proc and /sys.
// The text parsers are pure functions; LinuxHost reads the files below the roots it is given
// (tests point it at a fixture tree) and keeps the previous CPU and disk counters so it can
// report rates. OS calls go through platform::HostStats. Not thread-safe: one sampler owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/host_stats.h"
#include "platform/platform.h"
#include "sysmetrics/snapshot.h"

namespace tarn::sysmetrics {

// ---- /proc/stat ----
// The aggregate "cpu" line, in clock ticks.
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};
std::optional<CpuTimes> ParseProcStatCpu(std::string_view text);
// Shares of the interval between two readings (user = user+nice, system = system+irq+softirq);
// each delta is clamped at 0 and a zero total gives none.
std::optional<CpuPct> CpuPctBetween(const CpuTimes& prev, const CpuTimes& cur);
// The number of processors in a kernel CPU list such as "0-3,6"; 0 when it does not parse.
int ParseCpuList(std::string_view text);

// ---- /proc/meminfo ----
// kB values times 1024. kInvalidArgument without MemTotal.
Result<MemInfo> ParseMeminfo(std::string_view text);

// ---- mounts ----
struct MountEntry {
  std::string devNo;  // "major:minor"
  std::string mount;
  std::string fsType;
  std::string source;
  bool readOnly = false;
};
// /proc/self/mountinfo, with octal escapes ("\040") decoded. Malformed lines are skipped.
std::vector<MountEntry> ParseMountinfo(std::string_view text);
// The file system types of /proc/filesystems that need a block device (no "nodev").
std::set<std::string> ParseDiskFilesystemTypes(std::string_view text);
// Local disk file systems (a type in `diskTypes`, or overlay; never squashfs, erofs or iso9660
// images, never a network file system), one per device number with its shortest mount point, in
// the order of first appearance.
std::vector<MountEntry> LocalFilesystems(const std::vector<MountEntry>& mounts,
                                         const std::set<std::string>& diskTypes);

// ---- /proc/diskstats ----
struct DiskCounters {
  std::string name;
  uint64_t reads = 0, readSectors = 0, readMs = 0;
  uint64_t writes = 0, writeSectors = 0, writeMs = 0;
  uint64_t inProgress = 0, ioMs = 0;
};
std::vector<DiskCounters> ParseDiskstats(std::string_view text);
// Rates over `dtSeconds` (> 0): 512-byte sectors, await = delta ms / delta operations,
// utilisation = delta I/O time / interval (at most 100 %), queue = I/Os in progress now.
DiskRates DiskRatesBetween(const DiskCounters& prev, const DiskCounters& cur, double dtSeconds);

// ---- /proc/net ----
// Counters of every interface of /proc/net/dev (state, speed and address are not in it).
std::vector<NicCounters> ParseNetDev(std::string_view text);
// Adds the lines of /proc/net/tcp or tcp6 to `s` (every line to tcpTotal).
void AddTcpSockets(std::string_view text, SocketSummary& s);
// The number of sockets in /proc/net/udp or udp6.
int64_t CountUdpSockets(std::string_view text);

// ---- /proc/[pid] ----
struct PidStat {
  std::string name;  // up to the last ")", so names holding ") (" survive
  char state = '?';
  int64_t ppid = 0;
  uint64_t utime = 0, stime = 0;  // clock ticks
  int64_t threads = 0;
};
std::optional<PidStat> ParsePidStat(std::string_view text);
// running, sleeping, disk_sleep, stopped, zombie, idle, dead or unknown.
std::string_view ProcStateName(char letter);
struct PidStatus {
  std::optional<uint32_t> euid;
  uint64_t rssKB = 0;
};
PidStatus ParsePidStatus(std::string_view text);
// rchar and wchar of /proc/[pid]/io; false when they are missing.
bool ParsePidIo(std::string_view text, uint64_t& read, uint64_t& written);
// The NUL-separated command line with spaces between the arguments.
std::string CmdlineText(std::string_view raw);

// ---- systemd ----
// `systemctl list-units --type=service --state=failed --no-legend --plain --full`: name without
// ".service", state = SUB, description = the rest.
std::vector<ServiceInfo> ParseFailedUnits(std::string_view text);
// `systemctl is-enabled` prints one line per unit, in order; sets each startType.
void ApplyStartTypes(std::string_view text, std::vector<ServiceInfo>& services);

struct LinuxRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string run = "/run";  // systemd is PID 1 when run/systemd/system exists
};

class LinuxHost {
 public:
  // `os` runs systemctl; `host` answers the OS calls. Both must outlive this object.
  // `firstInterval` is how long the first call measures CPU and disk activity.
  LinuxHost(platform::Platform& os, platform::HostStats& host, LinuxRoots roots = {},
            std::chrono::milliseconds firstInterval = std::chrono::milliseconds(250));

  // One sample. Fails only when /proc/meminfo cannot be read; everything else that cannot be
  // read is left empty. A process that ends while it is read is left out.
  Result<Snapshot> Collect(const CancelToken& cancel);

 private:
  struct Counters {
    std::optional<CpuTimes> cpu;
    std::vector<DiskCounters> disks;
    std::chrono::steady_clock::time_point at;
  };
  Counters readCounters();
  std::set<std::string> physicalDisks();
  void readFilesystems(Snapshot& s);
  void readNics(Snapshot& s);
  void readProcs(Snapshot& s);
  void readSockets(Snapshot& s);
  void readServices(Snapshot& s, const CancelToken& cancel);

  platform::Platform& os_;
  platform::HostStats& host_;
  LinuxRoots roots_;
  std::chrono::milliseconds firstInterval_;
  std::optional<Counters> prev_;
  std::string buf_;  // reused for every small file
};

}  // namespace tarn::sysmetrics
