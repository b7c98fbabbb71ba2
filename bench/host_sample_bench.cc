// The Linux host sample against the floor of what it must read, and the Windows sample parser
// against the JSON reader alone.
//
// BM_HostSample/N: one steady-state sample (collect and every document) with N extra sleeping
// processes. BM_ProcFloor/N: reading, without parsing, what a sample reads: per process stat,
// status, cmdline, io, the exe link and the fd directory; the system files; one statvfs per
// filesystem. BM_ParseWindowsSample: parseWindowsSample of a 300-process sample;
// BM_JsonParseFloor: nlohmann::json::parse of the same bytes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host_stats.h"
#include "support/fake_platform.h"
#include "sysmetrics/linux_host.h"
#include "sysmetrics/sampler.h"
#include "sysmetrics/windows_sample.h"

// POSIX leaves declaring environ to the program. Sleepers hands it to posix_spawnp so that the
// children get this process's environment.
extern char** environ;

namespace {

using namespace tarn;
using namespace tarn::sysmetrics;

// N sleeping children, ended by PID when the benchmark is done with them.
class Sleepers {
 public:
  // A spawn that fails is skipped without an error, so fewer than n children may be running. The
  // children sleep for an hour, which bounds how long they last if the destructor never runs.
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid;
      // argv takes pointers to non-const char, which string literals don't convert to, hence the
      // local arrays.
      char arg0[] = "sleep", arg1[] = "3600";
      char* argv[] = {arg0, arg1, nullptr};
      // pid is only meaningful when posix_spawnp returns 0, so nothing else may reach pids_, whose
      // entries are later passed to kill.
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  // Signals all children before waiting for the first, so they end side by side. Without the
  // waitpid loop they would stay as zombies, still listed in /proc, and add to the process count
  // of the benchmarks that run next.
  ~Sleepers() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  // Children started here and not yet reaped. The kernel can't give such a PID to another process,
  // so the destructor's kill reaches only these children.
  std::vector<pid_t> pids_;
};

void BM_HostSample(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  tarn::testing::FakePlatform os;
  platform::HostStats host;
  LinuxHost reader(os, host);
  std::atomic<int64_t> errors{0};
  Sampler sampler(
      [&](const CancelToken& c) {
        auto s = reader.Collect(c);
        // A failed Collect becomes an empty Snapshot, so the benchmark carries on instead of
        // stopping.
        return s ? std::move(*s) : Snapshot{};
      },
      &std::chrono::steady_clock::now, &errors);
  sampler.Sample(std::chrono::system_clock::now(), {});  // the first one measures 250 ms
  size_t docs = 0;
  for (auto _ : state) {
    auto out = sampler.Sample(std::chrono::system_clock::now(), {});
    // Overwritten each time: the counter shows the last sample's documents, not a sum.
    docs = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["docs"] = static_cast<double>(docs);
}
// The two arguments separate fixed cost from cost per process: if 1000 sleepers add 30 ms to a
// sample, each process costs about 30 us.
BENCHMARK(BM_HostSample)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// The reading alone, without the documents: splits BM_HostSample's cost.
void BM_HostCollect(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  tarn::testing::FakePlatform os;
  platform::HostStats host;
  LinuxHost reader(os, host);
  (void)reader.Collect({});
  // The reader is kept across iterations and has already collected once, untimed, so first-use
  // work stays out of the figure.
  for (auto _ : state) benchmark::DoNotOptimize(reader.Collect({}));
}
BENCHMARK(BM_HostCollect)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ProcFloor(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  platform::HostStats host;
  // Mount points are worked out once, before timing. The loop reads the same two files again but
  // doesn't parse them, which keeps parsing out of the floor.
  std::vector<std::string> mounts;
  {
    std::string types, info;
    (void)platform::ReadSmallFile("/proc/filesystems", types);
    (void)platform::ReadSmallFile("/proc/self/mountinfo", info);
    for (const MountEntry& m :
         LocalFilesystems(ParseMountinfo(info), ParseDiskFilesystemTypes(types))) {
      mounts.push_back(m.mount);
    }
  }
  const char* systemFiles[] = {"/proc/meminfo",
                               "/proc/stat",
                               "/proc/diskstats",
                               "/proc/filesystems",
                               "/proc/self/mountinfo",
                               "/proc/net/dev",
                               "/proc/net/tcp",
                               "/proc/net/tcp6",
                               "/proc/net/udp",
                               "/proc/net/udp6",
                               "/sys/devices/system/cpu/online"};
  std::string buf;
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset per pass, so the counter gives the bytes of one pass.
    bytes = 0;
    for (const char* f : systemFiles) {
      (void)platform::ReadSmallFile(f, buf);
      bytes += buf.size();
    }
    for (const std::string& m : mounts) benchmark::DoNotOptimize(host.StatFs(m));
    // Which block devices are disks, and each interface's type, state, speed and address.
    if (auto disks = platform::ListDir("/sys/block")) {
      for (const std::string& d : *disks) {
        benchmark::DoNotOptimize(platform::PathExists("/sys/block/" + d + "/device"));
      }
    }
    if (auto nics = platform::ListDir("/sys/class/net")) {
      for (const std::string& n : *nics) {
        for (const char* f : {"/type", "/operstate", "/speed", "/address"}) {
          // Some interfaces refuse a read of speed, loopback for one, so only successful reads
          // count.
          if (platform::ReadSmallFile("/sys/class/net/" + n + f, buf)) bytes += buf.size();
        }
      }
    }
    auto names = platform::ListDir("/proc");
    if (!names) continue;
    std::string base;
    for (const std::string& n : *names) {
      // Keeps the process directories: PIDs have no leading zero, so "1234" passes while "self"
      // and "meminfo" are skipped.
      if (n.empty() || n[0] < '1' || n[0] > '9') continue;
      base = "/proc/" + n + "/";
      for (const char* f : {"stat", "status", "cmdline", "io"}) {
        // A process can exit after /proc was listed, and io may be unreadable for other users'
        // processes. Such reads add nothing.
        if (platform::ReadSmallFile(base + f, buf)) bytes += buf.size();
      }
      benchmark::DoNotOptimize(host.ReadLink(base + "exe"));
      benchmark::DoNotOptimize(platform::CountDirEntries(base + "fd"));
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProcFloor)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// A 300-process sample in PowerShell 5.1's compressed form.
std::string windowsSample() {
  std::string s =
      R"({"Cores":8,"Cpu":{"Total":12,"User":8,"Priv":4,"Idle":88},"Mem":{"TotalKB":33417236,)"
      R"("FreeKB":12000000,"Available":14000000000,"Cache":6000000000},"PageFileMB":)"
      R"({"Allocated":4864,"Used":512},"Volumes":[{"DeviceID":"C:","Size":511101767680,)"
      R"("FreeSpace":200000000000,"FileSystem":"NTFS"}],"Disks":[{"Name":"0 C:",)"
      R"("DiskReadBytesPersec":10240,"DiskWriteBytesPersec":20480,"DiskReadsPersec":3,)"
      R"("DiskWritesPersec":5,"AvgDisksecPerRead":0.0015,"AvgDisksecPerWrite":0.002,)"
      R"("PercentIdleTime":97,"CurrentDiskQueueLength":0}],"Adapters":[{"Name":"Ethernet",)"
      R"("Status":"Up","ReceiveLinkSpeed":1000000000,"MacAddress":"00-15-5D-01-02-03"}],)"
      R"("NetStats":[{"Name":"Ethernet","ReceivedBytes":123456789,"SentBytes":98765432,)"
      R"("ReceivedUnicastPackets":1000,"ReceivedMulticastPackets":20,)"
      R"("ReceivedBroadcastPackets":5,"SentUnicastPackets":900,"SentMulticastPackets":10,)"
      R"("SentBroadcastPackets":2,"ReceivedDiscardedPackets":0,"ReceivedPacketErrors":0,)"
      R"("OutboundDiscardedPackets":0,"OutboundPacketErrors":0}],"Tcp":[{"Name":"Listen",)"
      R"("Count":40},{"Name":"Established","Count":25}],"Udp":30,"Procs":[)";
  for (int i = 0; i < 300; ++i) {
    // JSON allows no trailing comma, so the separator goes before every entry but the first.
    if (i > 0) s += ",";
    // Gives the distinct IDs 1000, 1004 and so on up to 2196.
    const std::string id = std::to_string(1000 + i * 4);
    s += R"({"Id":)" + id +
         R"(,"Name":"svchost","Path":"C:\\Windows\\System32\\svchost.exe",)"
         R"("User":"NT AUTHORITY\\SYSTEM","Cpu":12.34375,"Rss":15728640,"Threads":12,)"
         R"("Handles":480,"IoRead":1048576,"IoWrite":65536,"Ppid":812,"Cmd":)"
         R"("C:\\Windows\\system32\\svchost.exe -k netsvcs -p -s Schedule \u0027x\u0027"})";
  }
  s += R"(],"FailedServices":[]})";
  return s;
}

void BM_ParseWindowsSample(benchmark::State& state) {
  const std::string text = windowsSample();
  for (auto _ : state) benchmark::DoNotOptimize(parseWindowsSample(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWindowsSample);

void BM_JsonParseFloor(benchmark::State& state) {
  const std::string text = windowsSample();
  for (auto _ : state) {
    // The arguments after the range mean no callback and no exceptions: bad input would give a
    // discarded value. Freeing the parsed tree falls inside the timed loop too.
    benchmark::DoNotOptimize(nlohmann::json::parse(text.begin(), text.end(), nullptr, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseFloor);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
