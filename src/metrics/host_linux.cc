// The Linux counterparts of the host probes: /proc, /sys and /etc below a root directory.
#include <algorithm>
#include <charconv>
#include <set>

#include "metrics/host.h"
#include "metrics/proc_text.h"
#include "metrics/psjson.h"
#include "platform/files.h"
#include "platform/sysfs.h"

namespace tarn::metrics::linuxhost {
namespace {

// Parses the whole of `s` as one decimal number. Leftover text such as the "kB" in "12kB", an
// empty field or a value out of range for T gives nullopt, so a half-read field is not taken for a
// number. Leading spaces are not skipped: callers trim or split first.
template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A field of /proc/self/mounts or mountinfo with its octal escapes (\040 for a space) undone.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is a backslash and three octal digits, so four characters must remain; anything
    // else is copied as it stands.
    if (s[i] == '\\' && s.size() - i >= 4 &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // For \040 this is 0*64 + 4*8 + 0 = 32, a space. The extra step of 3 and the loop's own
      // increment pass all four characters.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Ticks summed over all CPUs since boot. The counters only grow meaningful as the difference
// between two samples, which is what cpuBusy takes.
struct CpuTimes {
  uint64_t busy = 0, total = 0;
};

std::optional<CpuTimes> cpuTimes(std::string_view stat) {
  for (std::string_view line : SplitLines(stat)) {
    auto w = SplitFields(line);
    // The aggregate line is named exactly "cpu"; the per-core lines "cpu0", "cpu1" and so on must
    // not match.
    if (w.empty() || w[0] != "cpu") continue;
    if (w.size() < 5) return std::nullopt;
    CpuTimes t;
    uint64_t idle = 0;
    // user nice system idle iowait irq softirq steal (guest time is already counted in user).
    for (size_t i = 1; i < w.size() && i <= 8; ++i) {
      auto v = number<uint64_t>(w[i]);
      if (!v) return std::nullopt;
      t.total += *v;
      // Index 0 is the label, so 4 is idle and 5 is iowait. With values 100 0 50 800 50 the total
      // is 1000, idle 850 and busy 150.
      if (i == 4 || i == 5) idle += *v;
    }
    t.busy = t.total - idle;
    return t;
  }
  return std::nullopt;
}

// Device-mapper devices have dm/uuid in sysfs, and cryptsetup begins it with "CRYPT-". A plain
// disk or partition has no such file and gives false.
bool isCrypt(const std::string& dev) {
  auto uuid = platform::ReadFile(platform::JoinPath(platform::JoinPath(dev, "dm"), "uuid"));
  return uuid && uuid->starts_with("CRYPT-");
}

// Whether the block device directory `dev` or any device below it is a dm-crypt mapping.
bool encryptedBelow(const std::string& dev, int depth) {
  if (isCrypt(dev)) return true;
  // Bounds the recursion whatever the links below `slaves` lead to.
  if (depth > 16) return false;
  auto slaves = platform::ListDir(platform::JoinPath(dev, "slaves"));
  if (!slaves) return false;
  // `slaves` names the devices this one is built on, so an LVM volume over a dm-crypt mapping is
  // found one level down. One encrypted device is enough, even if others beside it are plain.
  for (const std::string& s : *slaves) {
    if (encryptedBelow(platform::JoinPath(platform::JoinPath(dev, "slaves"), s), depth + 1))
      return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, std::string> osRelease(const std::string& root) {
  auto text = platform::ReadFile(JoinUnder(root, {"etc", "os-release"}));
  if (!text) return {"Linux", ""};
  std::string name, version;
  for (std::string_view line : SplitLines(*text)) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = trim(line.substr(eq + 1));
    // Strips one matching pair of quotes. The length check keeps a lone quote character from
    // serving as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "PRETTY_NAME") name = std::string(value);
    if (key == "VERSION_ID") version = std::string(value);
  }
  if (name.empty()) name = "Linux";
  return {name, version};
}

std::optional<double> cpuBusy(std::string_view before, std::string_view after) {
  auto a = cpuTimes(before), b = cpuTimes(after);
  // The counters are unsigned, so a sample that went backwards would wrap to a huge difference,
  // and two equal totals would divide by zero. Busy 200 of 1000, then 225 of 1100, gives 25 / 100
  // * 100 = 25 percent.
  if (!a || !b || b->total <= a->total || b->busy < a->busy) return std::nullopt;
  return static_cast<double>(b->busy - a->busy) / static_cast<double>(b->total - a->total) * 100;
}

std::optional<double> temperature(const std::string& root) {
  const std::string dir = JoinUnder(root, {"sys", "class", "thermal"});
  auto names = platform::ListDir(dir);
  if (!names) return std::nullopt;
  std::optional<int> lowest;
  for (const std::string& n : *names) {
    if (!n.starts_with("thermal_zone")) continue;
    // 12 is the length of "thermal_zone". Comparing numbers rather than names puts zone 2 before
    // zone 10 and makes the choice independent of directory order.
    auto num = number<int>(std::string_view(n).substr(12));
    if (num && (!lowest || *num < *lowest)) lowest = num;
  }
  if (!lowest) return std::nullopt;
  auto text =
      platform::ReadFile(JoinUnder(dir, {"thermal_zone" + std::to_string(*lowest), "temp"}));
  if (!text) return std::nullopt;
  auto milli = number<int64_t>(trim(*text));
  // A reading of exactly 0 counts as no reading. Otherwise the file holds thousandths of a degree
  // Celsius: 45678 becomes 45.7.
  if (!milli || *milli == 0) return std::nullopt;
  return roundTo(static_cast<double>(*milli) / 1000, 1);
}

std::optional<MemoryInfo> memory(const std::string& root) {
  auto text = platform::ReadFile(JoinUnder(root, {"proc", "meminfo"}));
  if (!text) return std::nullopt;
  std::optional<int64_t> total, available;
  for (std::string_view line : SplitLines(*text)) {
    auto w = SplitFields(line);
    if (w.size() < 2) continue;
    if (w[0] == "MemTotal:") total = number<int64_t>(w[1]);
    if (w[0] == "MemAvailable:") available = number<int64_t>(w[1]);
  }
  // Both figures are needed, since used memory is derived from them; a partial result is not
  // reported.
  if (!total || !available) return std::nullopt;
  MemoryInfo m;
  m.TotalMB = *total / 1024;
  m.AvailableMB = *available / 1024;
  // Subtracting the already truncated figures keeps used plus available equal to the total.
  // 16384000 kB total and 8192000 kB available give 16000, 8000 and 8000 MB, and 50.0 percent.
  m.UsedMB = m.TotalMB - m.AvailableMB;
  m.UsagePct = m.TotalMB <= 0 ? 0 : roundTo(static_cast<double>(m.UsedMB) / m.TotalMB * 100, 1);
  return m;
}

std::optional<std::vector<DiskInfo>> disks(const std::string& root) {
  auto text = platform::ReadFile(JoinUnder(root, {"proc", "self", "mounts"}));
  if (!text) return std::nullopt;
  std::set<std::string> seen;
  std::vector<DiskInfo> out;
  for (std::string_view line : SplitLines(*text)) {
    auto w = SplitFields(line);
    if (w.size() < 2) continue;
    std::string source = unescape(w[0]), mount = unescape(w[1]);
    if (!source.starts_with("/dev/") || source.starts_with("/dev/loop")) continue;
    if (!seen.insert(source).second) continue;  // the first mount of each device
    // Mount points are the host's own: only the tree's root prefixes them.
    auto space = platform::VolumeSpaceOf(root == "/" ? mount : root + mount);
    // A total of zero, as pseudo filesystems report, would also make the percentage below divide
    // by zero.
    if (!space || space->total == 0) continue;
    double size = static_cast<double>(space->total), avail = static_cast<double>(space->available);
    DiskInfo d;
    d.Mount = mount;
    // Sizes are decimal gigabytes. 500e9 bytes with 125e9 available give 500 total, 375 used, 125
    // available and 75.0 percent.
    d.TotalGB = roundTo(size / 1e9, 2);
    d.UsedGB = roundTo((size - avail) / 1e9, 2);
    d.AvailableGB = roundTo(avail / 1e9, 2);
    d.UsagePct = roundTo((size - avail) / size * 100, 1);
    out.push_back(std::move(d));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<NetworkInfo>> network(const std::string& root) {
  auto text = platform::ReadFile(JoinUnder(root, {"proc", "net", "dev"}));
  if (!text) return std::nullopt;
  std::vector<NetworkInfo> out;
  for (std::string_view line : SplitLines(*text)) {
    size_t colon = line.find(':');
    // The two header lines have no colon. Splitting there also handles a counter written right
    // after the colon without a space.
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    auto w = SplitFields(line.substr(colon + 1));
    if (name.empty() || name == "lo" || w.size() < 9) continue;
    // Eight receive columns come first, so received bytes are at 0 and transmitted bytes at 8,
    // which is why nine fields are required.
    auto in = number<int64_t>(w[0]), outBytes = number<int64_t>(w[8]);
    if (!in || !outBytes) continue;
    out.push_back({std::string(name), *in, *outBytes});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

UptimeInfo uptime(const std::string& root, SysNanos now) {
  UptimeInfo u;
  if (auto text = platform::ReadFile(JoinUnder(root, {"proc", "uptime"}))) {
    auto w = SplitFields(*text);
    if (!w.empty()) {
      // Drops the fraction, so "12345.67" gives 12345; with no point, find returns npos and the
      // whole field is kept.
      std::string_view whole = w[0].substr(0, w[0].find('.'));
      u.Seconds = number<int64_t>(whole).value_or(0);
    }
  }
  if (auto text = platform::ReadFile(JoinUnder(root, {"proc", "stat"}))) {
    for (std::string_view line : SplitLines(*text)) {
      auto w = SplitFields(line);
      // btime is the boot time in seconds since the Unix epoch. It is read independently of
      // /proc/uptime, so either value can be present without the other.
      if (w.size() >= 2 && w[0] == "btime") {
        if (auto b = number<int64_t>(w[1])) u.Boot = SysNanos(std::chrono::seconds(*b));
      }
    }
  }
  (void)now;
  return u;
}

std::optional<EncryptionInfo> encryption(const std::string& root) {
  auto text = platform::ReadFile(JoinUnder(root, {"proc", "self", "mountinfo"}));
  if (!text) return std::nullopt;
  // The last entry for "/" is the one in effect.
  std::string majMin, source;
  bool found = false;
  for (std::string_view line : SplitLines(*text)) {
    auto w = SplitFields(line);
    // A varying number of optional fields precedes the lone "-", so the source can only be found
    // from there: the filesystem type follows it, then the source.
    auto dash = std::find(w.begin(), w.end(), "-");
    if (w.size() < 5 || dash == w.end() || dash + 2 >= w.end()) continue;
    if (unescape(w[4]) != "/") continue;
    found = true;
    majMin = std::string(w[2]);
    source = unescape(*(dash + 2));
  }
  // A root that is not on a device node, such as overlay or tmpfs, gives absent rather than "not
  // encrypted".
  if (!found || !source.starts_with("/dev/")) return std::nullopt;
  std::string dev = JoinUnder(root, {"sys", "dev", "block", majMin});
  // Some filesystems, btrfs among them, report a device number with no entry in /sys/dev/block.
  // The directory is then looked up by the kernel's name for the source device.
  if (!platform::ListDir(dev)) {
    std::string base = source.substr(source.rfind('/') + 1);
    if (auto target = platform::ReadLink(root == "/" ? source : root + source)) {
      base = target->substr(target->rfind('/') + 1);  // /dev/mapper/x -> ../dm-0
    }
    dev = JoinUnder(root, {"sys", "class", "block", base});
  }
  return EncryptionInfo{encryptedBelow(dev, 0), "dm-crypt", "/"};
}

}  // namespace tarn::metrics::linuxhost
