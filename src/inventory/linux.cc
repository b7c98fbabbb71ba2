/*
 * Reads users, listening ports and services from a Linux system and turns them into inventory
 * items. Users come from the group and passwd files, and ports from the kernel's socket tables,
 * joined through socket inodes to the processes holding them. Services come from two systemctl
 * listings merged by name. Malformed or short lines are skipped, while an unreadable required file
 * or a failed command fails that kind as a whole. Paths for the file readers are built below the
 * given root; systemctl itself runs through the platform interface.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "inventory/collect.h"
#include "metrics/proc_text.h"
#include "metrics/psjson.h"
#include "platform/files.h"
#include "platform/sysfs.h"

namespace tarn::inventory {
namespace {

using metrics::JoinUnder;
using metrics::SplitFields;
using metrics::SplitLines;
using metrics::trim;

// Keeps empty pieces, so colon-separated fields stay at their fixed index: "a::b" gives three
// pieces and an empty text gives one. The pieces point into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

// Empty text is not a number here, which lets callers refuse a missing field with the same test.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string formatV4(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// The address as inet_ntop prints it: the longest run of zero groups as "::", and the last 32 bits
// as dotted decimal for v4-mapped (::ffff:a.b.c.d) and v4-compatible addresses.
std::string formatV6(const unsigned char* b) {
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, bestLen = 0, cur = -1, curLen = 0;
  for (int i = 0; i < 8; ++i) {
    if (w[i] == 0) {
      if (cur < 0) {
        cur = i;
        curLen = 0;
      }
      // The strict comparison keeps the first of two equally long runs.
      if (++curLen > bestLen) {
        best = cur;
        bestLen = curLen;
      }
    } else {
      cur = -1;
    }
  }
  // A single zero group is written as "0", not shortened.
  if (bestLen < 2) best = -1;
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + bestLen) {
      // Writes just one colon of the "::". The second comes from the next group's separator, or
      // from the check after the loop when the run reaches the end. For ::1 the run covers groups
      // 0 to 6, and group 7 adds ":1".
      if (i == best) out += ':';
      continue;
    }
    if (i != 0) out += ':';
    // Six leading zero groups mean a v4-compatible address, and five followed by ffff a v4-mapped
    // one. For ::1 the run is seven groups long, so it stays in hex.
    if (i == 6 && best == 0 && (bestLen == 6 || (bestLen == 5 && w[5] == 0xffff))) {
      out += formatV4(b + 12);
      break;
    }
    auto [p, ec] = std::to_chars(hex, hex + sizeof hex, w[i], 16);
    out.append(hex, p);
  }
  if (best >= 0 && best + bestLen == 8) out += ':';
  return out;
}

// A local address of /proc/net: the address as the kernel printed its 32-bit words (in host
// order), then the port in hex.
bool decodeAddress(std::string_view text, bool v6, std::string& ip, int64_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon), porthex = text.substr(colon + 1);
  const size_t words = v6 ? 4 : 1;
  // The exact length is what keeps the fixed eight-digit reads below inside the text.
  if (hex.size() != words * 8) return false;
  unsigned char raw[16];
  for (size_t w = 0; w < words; ++w) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(hex.data() + w * 8, hex.data() + w * 8 + 8, v, 16);
    // The end pointer is checked too, because from_chars stops without an error at the first
    // character that is not a hex digit.
    if (ec != std::errc() || p != hex.data() + w * 8 + 8) return false;
    // Copying the word in host order undoes the kernel's printing and brings back the address
    // bytes in network order.
    std::memcpy(raw + w * 4, &v, 4);
  }
  unsigned pv = 0;
  auto [pp, pec] = std::from_chars(porthex.data(), porthex.data() + porthex.size(), pv, 16);
  if (pec != std::errc() || pp != porthex.data() + porthex.size() || pv > 65535) return false;
  ip = v6 ? formatV6(raw) : formatV4(raw);
  port = pv;
  return true;
}

// A table row that passed the state filter. The inode stays text because it is only used to build
// the "socket:[inode]" link name.
struct Socket {
  std::string proto, ip;
  int64_t port = 0;
  std::string inode;
};

// Reads one /proc/net table, keeping the sockets in `state` (hex, as printed).
Status readTable(const std::string& path, const char* proto, bool v6, std::string_view state,
                 bool optional, std::vector<Socket>& out) {
  auto text = platform::ReadFile(path);
  if (!text) {
    // Only a missing file is forgiven for an optional table; other read errors still fail.
    if (optional && text.error().Is(errc::kNotFound)) return Ok();
    return Fail(text.error());
  }
  auto lines = SplitLines(*text);
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line is the header
    auto f = SplitFields(lines[i]);
    // The inode is the tenth column, so a shorter row cannot be used.
    if (f.size() < 10) continue;
    if (f[3] != state) continue;
    Socket s;
    s.proto = proto;
    if (!decodeAddress(f[1], v6, s.ip, s.port)) continue;
    s.inode = std::string(f[9]);
    out.push_back(std::move(s));
  }
  return Ok();
}

}  // namespace

// Reads the groups first, because deciding whether an account is an administrator needs both the
// member names and the group IDs gathered from them.
Result<std::vector<Item>> linuxUsers(const std::string& root) {
  auto passwd = platform::ReadFile(JoinUnder(root, {"etc", "passwd"}));
  if (!passwd) return Fail(passwd.error());
  auto group = platform::ReadFile(JoinUnder(root, {"etc", "group"}));
  if (!group) return Fail(group.error());

  static const std::set<std::string_view> kAdminGroups = {"sudo", "wheel", "admin"};
  std::set<std::string> adminGids;
  std::set<std::string, std::less<>> adminMembers;
  for (std::string_view line : SplitLines(*group)) {
    auto f = split(line, ':');
    if (f.size() < 4 || kAdminGroups.count(f[0]) == 0) continue;
    // The line "sudo:x:27:alice,bob" adds group ID 27 and the names alice and bob. The ID is
    // needed because users with this as their primary group are often not listed as members.
    adminGids.insert(std::string(f[2]));
    for (std::string_view m : split(f[3], ',')) {
      if (!trim(m).empty()) adminMembers.insert(std::string(trim(m)));
    }
  }

  std::vector<Item> items;
  for (std::string_view line : SplitLines(*passwd)) {
    if (line.empty() || line.front() == '#') continue;
    auto f = split(line, ':');
    if (f.size() < 7 || f[0].empty() || !allDigits(f[2])) continue;
    std::string_view shell = f[6];
    // Takes the part after the last slash, so "/usr/sbin/nologin" gives "nologin"; a shell without
    // a slash is used whole. An empty shell field counts as enabled.
    std::string_view base =
        shell.substr(shell.rfind('/') == std::string_view::npos ? 0 : shell.rfind('/') + 1);
    bool enabled = base != "nologin" && base != "false";
    bool admin =
        f[2] == "0" || adminMembers.count(f[0]) != 0 || adminGids.count(std::string(f[3])) != 0;
    Item it;
    it.Kind = "user";
    it.Key = std::string(f[0]);
    it.fields.emplace("user.name", std::string(f[0]));
    it.fields.emplace("user.id", std::string(f[2]));
    it.fields.emplace("tarn.user.enabled", enabled);
    it.fields.emplace("tarn.user.admin", admin);
    items.push_back(std::move(it));
  }
  return items;
}

// Works in three steps: collect the sockets from the four tables, find an owning PID for each
// inode, then build one item per distinct key. Failing to find an owner does not fail the call;
// the port is then listed without a process.
Result<std::vector<Item>> linuxPorts(const std::string& root) {
  std::vector<Socket> sockets;
  const std::string net = JoinUnder(root, {"proc", "net"});
  struct Table {
    const char* file;
    const char* proto;
    bool v6;
    const char* state;
  };
  // TCP in LISTEN (0A); UDP unconnected (07).
  for (const Table& t : {Table{"tcp", "tcp", false, "0A"}, Table{"tcp6", "tcp", true, "0A"},
                         Table{"udp", "udp", false, "07"}, Table{"udp6", "udp", true, "07"}}) {
    // t.v6 is passed twice: once to choose the address format and once as the optional flag, since
    // the IPv6 tables are the ones that may be missing.
    if (auto st = readTable(platform::JoinPath(net, t.file), t.proto, t.v6, t.state, t.v6, sockets);
        !st) {
      return Fail(st.error().Wrap("listening sockets"));
    }
  }

  // Owners: the lowest PID holding a descriptor of each socket.
  std::unordered_map<std::string, int64_t> owner;
  // Seeds the map with the link text of each socket found, so other descriptors simply miss. Zero
  // stands for no owner yet.
  for (const Socket& s : sockets) owner.emplace("socket:[" + s.inode + "]", 0);
  const std::string proc = JoinUnder(root, {"proc"});
  // Without sockets there is nothing to match, so the walk over all processes is skipped.
  if (auto pids = platform::ListDir(proc); pids && !sockets.empty()) {
    std::vector<int64_t> numeric;
    for (const std::string& p : *pids) {
      if (!allDigits(p)) continue;
      int64_t v = 0;
      std::from_chars(p.data(), p.data() + p.size(), v);
      numeric.push_back(v);
    }
    // Directory order is arbitrary. Sorting by number lets the first PID that matches a socket be
    // the lowest, which is why the assignment below happens only while the owner is still 0.
    std::sort(numeric.begin(), numeric.end());
    for (int64_t pid : numeric) {
      const std::string fdDir = JoinUnder(proc, {std::to_string(pid), "fd"});
      auto fds = platform::ListDir(fdDir);
      if (!fds) continue;  // gone, or not ours to read: it just owns nothing
      for (const std::string& fd : *fds) {
        auto target = platform::ReadLink(platform::JoinPath(fdDir, fd));
        if (!target) continue;
        auto o = owner.find(*target);
        if (o != owner.end() && o->second == 0) o->second = pid;
      }
    }
  }

  // Caches the process names, so a process with many sockets has its comm file read once. A failed
  // read is cached as an empty name.
  std::map<int64_t, std::string> names;
  std::vector<Item> items;
  std::set<std::string> seen;
  for (const Socket& s : sockets) {
    int64_t pid = owner["socket:[" + s.inode + "]"];
    std::string name;
    if (pid > 0) {
      auto n = names.find(pid);
      if (n == names.end()) {
        auto comm = platform::ReadFile(JoinUnder(proc, {std::to_string(pid), "comm"}));
        n = names.emplace(pid, comm ? std::string(trim(*comm)) : std::string()).first;
      }
      name = n->second;
    }
    Item it = portItem(s.proto, s.ip, s.port, name, pid);
    // The key leaves out PID and inode, so several sockets with the same protocol, address, port
    // and process name collapse into the first one. Keys therefore stay unique in the result.
    if (!seen.insert(it.Key).second) continue;
    items.push_back(std::move(it));
  }
  return items;
}

// Merges both listings into one map by service name: the first supplies the start type, the second
// the state and description. A service found in just one of them still gets an entry, and the map
// returns the items in name order.
std::vector<Item> parseSystemdServices(std::string_view unitFiles, std::string_view units) {
  struct Service {
    std::string state, startType, description;
    bool skip = false;
  };
  std::map<std::string, Service> services;
  auto baseName = [](std::string_view unit, std::string& name) {
    if (!unit.ends_with(".service")) return false;
    unit.remove_suffix(8);
    if (unit.empty() || unit.back() == '@') return false;  // a template, not a service
    name = std::string(unit);
    return true;
  };
  for (std::string_view line : SplitLines(unitFiles)) {
    auto f = SplitFields(line);
    std::string name;
    if (f.size() < 2 || !baseName(f[0], name)) continue;
    services[name].startType = std::string(f[1]);
  }
  for (std::string_view line : SplitLines(units)) {
    auto f = SplitFields(line);
    if (!f.empty() && (f[0] == "\xE2\x97\x8F" || f[0] == "*"))
      f.erase(f.begin());  // failed-unit mark
    std::string name;
    // The columns are unit, load, active and sub-state, then an optional description.
    if (f.size() < 4 || !baseName(f[0], name)) continue;
    Service& s = services[name];
    if (f[1] == "not-found") {
      // Only marks the entry, because the unit-file listing may still know the service. The final
      // loop drops it if no start type was recorded.
      s.skip = true;
      continue;
    }
    s.state = std::string(f[3]);
    // The description is the rest of the line after the sub-state.
    const char* rest = f[3].data() + f[3].size();
    // The pointer arithmetic relies on f holding views into line itself. Taking the rest of the
    // line keeps the description's inner spacing, which joining the split fields would lose.
    s.description = std::string(trim(std::string_view(rest, line.data() + line.size() - rest)));
  }
  std::vector<Item> items;
  for (auto& [name, s] : services) {
    if (s.skip && s.startType.empty()) continue;
    Item it;
    it.Kind = "service";
    it.Key = name;
    it.fields.emplace("service.name", name);
    // A unit file that is not loaded is not running.
    it.fields.emplace("service.state", s.state.empty() ? std::string("dead") : s.state);
    if (!s.startType.empty()) it.fields.emplace("tarn.service.start_type", s.startType);
    if (!s.description.empty()) it.fields.emplace("tarn.service.description", s.description);
    items.push_back(std::move(it));
  }
  return items;
}

// Checks for the systemd runtime directory before running anything, so a system without it gets
// kUnsupported, which the caller can tell apart from a real failure.
Result<std::vector<Item>> linuxServices(platform::Platform& os, const std::string& root,
                                        const CancelToken& cancel) {
  if (!platform::ListDir(JoinUnder(root, {"run", "systemd", "system"}))) {
    return Fail(errc::kUnsupported, "systemd is not running");
  }
  std::string outputs[2];
  const std::vector<std::string> argvs[2] = {
      {"systemctl", "list-unit-files", "--type=service", "--plain", "--no-legend", "--no-pager"},
      {"systemctl", "list-units", "--type=service", "--all", "--plain", "--no-legend",
       "--no-pager"},
  };
  // The order matters: outputs[0] holds the unit files and outputs[1] the units, as the parser
  // expects. Both runs must succeed, since one listing alone would give incomplete items.
  for (int i = 0; i < 2; ++i) {
    platform::ToolRun run(argvs[i]);
    run.limit = kSystemctlLimit;
    run.cancel = cancel;
    auto out = os.RunTool(run);
    if (!out) return Fail(out.error());
    // The tool can run and still report an error, so a nonzero exit code is turned into a failure
    // instead of parsing whatever it printed.
    if (out->exit_code != 0) {
      return Fail(errc::kUnavailable,
                  "systemctl " + argvs[i][1] + " exited with " + std::to_string(out->exit_code));
    }
    outputs[i] = std::move(out->out);
  }
  return parseSystemdServices(outputs[0], outputs[1]);
}

}  // namespace tarn::inventory
