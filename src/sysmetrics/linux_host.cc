/*
 * Reads the text files under /proc and /sys and the output of systemctl, and builds a Snapshot
 * from them. The free functions parse text they are given and touch no files; the LinuxHost
 * methods read the files and pass the text on. Collect compares fresh counters with those kept in
 * prev_ and then fills in the other parts one by one. File reads share the buffer buf_, so text
 * must be parsed into owned values before the next read. Unreadable memory figures or a cancelled
 * first interval fail the sample; other gaps leave fields unset.
 */
#include "sysmetrics/linux_host.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "platform/files.h"

namespace tarn::sysmetrics {

namespace {

using platform::ReadSmallFile;

// Splits at runs of spaces and tabs.
void fields(std::string_view line, std::vector<std::string_view>& out) {
  // The output vector is cleared and refilled so callers can reuse its storage across lines. The
  // pieces are views into the line and are valid no longer than the text behind it.
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
}

// Calls f(line) for each line, without its line feed.
template <typename F>
void lines(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    f(line);
    // The last line may lack a line feed. When it has one, the remaining text is empty and the
    // loop ends without calling f for an extra blank line; blank lines in between are passed on.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The whole text must be a number: "12kB" and the empty string both fail. On failure v may still
// have changed, as "12kB" stores 12 first, so callers must test the result.
bool toU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}
// For columns where a malformed value may pass as 0. Code that must tell 0 from unreadable calls
// toU64 itself.
uint64_t u64(std::string_view s) {
  uint64_t v = 0;
  return toU64(s, v) ? v : 0;
}
int64_t i64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}
uint64_t delta(uint64_t prev, uint64_t cur) { return cur > prev ? cur - prev : 0; }

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Mount points and sources escape space, tab, line feed and backslash as three octal digits.
std::string decodeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // "my\040disk" becomes "my disk", since 0 * 64 + 4 * 8 + 0 = 32, the space. A backslash
    // without three octal digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// The trailing space in "cpu " selects the line for the whole machine and skips "cpu0", "cpu1" and
// so on. User, nice, system and idle are required, while later columns missing on old kernels keep
// their defaults. The guest columns are not read because the kernel already counts them in user
// and nice.
std::optional<CpuTimes> ParseProcStatCpu(std::string_view text) {
  std::optional<CpuTimes> got;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    if (got || !line.starts_with("cpu ")) return;
    fields(line, f);
    if (f.size() < 5) return;
    CpuTimes t;
    uint64_t* dst[] = {&t.user,   &t.nice, &t.system,  &t.idle,
                       &t.iowait, &t.irq,  &t.softirq, &t.steal};
    for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) *dst[i] = u64(f[i + 1]);
    got = t;
  });
  return got;
}

// Nice time is folded into user, and interrupt time into system. If user grew by 20, nice by 5,
// system by 10, idle by 60 and iowait by 5, the total is 100 and user is 25%.
std::optional<CpuPct> CpuPctBetween(const CpuTimes& prev, const CpuTimes& cur) {
  const double user = static_cast<double>(delta(prev.user, cur.user) + delta(prev.nice, cur.nice));
  const double system = static_cast<double>(
      delta(prev.system, cur.system) + delta(prev.irq, cur.irq) + delta(prev.softirq, cur.softirq));
  const double idle = static_cast<double>(delta(prev.idle, cur.idle));
  const double iowait = static_cast<double>(delta(prev.iowait, cur.iowait));
  const double steal = static_cast<double>(delta(prev.steal, cur.steal));
  const double total = user + system + idle + iowait + steal;
  // Two readings within the same clock tick show no progress, and dividing by that would give NaN.
  if (total <= 0) return std::nullopt;
  return CpuPct{100 * user / total, 100 * system / total, 100 * idle / total, 100 * iowait / total,
                100 * steal / total};
}

// Counts the CPUs in a list such as "0-3,8": 3 - 0 + 1 = 4 for the range and 1 for the single
// number, 5 in all. A part that cannot be read makes the whole result 0, which Collect takes as a
// signal to ask the host instead.
int ParseCpuList(std::string_view text) {
  std::string t = trim(text);
  std::string_view s = t;
  int n = 0;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    size_t dash = part.find('-');
    uint64_t a = 0, b = 0;
    if (dash == std::string_view::npos) {
      if (!toU64(part, a)) return 0;
      ++n;
    } else {
      if (!toU64(part.substr(0, dash), a) || !toU64(part.substr(dash + 1), b) || b < a) return 0;
      n += static_cast<int>(b - a + 1);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return n;
}

Result<MemInfo> ParseMeminfo(std::string_view text) {
  MemInfo m;
  bool total = false, available = false;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    fields(line, f);
    if (f.size() < 2) return;
    // The kernel writes these values in units of 1024 bytes, although it labels them kB.
    const uint64_t v = u64(f[1]) * 1024;
    std::string_view k = f[0];
    if (k == "MemTotal:") {
      m.total = v;
      total = true;
    } else if (k == "MemFree:") {
      m.free = v;
    } else if (k == "MemAvailable:") {
      m.available = v;
      available = true;
    } else if (k == "Buffers:") {
      m.buffers = v;
    } else if (k == "Cached:") {
      m.cached = v;
    } else if (k == "SwapTotal:") {
      m.swapTotal = v;
    } else if (k == "SwapFree:") {
      m.swapFree = v;
    }
  });
  // The total is the one line that cannot be done without, so its absence is an error that fails
  // the whole sample. A total of 0 is accepted but leaves ok false.
  if (!total) return Fail(errc::kInvalidArgument, "no MemTotal line");
  // Kernels before 3.14 have no estimate: free plus the reclaimable caches comes closest.
  if (!available) m.available = m.free + m.buffers + m.cached;
  m.ok = m.total != 0;
  return m;
}

std::vector<MountEntry> ParseMountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    fields(line, f);
    // id parent major:minor root mount options [optional...] - type source superoptions
    auto sep = std::find(f.begin(), f.end(), std::string_view("-"));
    // The number of optional fields varies, so the columns after the lone "-" are found relative
    // to it. It must come after the six fixed columns and be followed by at least a type and a
    // source; other lines are dropped.
    if (f.size() < 6 || sep == f.end() || sep - f.begin() < 6 || f.end() - sep < 3) return;
    MountEntry m;
    m.devNo = std::string(f[2]);
    m.mount = decodeOctal(f[4]);
    std::string_view opts = f[5];
    while (!opts.empty()) {
      size_t c = opts.find(',');
      // Each option is compared whole, so names that merely contain "ro", such as
      // "errors=remount-ro", do not count as read-only.
      if (opts.substr(0, c) == "ro") m.readOnly = true;
      if (c == std::string_view::npos) break;
      opts.remove_prefix(c + 1);
    }
    m.fsType = std::string(sep[1]);
    m.source = decodeOctal(sep[2]);
    out.push_back(std::move(m));
  });
  return out;
}

std::set<std::string> ParseDiskFilesystemTypes(std::string_view text) {
  std::set<std::string> out;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    fields(line, f);
    // Types that need no block device are listed as "nodev" and a name, two fields, while types
    // stored on a device have the name alone.
    if (f.size() == 1) out.emplace(f[0]);
  });
  return out;
}

// Keeps one entry per device number, so a volume that is bind-mounted in several places is counted
// once. The shortest mount point wins, and the alphabetically first among equal lengths: of
// "/var/lib/app" and "/data" on one device, "/data" stays. The choice does not depend on the order
// of the mount table, which keeps the history key for a volume steady.
std::vector<MountEntry> LocalFilesystems(const std::vector<MountEntry>& mounts,
                                         const std::set<std::string>& diskTypes) {
  std::vector<MountEntry> out;
  std::map<std::string, size_t> byDev;
  for (const MountEntry& m : mounts) {
    // Read-only images are not capacity anyone can run out of.
    if (m.fsType == "squashfs" || m.fsType == "erofs" || m.fsType == "iso9660") continue;
    // Network and virtual file systems are "nodev" and so never reach statvfs here: a dead
    // server would hang the call for good.
    if (m.fsType != "overlay" && !diskTypes.contains(m.fsType)) continue;
    auto [it, added] = byDev.emplace(m.devNo, out.size());
    if (added) {
      out.push_back(m);
      continue;
    }
    // The whole entry is replaced in place, so the index stored in byDev remains right.
    MountEntry& have = out[it->second];
    if (m.mount.size() < have.mount.size() ||
        (m.mount.size() == have.mount.size() && m.mount < have.mount)) {
      have = m;
    }
  }
  return out;
}

std::vector<DiskCounters> ParseDiskstats(std::string_view text) {
  std::vector<DiskCounters> out;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    fields(line, f);
    // Three identifying columns and eleven counters are expected. The counts of merged requests
    // and the weighted I/O time are passed over.
    if (f.size() < 14) return;
    DiskCounters d;
    d.name = std::string(f[2]);
    d.reads = u64(f[3]);
    d.readSectors = u64(f[5]);
    d.readMs = u64(f[6]);
    d.writes = u64(f[7]);
    d.writeSectors = u64(f[9]);
    d.writeMs = u64(f[10]);
    d.inProgress = u64(f[11]);
    d.ioMs = u64(f[12]);
    out.push_back(std::move(d));
  });
  return out;
}

DiskRates DiskRatesBetween(const DiskCounters& prev, const DiskCounters& cur, double dtSeconds) {
  DiskRates r;
  r.name = cur.name;
  // Without a positive interval the result carries just the name. The negated form also catches
  // NaN.
  if (!(dtSeconds > 0)) return r;
  const double reads = static_cast<double>(delta(prev.reads, cur.reads));
  const double writes = static_cast<double>(delta(prev.writes, cur.writes));
  // The kernel counts sectors of 512 bytes here whatever the device's real sector size, so 2048
  // sectors in 10 seconds give 104857.6 bytes per second.
  r.readBps = static_cast<double>(delta(prev.readSectors, cur.readSectors)) * 512 / dtSeconds;
  r.writeBps = static_cast<double>(delta(prev.writeSectors, cur.writeSectors)) * 512 / dtSeconds;
  r.readOps = reads / dtSeconds;
  r.writeOps = writes / dtSeconds;
  // This is the mean time per completed request: 300 ms spent on 60 reads is 5 ms. With no reads
  // in the interval it is 0.
  r.readAwaitMs = reads > 0 ? static_cast<double>(delta(prev.readMs, cur.readMs)) / reads : 0;
  r.writeAwaitMs = writes > 0 ? static_cast<double>(delta(prev.writeMs, cur.writeMs)) / writes : 0;
  r.utilizationPct =
      std::min(100.0, static_cast<double>(delta(prev.ioMs, cur.ioMs)) / (dtSeconds * 1000) * 100);
  // The queue length is the number of requests in flight at the moment of reading, not a
  // difference, so the earlier reading plays no part.
  r.queueLength = static_cast<double>(cur.inProgress);
  return r;
}

std::vector<NicCounters> ParseNetDev(std::string_view text) {
  std::vector<NicCounters> out;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines have none
    std::string name = trim(line.substr(0, colon));
    // The line is split at the colon first because the first counter may follow it without a
    // space. The eight receive columns come first, then the transmit columns from index 8 on.
    fields(line.substr(colon + 1), f);
    if (name.empty() || f.size() < 16) return;
    NicCounters n;
    n.name = std::move(name);
    n.inBytes = u64(f[0]);
    n.inPackets = u64(f[1]);
    n.inErrors = u64(f[2]);
    n.inDropped = u64(f[3]);
    n.outBytes = u64(f[8]);
    n.outPackets = u64(f[9]);
    n.outErrors = u64(f[10]);
    n.outDropped = u64(f[11]);
    out.push_back(std::move(n));
  });
  return out;
}

// Adds to the counts already in s, so the IPv4 and IPv6 tables can be passed in turn.
void AddTcpSockets(std::string_view text, SocketSummary& s) {
  std::vector<std::string_view> f;
  bool header = true;
  lines(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    fields(line, f);
    if (f.size() < 4) return;
    ++s.tcpTotal;
    // The state is a hexadecimal code from the kernel's TCP states: 0A listening, 01 established,
    // 06 time-wait, 08 close-wait. Sockets in other states add to the total alone.
    std::string_view st = f[3];
    if (st == "0A") ++s.listening;
    if (st == "01") ++s.established;
    if (st == "06") ++s.timeWait;
    if (st == "08") ++s.closeWait;
  });
}

int64_t CountUdpSockets(std::string_view text) {
  int64_t n = 0;
  bool header = true;
  lines(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    // Socket rows hold addresses written as address:port, so a line without a colon is not
    // counted.
    if (line.find(':') != std::string_view::npos) ++n;
  });
  return n;
}

std::optional<PidStat> ParsePidStat(std::string_view text) {
  size_t open = text.find('(');
  // A process can put spaces and parentheses in its own name, so the name runs from the first "("
  // to the last ")". For "42 (a) b) S 1" it is "a) b" and the state is still read as S.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::vector<std::string_view> f;
  fields(text.substr(close + 1), f);
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads ...
  if (f.size() < 18 || f[0].size() != 1) return std::nullopt;
  PidStat p;
  p.name = std::string(text.substr(open + 1, close - open - 1));
  p.state = f[0][0];
  p.ppid = i64(f[1]);
  // Splitting starts after the name, so f[0] is the third column of the file and each index is its
  // column number minus 3: user time is column 14, hence f[11].
  p.utime = u64(f[11]);
  p.stime = u64(f[12]);
  p.threads = i64(f[17]);
  return p;
}

std::string_view ProcStateName(char letter) {
  switch (letter) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk_sleep";
    case 'T':
    case 't':
      return "stopped";
    case 'Z':
      return "zombie";
    case 'I':
      return "idle";
    case 'X':
    case 'x':
      return "dead";
    default:
      return "unknown";
  }
}

PidStatus ParsePidStatus(std::string_view text) {
  PidStatus st;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    if (line.starts_with("Uid:")) {
      fields(line, f);
      uint64_t uid = 0;
      // The second number after the label is the effective uid. It is parsed with toU64 because a
      // bad value read as 0 would attribute the process to root; on failure the uid stays unset.
      if (f.size() >= 3 && toU64(f[2], uid)) st.euid = static_cast<uint32_t>(uid);
    } else if (line.starts_with("VmRSS:")) {
      fields(line, f);
      if (f.size() >= 2) st.rssKB = u64(f[1]);
    }
  });
  return st;
}

// Succeeds when both counters were read. rchar and wchar count bytes passed through read and write
// calls, including those served from the page cache, so they can exceed the disk traffic.
bool ParsePidIo(std::string_view text, uint64_t& read, uint64_t& written) {
  bool r = false, w = false;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    if (line.starts_with("rchar:")) {
      fields(line, f);
      r = f.size() >= 2 && toU64(f[1], read);
    } else if (line.starts_with("wchar:")) {
      fields(line, f);
      w = f.size() >= 2 && toU64(f[1], written);
    }
  });
  return r && w;
}

std::string CmdlineText(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  // The arguments are separated by NUL bytes, which become spaces, so an argument that itself
  // contains a space can no longer be told from two. Kernel threads have no command line and give
  // an empty string.
  std::string out(raw);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

std::vector<ServiceInfo> ParseFailedUnits(std::string_view text) {
  std::vector<ServiceInfo> out;
  std::vector<std::string_view> f;
  lines(text, [&](std::string_view line) {
    fields(line, f);
    // UNIT LOAD ACTIVE SUB DESCRIPTION...
    if (f.size() < 4) return;
    std::string_view unit = f[0];
    if (!unit.ends_with(".service")) return;
    ServiceInfo s;
    // The 8 is the length of ".service". The suffix is cut off here and put back when readServices
    // asks for the start types.
    s.name = std::string(unit.substr(0, unit.size() - 8));
    s.state = std::string(f[3]);
    if (f.size() > 4) {
      const char* from = f[4].data();
      // The description is taken from the original line, from its first word to the end, so
      // repeated spaces inside it survive. This works because the fields are views into that same
      // line.
      s.description = trim(std::string_view(from, line.data() + line.size() - from));
    }
    out.push_back(std::move(s));
  });
  return out;
}

// Answers are matched to services by position alone, so the text must come from a query that named
// the units in the order of this vector. Blank lines use up no position, and services beyond the
// last answer keep their start type unset.
void ApplyStartTypes(std::string_view text, std::vector<ServiceInfo>& services) {
  size_t i = 0;
  lines(text, [&](std::string_view line) {
    std::string t = trim(line);
    if (t.empty() || i >= services.size()) return;
    services[i++].startType = t;
  });
}

// ---- LinuxHost ----

LinuxHost::LinuxHost(platform::Platform& os, platform::HostStats& host, LinuxRoots roots,
                     std::chrono::milliseconds firstInterval)
    : os_(os), host_(host), roots_(std::move(roots)), firstInterval_(firstInterval) {}

std::set<std::string> LinuxHost::physicalDisks() {
  // Whole disks backed by a device have a "device" link; partitions are not listed in
  // /sys/block, and loop, ram and zram devices have no such link.
  std::set<std::string> out;
  // If the directory cannot be listed the set is empty, and readCounters then reports no disks at
  // all.
  auto names = platform::ListDir(roots_.sys + "/block");
  if (!names) return out;
  for (const std::string& n : *names) {
    if (platform::PathExists(roots_.sys + "/block/" + n + "/device")) out.insert(n);
  }
  return out;
}

LinuxHost::Counters LinuxHost::readCounters() {
  Counters c;
  // The time is taken next to the reads it belongs to, since the interval between two of these
  // stamps is the divisor for the disk rates.
  c.at = std::chrono::steady_clock::now();
  if (ReadSmallFile(roots_.proc + "/stat", buf_)) c.cpu = ParseProcStatCpu(buf_);
  if (ReadSmallFile(roots_.proc + "/diskstats", buf_)) {
    // The disk table is still in buf_ at this point, so physicalDisks must not read files into
    // that buffer.
    std::set<std::string> disks = physicalDisks();
    for (DiskCounters& d : ParseDiskstats(buf_)) {
      if (disks.contains(d.name)) c.disks.push_back(std::move(d));
    }
  }
  return c;
}

Result<Snapshot> LinuxHost::Collect(const CancelToken& cancel) {
  Snapshot s;
  if (auto st = ReadSmallFile(roots_.proc + "/meminfo", buf_); !st) return Fail(st.error());
  auto mem = ParseMeminfo(buf_);
  if (!mem) return Fail(mem.error().Wrap(roots_.proc + "/meminfo"));
  s.mem = *mem;

  // The first sample measures over a short interval of its own so its CPU and disk figures are
  // complete, like the Windows sample's.
  if (!prev_) {
    // If the wait is cancelled this reading stays in prev_, and a later call measures from it
    // instead of waiting again.
    prev_ = readCounters();
    if (!cancel.SleepFor(firstInterval_)) return Fail(errc::kCancelled, "host sample: cancelled");
  }
  Counters cur = readCounters();
  const double dt = std::chrono::duration<double>(cur.at - prev_->at).count();
  if (prev_->cpu && cur.cpu) s.cpuPct = CpuPctBetween(*prev_->cpu, *cur.cpu);
  if (dt > 0) {
    for (const DiskCounters& d : cur.disks) {
      // Disks are matched by name. One that appeared since the last reading has nothing to compare
      // with and gets rates from the next sample on.
      auto it = std::find_if(prev_->disks.begin(), prev_->disks.end(),
                             [&](const DiskCounters& p) { return p.name == d.name; });
      if (it != prev_->disks.end()) s.diskRates.push_back(DiskRatesBetween(*it, d, dt));
    }
  }
  // Stored once the differences are taken and before the slower reads below, whose failure
  // therefore cannot disturb the next interval.
  prev_ = std::move(cur);

  if (ReadSmallFile(roots_.sys + "/devices/system/cpu/online", buf_)) s.cores = ParseCpuList(buf_);
  // An unreadable or malformed CPU list leaves 0 here, and the host's own count takes over.
  if (s.cores <= 0) s.cores = host_.OnlineCpus();

  readFilesystems(s);
  readNics(s);
  readProcs(s);
  readSockets(s);
  readServices(s, cancel);
  return s;
}

void LinuxHost::readFilesystems(Snapshot& s) {
  if (!ReadSmallFile(roots_.proc + "/filesystems", buf_)) return;
  // The types are copied into strings of their own, so the next read may overwrite the buffer.
  std::set<std::string> types = ParseDiskFilesystemTypes(buf_);
  if (!ReadSmallFile(roots_.proc + "/self/mountinfo", buf_)) return;
  for (MountEntry& m : LocalFilesystems(ParseMountinfo(buf_), types)) {
    auto space = host_.StatFs(m.mount);
    // A mount that cannot be queried, or that has no size, is skipped alone; the others are still
    // reported.
    if (!space || space->total == 0) continue;
    FsInfo fs;
    fs.mount = std::move(m.mount);
    fs.device = std::move(m.source);
    fs.fsType = std::move(m.fsType);
    fs.total = space->total;
    fs.free = space->free;
    fs.avail = space->avail;
    fs.readOnly = m.readOnly;
    s.filesystems.push_back(std::move(fs));
  }
}

void LinuxHost::readNics(Snapshot& s) {
  if (!ReadSmallFile(roots_.proc + "/net/dev", buf_)) return;
  for (NicCounters& n : ParseNetDev(buf_)) {
    const std::string dir = roots_.sys + "/class/net/" + n.name + "/";
    // Loopback is left out, as the Windows sample does (ARPHRD_LOOPBACK is type 772).
    if (ReadSmallFile(dir + "type", buf_) && trim(buf_) == "772") continue;
    // Catches loopback by name when the type file could not be read.
    if (n.name == "lo") continue;
    if (ReadSmallFile(dir + "operstate", buf_)) n.operState = trim(buf_);
    // Reading the speed of a link that is down, or virtual, fails with EINVAL; it reads -1 on
    // others: both mean unknown.
    if (ReadSmallFile(dir + "speed", buf_)) {
      int64_t mbps = i64(trim(buf_));
      // The kernel gives megabits per second, so 1000 becomes 1000000000 bits per second. An
      // unknown speed stays unset, and the network document then has no utilization.
      if (mbps > 0) n.speedBps = static_cast<uint64_t>(mbps) * 1000000;
    }
    if (ReadSmallFile(dir + "address", buf_)) n.mac = upper(trim(buf_));
    s.nics.push_back(std::move(n));
  }
}

void LinuxHost::readProcs(Snapshot& s) {
  auto names = platform::ListDir(roots_.proc);
  if (!names) return;
  // The lower bound of 1 prevents a division by zero if the host reports no tick rate.
  const double ticks = static_cast<double>(std::max<int64_t>(1, host_.ClockTicksPerSecond()));
  std::map<uint32_t, std::string> users;  // one lookup per uid per sample
  std::string base;
  for (const std::string& n : *names) {
    uint64_t pid = 0;
    // Process directories have purely numeric names. The first character rules out most other
    // entries cheaply, and toU64 then rejects names that merely start with a digit.
    if (n.empty() || n[0] < '1' || n[0] > '9' || !toU64(n, pid)) continue;
    base.assign(roots_.proc).append("/").append(n).append("/");
    // A process that ends mid-read simply loses the fields read after it ended; one without a
    // stat is gone and left out.
    if (!ReadSmallFile(base + "stat", buf_)) continue;
    auto st = ParsePidStat(buf_);
    if (!st) continue;
    ProcInfo p;
    p.pid = static_cast<int64_t>(pid);
    p.ppid = st->ppid;
    p.name = std::move(st->name);
    p.state = std::string(ProcStateName(st->state));
    // Despite its name the field holds seconds: 250 ticks at 100 per second are stored as 2.5. The
    // process documents rely on this when they divide by elapsed seconds.
    p.cpuTicks = static_cast<double>(st->utime + st->stime) / ticks;
    p.threads = st->threads;
    if (ReadSmallFile(base + "status", buf_)) {
      PidStatus status = ParsePidStatus(buf_);
      p.rssBytes = status.rssKB * 1024;
      if (status.euid) {
        // try_emplace adds an empty name for a uid not met before, and just then is the host
        // asked. A uid without a name is shown as its number, which is cached the same way.
        auto [it, added] = users.try_emplace(*status.euid);
        if (added) {
          it->second = host_.UserName(*status.euid);
          if (it->second.empty()) it->second = std::to_string(*status.euid);
        }
        p.user = it->second;
      }
    }
    if (ReadSmallFile(base + "cmdline", buf_)) p.cmdline = CmdlineText(buf_);
    if (auto exe = host_.ReadLink(base + "exe")) p.executable = std::move(*exe);
    if (ReadSmallFile(base + "io", buf_)) {
      uint64_t r = 0, w = 0;
      if (ParsePidIo(buf_, r, w)) {
        p.ioRead = r;
        p.ioWrite = w;
        // A process that has moved no bytes is treated like one whose I/O file is unreadable, so
        // its document carries no I/O fields.
        p.hasIO = r > 0 || w > 0;
      }
    }
    if (auto fds = platform::CountDirEntries(base + "fd")) p.fds = *fds;
    // The state is counted before p is moved into the list, as its strings may be empty
    // afterwards.
    ++s.procStates[p.state];
    s.procs.push_back(std::move(p));
  }
}

void LinuxHost::readSockets(Snapshot& s) {
  for (const char* f : {"/net/tcp", "/net/tcp6"}) {
    if (ReadSmallFile(roots_.proc + f, buf_)) {
      AddTcpSockets(buf_, s.sockets);
      // One readable table is enough to mark the summary as valid, since the IPv6 files are absent
      // where IPv6 is disabled.
      s.sockets.ok = true;
    }
  }
  for (const char* f : {"/net/udp", "/net/udp6"}) {
    if (ReadSmallFile(roots_.proc + f, buf_)) {
      s.sockets.udpTotal += CountUdpSockets(buf_);
      s.sockets.ok = true;
    }
  }
}

void LinuxHost::readServices(Snapshot& s, const CancelToken& cancel) {
  // This directory exists when systemd is the running init system. On other hosts systemctl is not
  // started at all.
  if (!platform::PathExists(roots_.run + "/systemd/system")) return;
  platform::ToolRun run({"systemctl", "list-units", "--type=service", "--state=failed",
                         "--no-legend", "--plain", "--full"});
  run.limit = std::chrono::seconds(10);
  run.cancel = cancel;
  auto out = os_.RunTool(run);
  if (!out || out->exit_code != 0) return;
  std::vector<ServiceInfo> failed = ParseFailedUnits(out->out);
  // Without unit names is-enabled has nothing to answer, so the second run is skipped when nothing
  // has failed.
  if (!failed.empty()) {
    platform::ToolRun enabled({"systemctl", "is-enabled"});
    for (const ServiceInfo& f : failed) enabled.argv.push_back(f.name + ".service");
    enabled.limit = std::chrono::seconds(10);
    enabled.cancel = cancel;
    // Exits non-zero when any unit is not enabled, still printing one line per unit.
    if (auto types = os_.RunTool(enabled)) ApplyStartTypes(types->out, failed);
  }
  s.failedServices = std::move(failed);
}

}  // namespace tarn::sysmetrics
