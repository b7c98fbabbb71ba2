/*
 * Takes one host sample on Windows by running a fixed PowerShell script and turning the JSON it
 * prints into a Snapshot. The parser walks the tree once through a Decoder, which keeps the first
 * type error and makes later reads do nothing. Some values go straight into the snapshot, while
 * processor, memory, page file and network figures wait in small holding structs. Those are
 * converted and joined only after the walk has ended without an error, so the order of properties
 * in the JSON does not matter. The collecting function logs a failure and hands back an empty
 * snapshot, so one bad value costs the whole sample.
 */
#include "sysmetrics/windows_sample.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/powershell.h"

namespace tarn::sysmetrics {

// Every query that fails yields nothing (SilentlyContinue); the lists are forced with @() so a
// single element still prints as a list, and each process is joined with its Win32_Process row
// through one table indexed by process ID.
const std::string_view kWindowsSampleScript =
    "$ErrorActionPreference='SilentlyContinue';$ProgressPreference='SilentlyContinue';"
    "$os=Get-CimInstance Win32_OperatingSystem;"
    "$cs=Get-CimInstance Win32_ComputerSystem;"
    "$cpu=Get-CimInstance Win32_PerfFormattedData_PerfOS_Processor -Filter \"Name='_Total'\";"
    "$mem=Get-CimInstance Win32_PerfFormattedData_PerfOS_Memory;"
    "$pf=@(Get-CimInstance Win32_PageFileUsage);"
    "$wp=@{};foreach($p in Get-CimInstance Win32_Process){$wp[[int]$p.ProcessId]=$p};"
    "[pscustomobject]@{"
    "Cores=$cs.NumberOfLogicalProcessors;"
    "Cpu=$(if($cpu){[pscustomobject]@{Total=$cpu.PercentProcessorTime;"
    "User=$cpu.PercentUserTime;Priv=$cpu.PercentPrivilegedTime;Idle=$cpu.PercentIdleTime}});"
    "Mem=[pscustomobject]@{TotalKB=$os.TotalVisibleMemorySize;FreeKB=$os.FreePhysicalMemory;"
    "Available=$mem.AvailableBytes;Cache=$mem.CacheBytes};"
    "PageFileMB=[pscustomobject]@{Allocated=($pf|Measure-Object AllocatedBaseSize -Sum).Sum;"
    "Used=($pf|Measure-Object CurrentUsage -Sum).Sum};"
    "Volumes=@(Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3'|ForEach-Object{"
    "[pscustomobject]@{DeviceID=$_.DeviceID;Size=$_.Size;FreeSpace=$_.FreeSpace;"
    "FileSystem=$_.FileSystem}});"
    "Disks=@(Get-CimInstance Win32_PerfFormattedData_PerfDisk_PhysicalDisk|"
    "Where-Object{$_.Name -ne '_Total'}|ForEach-Object{[pscustomobject]@{Name=$_.Name;"
    "DiskReadBytesPersec=$_.DiskReadBytesPersec;DiskWriteBytesPersec=$_.DiskWriteBytesPersec;"
    "DiskReadsPersec=$_.DiskReadsPersec;DiskWritesPersec=$_.DiskWritesPersec;"
    "AvgDisksecPerRead=$_.AvgDisksecPerRead;AvgDisksecPerWrite=$_.AvgDisksecPerWrite;"
    "PercentIdleTime=$_.PercentIdleTime;CurrentDiskQueueLength=$_.CurrentDiskQueueLength}});"
    "Adapters=@(Get-NetAdapter|ForEach-Object{[pscustomobject]@{Name=$_.Name;"
    "Status=[string]$_.Status;ReceiveLinkSpeed=$_.ReceiveLinkSpeed;MacAddress=$_.MacAddress}});"
    "NetStats=@(Get-NetAdapterStatistics|ForEach-Object{[pscustomobject]@{Name=$_.Name;"
    "ReceivedBytes=$_.ReceivedBytes;SentBytes=$_.SentBytes;"
    "ReceivedUnicastPackets=$_.ReceivedUnicastPackets;"
    "ReceivedMulticastPackets=$_.ReceivedMulticastPackets;"
    "ReceivedBroadcastPackets=$_.ReceivedBroadcastPackets;"
    "SentUnicastPackets=$_.SentUnicastPackets;SentMulticastPackets=$_.SentMulticastPackets;"
    "SentBroadcastPackets=$_.SentBroadcastPackets;"
    "ReceivedDiscardedPackets=$_.ReceivedDiscardedPackets;"
    "ReceivedPacketErrors=$_.ReceivedPacketErrors;"
    "OutboundDiscardedPackets=$_.OutboundDiscardedPackets;"
    "OutboundPacketErrors=$_.OutboundPacketErrors}});"
    "Tcp=@(Get-NetTCPConnection|Group-Object State|ForEach-Object{[pscustomobject]@{"
    "Name=[string]$_.Name;Count=$_.Count}});"
    "Udp=@(Get-NetUDPEndpoint).Count;"
    "Procs=@(Get-Process -IncludeUserName|ForEach-Object{$w=$wp[$_.Id];[pscustomobject]@{"
    "Id=$_.Id;Name=$_.ProcessName;Path=$_.Path;User=$_.UserName;"
    "Cpu=$_.TotalProcessorTime.TotalSeconds;Rss=$_.WorkingSet64;Threads=$_.Threads.Count;"
    "Handles=$_.HandleCount;IoRead=$w.ReadTransferCount;IoWrite=$w.WriteTransferCount;"
    "Ppid=$w.ParentProcessId;Cmd=$w.CommandLine}});"
    "FailedServices=@(Get-CimInstance Win32_Service -Filter "
    "\"StartMode='Auto' AND State<>'Running' AND ExitCode<>0\"|ForEach-Object{"
    "[pscustomobject]@{Name=$_.Name;State=$_.State;StartMode=$_.StartMode;"
    "DisplayName=$_.DisplayName}})"
    "}|ConvertTo-Json -Compress -Depth 4";

namespace {

using json = nlohmann::json;

// Decodes the JSON tree into the snapshot, stopping at the first value of the wrong type. `path`
// names the property being read for the error.
class Decoder {
 public:
  // The error text doubles as the failure flag. This works because fail always writes at least ":
  // " into it.
  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }

  // Calls `f(lowerKey, value)` for each member; null is an absent object, anything else but an
  // object is an error.
  template <typename F>
  void Members(const json& v, std::string_view path, F&& f) {
    // Returning early once an error is set lets callers chain reads without checking each one;
    // their outputs simply keep the values they had.
    if (failed() || v.is_null()) return;
    if (!v.is_object()) return fail(path, "is not an object");
    // One buffer is reused for every key, so the view passed to f is valid only during that call.
    // A nested Members call has its own buffer and leaves this one alone.
    std::string lower;
    for (auto it = v.begin(); it != v.end() && !failed(); ++it) {
      const std::string& k = it.key();
      lower.assign(k);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      f(std::string_view(lower), it.value());
    }
  }

  // A list, a bare object (one element) or null (none).
  template <typename F>
  void Elements(const json& v, std::string_view path, F&& f) {
    if (failed() || v.is_null()) return;
    // A bare object is taken as the single element itself, not as a container whose members are
    // elements.
    if (v.is_object()) return f(v);
    if (!v.is_array()) return fail(path, "is not a list");
    for (const json& e : v) {
      // The element in which an error occurs is still finished and may still be appended by its
      // callback. That does no harm, because the caller drops the whole snapshot when an error is
      // set.
      if (failed()) return;
      f(e);
    }
  }

  // Null writes 0. The unsigned test has to come first, because the JSON library's
  // is_number_integer is also true for unsigned values. 9223372036854775808 is therefore reported
  // as an overflow instead of turning negative, and 3.5 is reported as not an integer.
  void Int(const json& v, std::string_view path, int64_t& out) {
    if (failed()) return;
    if (v.is_null()) {
      out = 0;
    } else if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(path, v.dump() + " overflows a signed integer");
      }
      out = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      out = v.get<int64_t>();
    } else {
      fail(path, v.dump() + " is not an integer");
    }
  }
  // The parser stores plain non-negative integers as unsigned and those with a minus sign as
  // signed. The signed branch is thus what catches -1, which would otherwise wrap to a huge count.
  // The full range up to 18446744073709551615 is accepted.
  void Uint(const json& v, std::string_view path, uint64_t& out) {
    if (failed()) return;
    if (v.is_null()) {
      out = 0;
    } else if (v.is_number_unsigned()) {
      out = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i < 0) return fail(path, v.dump() + " is not an unsigned integer");
      out = static_cast<uint64_t>(i);
    } else {
      fail(path, v.dump() + " is not an unsigned integer");
    }
  }
  // Takes integers as well as fractions, so a rate printed as 12 and one printed as 12.5 both
  // decode.
  void Real(const json& v, std::string_view path, double& out) {
    if (failed()) return;
    if (v.is_null()) {
      out = 0;
    } else if (v.is_number()) {
      out = v.get<double>();
    } else {
      fail(path, v.dump() + " is not a number");
    }
  }
  // Null becomes the empty string, which is how a process without a readable path or command line
  // comes through.
  void Text(const json& v, std::string_view path, std::string& out) {
    if (failed()) return;
    if (v.is_null()) {
      out.clear();
    } else if (v.is_string()) {
      out = v.get_ref<const std::string&>();
    } else {
      fail(path, v.dump() + " is not text");
    }
  }

 private:
  // Keeps the first error only, so the message names the property that stopped the decoding.
  void fail(std::string_view path, const std::string& what) {
    if (err_.empty()) err_ = std::string(path) + ": " + what;
  }
  std::string err_;
};

// The two flags tell a real reading from zeros: present means the value was an object, hasIdle
// means its idle figure was not null. Both are needed before the percentages are published.
struct WinCpu {
  bool present = false;
  bool hasIdle = false;
  double total = 0, user = 0, priv = 0, idle = 0;
};
// Units are mixed here: the first two fields are in kilobytes, the last two already in bytes.
struct WinMem {
  uint64_t totalKB = 0, freeKB = 0, available = 0, cache = 0;
};
// Packets arrive split into unicast, multicast and broadcast, and are added up when the counters
// are built.
struct WinNetStats {
  std::string name;
  uint64_t rxBytes = 0, txBytes = 0, rxUni = 0, rxMulti = 0, rxBroad = 0, txUni = 0, txMulti = 0,
           txBroad = 0, rxDiscard = 0, rxErr = 0, txDiscard = 0, txErr = 0;
};
// Held by adapter name until the statistics, which come from a different cmdlet, can be matched
// with it.
struct WinAdapter {
  std::string status;
  uint64_t speed = 0;
  std::string mac;
};

std::string lower(std::string s) { return AsciiLower(s); }
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<Snapshot> parseWindowsSample(std::string_view output) {
  if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
  // Declared outside the block because output may be pointed at it, and the parse below reads
  // through that view.
  std::string sanitized;
  if (!IsValidUtf8(output)) {
    sanitized = SanitizeUtf8(output);
    output = sanitized;
  }
  // With exceptions off, a syntax error gives a discarded value instead of a throw, so both checks
  // below are needed: one for broken text, one for valid JSON of another shape, such as a list.
  json root = json::parse(output.begin(), output.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Fail(errc::kInvalidArgument, "output is not valid JSON");
  if (!root.is_object()) return Fail(errc::kInvalidArgument, "output is not a JSON object");

  Decoder d;
  Snapshot s;
  WinCpu cpu;
  WinMem mem;
  // Kept as doubles because Measure-Object computes its sum as a double, which may be printed with
  // a fraction that the integer readers would reject.
  double pfAllocated = 0, pfUsed = 0;
  std::vector<WinNetStats> stats;
  std::map<std::string, WinAdapter> adapters;
  bool tcpListed = false;
  int64_t udp = 0;

  // Property names are compared in lower case, so a new branch must spell its key that way.
  // Unknown keys are ignored. The inner lambdas shadow k and v, which there mean the nested
  // member.
  d.Members(root, "sample", [&](std::string_view k, const json& v) {
    if (k == "cores") {
      d.Int(v, "Cores", s.cores);
    } else if (k == "cpu") {
      cpu.present = v.is_object();
      d.Members(v, "Cpu", [&](std::string_view k, const json& v) {
        if (k == "total") d.Real(v, "Cpu.Total", cpu.total);
        if (k == "user") d.Real(v, "Cpu.User", cpu.user);
        if (k == "priv") d.Real(v, "Cpu.Priv", cpu.priv);
        if (k == "idle") {
          d.Real(v, "Cpu.Idle", cpu.idle);
          // A null idle reads as 0, the same as a fully busy processor, so its presence has to be
          // recorded separately.
          cpu.hasIdle = !v.is_null();
        }
      });
    } else if (k == "mem") {
      d.Members(v, "Mem", [&](std::string_view k, const json& v) {
        if (k == "totalkb") d.Uint(v, "Mem.TotalKB", mem.totalKB);
        if (k == "freekb") d.Uint(v, "Mem.FreeKB", mem.freeKB);
        if (k == "available") d.Uint(v, "Mem.Available", mem.available);
        if (k == "cache") d.Uint(v, "Mem.Cache", mem.cache);
      });
    } else if (k == "pagefilemb") {
      d.Members(v, "PageFileMB", [&](std::string_view k, const json& v) {
        if (k == "allocated") d.Real(v, "PageFileMB.Allocated", pfAllocated);
        if (k == "used") d.Real(v, "PageFileMB.Used", pfUsed);
      });
    } else if (k == "volumes") {
      d.Elements(v, "Volumes", [&](const json& e) {
        FsInfo fs;
        d.Members(e, "Volumes", [&](std::string_view k, const json& v) {
          if (k == "deviceid") d.Text(v, "Volumes.DeviceID", fs.device);
          if (k == "size") d.Uint(v, "Volumes.Size", fs.total);
          if (k == "freespace") d.Uint(v, "Volumes.FreeSpace", fs.free);
          if (k == "filesystem") d.Text(v, "Volumes.FileSystem", fs.fsType);
        });
        // A null or missing size also reads as 0, so a volume whose size is not reported is left
        // out of the list.
        if (fs.total == 0) return;
        // The drive's device ID serves as both mount and device, and the single free-space figure
        // fills both free and avail.
        fs.mount = fs.device;
        fs.fsType = lower(std::move(fs.fsType));
        fs.avail = fs.free;
        s.filesystems.push_back(std::move(fs));
      });
    } else if (k == "disks") {
      d.Elements(v, "Disks", [&](const json& e) {
        DiskRates r;
        double readSec = 0, writeSec = 0, idle = 0;
        d.Members(e, "Disks", [&](std::string_view k, const json& v) {
          if (k == "name") d.Text(v, "Disks.Name", r.name);
          if (k == "diskreadbytespersec") d.Real(v, "Disks.DiskReadBytesPersec", r.readBps);
          if (k == "diskwritebytespersec") d.Real(v, "Disks.DiskWriteBytesPersec", r.writeBps);
          if (k == "diskreadspersec") d.Real(v, "Disks.DiskReadsPersec", r.readOps);
          if (k == "diskwritespersec") d.Real(v, "Disks.DiskWritesPersec", r.writeOps);
          if (k == "avgdisksecperread") d.Real(v, "Disks.AvgDisksecPerRead", readSec);
          if (k == "avgdisksecperwrite") d.Real(v, "Disks.AvgDisksecPerWrite", writeSec);
          if (k == "percentidletime") d.Real(v, "Disks.PercentIdleTime", idle);
          if (k == "currentdiskqueuelength") {
            d.Real(v, "Disks.CurrentDiskQueueLength", r.queueLength);
          }
        });
        // The latencies are decoded as seconds and stored in milliseconds: 0.004 becomes 4.
        r.readAwaitMs = readSec * 1000;
        r.writeAwaitMs = writeSec * 1000;
        // Busy time is derived from idle time: 97 idle gives 3. Idle is capped at 100 first, since
        // a counter slightly above that would make the result negative.
        r.utilizationPct = 100 - std::min(idle, 100.0);
        s.diskRates.push_back(std::move(r));
      });
    } else if (k == "adapters") {
      d.Elements(v, "Adapters", [&](const json& e) {
        std::string name;
        WinAdapter a;
        d.Members(e, "Adapters", [&](std::string_view k, const json& v) {
          if (k == "name") d.Text(v, "Adapters.Name", name);
          if (k == "status") d.Text(v, "Adapters.Status", a.status);
          if (k == "receivelinkspeed") d.Uint(v, "Adapters.ReceiveLinkSpeed", a.speed);
          if (k == "macaddress") d.Text(v, "Adapters.MacAddress", a.mac);
        });
        adapters[name] = std::move(a);  // a later adapter of the same name wins
      });
    } else if (k == "netstats") {
      d.Elements(v, "NetStats", [&](const json& e) {
        WinNetStats n;
        d.Members(e, "NetStats", [&](std::string_view k, const json& v) {
          if (k == "name") d.Text(v, "NetStats.Name", n.name);
          if (k == "receivedbytes") d.Uint(v, "NetStats.ReceivedBytes", n.rxBytes);
          if (k == "sentbytes") d.Uint(v, "NetStats.SentBytes", n.txBytes);
          if (k == "receivedunicastpackets") d.Uint(v, "NetStats.ReceivedUnicastPackets", n.rxUni);
          if (k == "receivedmulticastpackets") {
            d.Uint(v, "NetStats.ReceivedMulticastPackets", n.rxMulti);
          }
          if (k == "receivedbroadcastpackets") {
            d.Uint(v, "NetStats.ReceivedBroadcastPackets", n.rxBroad);
          }
          if (k == "sentunicastpackets") d.Uint(v, "NetStats.SentUnicastPackets", n.txUni);
          if (k == "sentmulticastpackets") d.Uint(v, "NetStats.SentMulticastPackets", n.txMulti);
          if (k == "sentbroadcastpackets") d.Uint(v, "NetStats.SentBroadcastPackets", n.txBroad);
          if (k == "receiveddiscardedpackets") {
            d.Uint(v, "NetStats.ReceivedDiscardedPackets", n.rxDiscard);
          }
          if (k == "receivedpacketerrors") d.Uint(v, "NetStats.ReceivedPacketErrors", n.rxErr);
          if (k == "outbounddiscardedpackets") {
            d.Uint(v, "NetStats.OutboundDiscardedPackets", n.txDiscard);
          }
          if (k == "outboundpacketerrors") d.Uint(v, "NetStats.OutboundPacketErrors", n.txErr);
        });
        stats.push_back(std::move(n));
      });
    } else if (k == "tcp") {
      d.Elements(v, "Tcp", [&](const json& e) {
        std::string name;
        int64_t count = 0;
        d.Members(e, "Tcp", [&](std::string_view k, const json& v) {
          if (k == "name") d.Text(v, "Tcp.Name", name);
          if (k == "count") d.Int(v, "Tcp.Count", count);
        });
        // One listed state is enough to show that the TCP query gave an answer; an empty list
        // leaves this false.
        tcpListed = true;
        // The total covers every state, including those without a field of their own. With Listen
        // 40, Established 25 and SynSent 1 it is 66.
        s.sockets.tcpTotal += count;
        // Exact names: the cmdlet's state enumeration prints them so.
        if (name == "Listen") s.sockets.listening = count;
        if (name == "Established") s.sockets.established = count;
        if (name == "TimeWait") s.sockets.timeWait = count;
        if (name == "CloseWait") s.sockets.closeWait = count;
      });
    } else if (k == "udp") {
      d.Int(v, "Udp", udp);
    } else if (k == "procs") {
      d.Elements(v, "Procs", [&](const json& e) {
        ProcInfo p;
        d.Members(e, "Procs", [&](std::string_view k, const json& v) {
          if (k == "id") d.Int(v, "Procs.Id", p.pid);
          if (k == "name") d.Text(v, "Procs.Name", p.name);
          if (k == "path") d.Text(v, "Procs.Path", p.executable);
          if (k == "user") d.Text(v, "Procs.User", p.user);
          if (k == "cpu") d.Real(v, "Procs.Cpu", p.cpuTicks);
          if (k == "rss") d.Uint(v, "Procs.Rss", p.rssBytes);
          if (k == "threads") d.Int(v, "Procs.Threads", p.threads);
          if (k == "handles") d.Int(v, "Procs.Handles", p.fds);
          if (k == "ioread") d.Uint(v, "Procs.IoRead", p.ioRead);
          if (k == "iowrite") d.Uint(v, "Procs.IoWrite", p.ioWrite);
          if (k == "ppid") d.Int(v, "Procs.Ppid", p.ppid);
          if (k == "cmd") d.Text(v, "Procs.Cmd", p.cmdline);
        });
        // Null counters decode as 0, so a process whose figures could not be read and one that has
        // transferred nothing both end up false.
        p.hasIO = p.ioRead > 0 || p.ioWrite > 0;
        s.procs.push_back(std::move(p));
      });
    } else if (k == "failedservices") {
      d.Elements(v, "FailedServices", [&](const json& e) {
        ServiceInfo svc;
        d.Members(e, "FailedServices", [&](std::string_view k, const json& v) {
          if (k == "name") d.Text(v, "FailedServices.Name", svc.name);
          if (k == "state") d.Text(v, "FailedServices.State", svc.state);
          if (k == "startmode") d.Text(v, "FailedServices.StartMode", svc.startType);
          if (k == "displayname") d.Text(v, "FailedServices.DisplayName", svc.description);
        });
        // State and start type are put in lower case ("Stopped" becomes "stopped"); the name and
        // description keep their spelling.
        svc.state = lower(std::move(svc.state));
        svc.startType = lower(std::move(svc.startType));
        s.failedServices.push_back(std::move(svc));
      });
    }
  });
  // This check has to precede the conversions below: after an error the holding structs are only
  // partly filled, and their zeros would look like readings.
  if (d.failed()) return Fail(errc::kInvalidArgument, d.error());

  // A failed processor query leaves Cpu null: claiming 100 % busy from it would be wrong.
  if (cpu.present && cpu.hasIdle) s.cpuPct = CpuPct{cpu.user, cpu.priv, cpu.idle, 0, 0};

  // Kilobytes to bytes, held at the largest 64-bit value instead of wrapping: 16777216 gives
  // 17179869184.
  auto mul = [](uint64_t kb) {
    return kb > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max()
                                                            : kb * 1024;
  };
  // Mebibytes to bytes: 2048 gives 2147483648. The negated comparison sends NaN to 0 along with
  // zero and negative values. The upper bound, which as a double equals 2 to the 64th, keeps the
  // cast in range, since converting a larger double to an integer is undefined.
  auto mebibytes = [](double mb) -> uint64_t {
    double b = mb * 1024 * 1024;
    if (!(b > 0)) return 0;
    if (b >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(b);
  };
  s.mem.total = mul(mem.totalKB);
  s.mem.free = mul(mem.freeKB);
  // Available memory comes from a different query than free memory. When that one gave nothing,
  // free memory stands in for it.
  s.mem.available = mem.available != 0 ? mem.available : s.mem.free;
  s.mem.cached = mem.cache;
  s.mem.swapTotal = mebibytes(pfAllocated);
  if (s.mem.swapTotal != 0) {
    uint64_t used = mebibytes(pfUsed);
    // If more is reported used than allocated, free swap stays 0; subtracting would wrap the
    // unsigned value. With 2048 MiB allocated and 300 used, 1748 MiB are free.
    if (used <= s.mem.swapTotal) s.mem.swapFree = s.mem.swapTotal - used;
  }
  // No total means the operating system query gave nothing, which marks all the memory figures as
  // unread.
  s.mem.ok = s.mem.total != 0;

  // The statistics decide which adapters appear. An adapter without statistics is left out, while
  // statistics without a matching adapter keep their counters, with speed 0 and an empty state and
  // address.
  for (WinNetStats& n : stats) {
    NicCounters c;
    c.name = std::move(n.name);
    c.inBytes = n.rxBytes;
    c.outBytes = n.txBytes;
    c.inPackets = n.rxUni + n.rxMulti + n.rxBroad;
    c.outPackets = n.txUni + n.txMulti + n.txBroad;
    c.inErrors = n.rxErr;
    c.outErrors = n.txErr;
    c.inDropped = n.rxDiscard;
    c.outDropped = n.txDiscard;
    // The lookup uses c.name because n.name has already been moved from. Names must match exactly,
    // including case.
    if (auto it = adapters.find(c.name); it != adapters.end()) {
      c.speedBps = it->second.speed;
      c.operState = lower(it->second.status);
      c.mac = upper(it->second.mac);
    }
    s.nics.push_back(std::move(c));
  }

  s.sockets.udpTotal = udp;
  // Zero sockets of both kinds is treated as a failed reading, because a query that failed prints
  // the same empty list and zero count.
  s.sockets.ok = tcpListed || udp > 0;
  // The sample carries no per-process state, so all processes are counted as running. Without
  // processes the map stays empty, with no zero entry.
  if (!s.procs.empty()) s.procStates["running"] = static_cast<int64_t>(s.procs.size());
  return s;
}

Snapshot collectSnapshot(platform::Platform& os, const CancelToken& cancel, const LogFn& log) {
  platform::PowerShellRun run;
  run.command = std::string(kWindowsSampleScript);
  run.limit = kWindowsSampleLimit;
  run.cancel = cancel;
  auto out = platform::RunPowerShell(os, run);
  if (!out) {
    // The token is checked as well as the error, so that a run that fails in some other way after
    // cancellation is also dropped silently.
    if (out.error().Is(errc::kCancelled) || cancel.Cancelled()) return {};
    log("tarn: windows sample: " + out.error().Message() + "\n");
    return {};
  }
  // Output from a run that exited non-zero is not parsed, even if it printed a complete object.
  if (out->exit_code != 0) {
    log("tarn: windows sample: exit status " + std::to_string(out->exit_code) + "\n");
    return {};
  }
  auto s = parseWindowsSample(out->out);
  if (!s) {
    log("tarn: parsing windows sample: " + s.error().Message() + "\n");
    return {};
  }
  // Moves the snapshot out of the result, which spares a copy of the process and adapter lists.
  return std::move(*s);
}

}  // namespace tarn::sysmetrics
