/*
 * Reads host facts through the platform interface and shapes them into the map of host fields. The
 * entry point takes the host name, machine identifier, addresses, domain and operating-system
 * values in turn and stores most optional ones only when they are not empty. Address texts are
 * parsed into one 16-byte form, filtered on those bytes and printed again, so the same address
 * written in two ways comes out as the same text. No state is kept between calls, and a failed
 * probe turns into an empty value instead of an error.
 */
#include "hostinfo/hostinfo.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "base/format.h"

namespace tarn::hostinfo {
namespace {

// An IP address in 16-byte form; IPv4 addresses are stored IPv4-mapped (::ffff:a.b.c.d).
using Ip16 = std::array<uint8_t, 16>;

// Tests the twelve-byte mapped prefix: ten zero bytes, then ff ff. When it holds, the IPv4 address
// is in bytes 12 to 15.
bool isV4(const Ip16& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Accepts exactly four decimal parts and nothing after them. Each round consumes its part from the
// front of s, so text left over at the end means failure.
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + unsigned(s[n++] - '0');
    // The digit loop stops after a fourth digit, which is enough to refuse the part by length and
    // keeps v far from overflow. A leading zero is refused, so "0" passes and "01" does not.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes groups from the front as they are read and remembers where "::" stood. Only once the text
// ends is the number of missing zero bytes known, so the part after "::" is moved to the back
// then.
std::optional<Ip16> parseV6(std::string_view s) {
  Ip16 ip{};
  int n = 0;          // bytes filled
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (n < 16) {
    // An embedded IPv4 address may end the text.
    if (s.find('.') != std::string_view::npos && s.find(':') == std::string_view::npos) {
      // The four IPv4 bytes must still fit, so at most twelve may be filled already.
      if (n > 12) return std::nullopt;
      auto v4 = parseV4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + n);
      n += 4;
      s = {};
      break;
    }
    size_t len = 0;
    unsigned v = 0;
    while (len < s.size() && hexDigit(s[len]) >= 0) {
      v = v * 16 + unsigned(hexDigit(s[len]));
      if (++len > 4) return std::nullopt;
    }
    if (len == 0) return std::nullopt;
    ip[n++] = static_cast<uint8_t>(v >> 8);
    ip[n++] = static_cast<uint8_t>(v);
    s.remove_prefix(len);
    if (s.empty()) break;
    // Refuses a single trailing colon, as in "1:". The size check also guarantees that a character
    // is left for the front() call after the colon is removed.
    if (s.front() != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s.front() == ':') {
      // A second "::" would make the length of each gap ambiguous.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    int tail = n - ellipsis;
    // For "fe80::1", n is 4 and ellipsis is 2, so the tail is 2 bytes: bytes 2 and 3 move to 14
    // and 15, and bytes 2 to 13 are then zeroed. The copy runs backward because source and target
    // can overlap.
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + n, ip.end());
    std::fill(ip.begin() + ellipsis, ip.end() - tail, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

std::optional<Ip16> parseIp(std::string_view s) {
  if (auto v4 = parseV4(s)) {
    Ip16 ip{};
    ip[10] = ip[11] = 0xff;
    std::copy(v4->begin(), v4->end(), ip.begin() + 12);
    return ip;
  }
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  return parseV6(s);
}

bool isLoopback(const Ip16& ip) {
  if (isV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool isLinkLocalUnicast(const Ip16& ip) {
  if (isV4(ip)) return ip[12] == 169 && ip[13] == 254;
  // The mask keeps the top two bits of the second byte, which makes this fe80::/10: fe80 to febf
  // match, fec0 does not.
  return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

// Dotted decimal for IPv4 (and IPv4-mapped) addresses; otherwise the compressed IPv6 form with
// the longest run of two or more zero groups (the first of equal runs) written as "::".
std::string formatIp(const Ip16& ip) {
  if (isV4(ip)) {
    return std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." + std::to_string(ip[14]) +
           "." + std::to_string(ip[15]);
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = unsigned(ip[2 * i]) << 8 | ip[2 * i + 1];
  // Starting at length 1 with a strict comparison below means a lone zero group is never shortened
  // and the first of equal runs wins.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment takes the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there, so another colon would be one too many.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      // Leading zeros of a group are dropped, but the last digit is written regardless, so a zero
      // group prints as "0".
      unsigned d = (groups[i] >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

// "aa:bb:cc:dd:ee:ff" in any case becomes "AA-BB-CC-DD-EE-FF".
std::string formatMac(std::string_view mac) {
  std::string out(mac);
  for (char& c : out) {
    if (c == ':') {
      c = '-';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

}  // namespace

// The first type that can be read wins, even when it is an empty string; the next type is tried
// only after a failed read.
std::string readReg(platform::Platform& os, std::string_view path, std::string_view value) {
  if (auto s = os.ReadRegistryString(path, value)) return *s;
  if (auto d = os.ReadRegistryDword(path, value)) return std::to_string(*d);
  if (auto q = os.ReadRegistryQword(path, value)) return std::to_string(*q);
  return "";
}

std::string domain(platform::Platform& os) {
  auto d = os.DnsDomain();
  if (!d) return "";
  // The name ends at the first zero unit, as the system's buffer would.
  std::string out = *d;
  if (auto z = out.find('\0'); z != std::string::npos) out.resize(z);
  return out;
}

Addresses addresses(platform::Platform& os) {
  Addresses out;
  auto list = os.Interfaces();
  if (!list) return out;
  std::set<std::string> seen;
  for (const platform::NetInterface& ni : *list) {
    if (!ni.up || ni.loopback) continue;
    if (!ni.mac.empty()) {
      std::string mac = formatMac(ni.mac);
      // Compared after formatting, so the same address in different letter case counts once. The
      // set gets a copy, which leaves mac intact for the move.
      if (seen.insert(mac).second) out.mac.push_back(std::move(mac));
    }
    for (const std::string& text : ni.addresses) {
      // Tolerate a prefix length or a zone after the address.
      std::string_view a = text;
      if (auto cut = a.find_first_of("/%"); cut != std::string_view::npos) a = a.substr(0, cut);
      auto ip = parseIp(a);
      if (!ip || isLoopback(*ip) || isLinkLocalUnicast(*ip)) continue;
      out.ip.push_back(formatIp(*ip));
    }
  }
  // Sorting keeps the lists the same when the system enumerates its interfaces in another order.
  std::sort(out.ip.begin(), out.ip.end());
  std::sort(out.mac.begin(), out.mac.end());
  return out;
}

std::map<std::string, std::string> osFields(platform::Platform& os) {
  std::string build = readReg(os, kCurrentVersionKey, "CurrentBuild");
  std::string ubr = readReg(os, kCurrentVersionKey, "UBR");
  // Build "19045" with UBR "3803" gives "19045.3803".
  std::string kernel = ubr.empty() ? build : build + "." + ubr;
  return {
      {"type", "windows"},
      {"family", "windows"},
      {"platform", "windows"},
      {"name", readReg(os, kCurrentVersionKey, "ProductName")},
      {"version", readReg(os, kCurrentVersionKey, "DisplayVersion")},
      {"build", build},
      {"kernel", kernel},
  };
}

telemetry::HostFields Fields(platform::Platform& os) {
  telemetry::HostFields f;
  auto host = os.HostName();
  std::string name = host ? *host : std::string();
  f["hostname"] = name;
  f["name"] = AsciiLower(name);
  if (std::string id = readReg(os, kCryptographyKey, "MachineGuid"); !id.empty()) f["id"] = id;
  f["architecture"] = "x86_64";
  Addresses addr = addresses(os);
  if (!addr.ip.empty()) f["ip"] = telemetry::StringList(std::move(addr.ip));
  if (!addr.mac.empty()) f["mac"] = telemetry::StringList(std::move(addr.mac));
  if (std::string d = domain(os); !d.empty()) f["domain"] = d;
  // Has to come before the release query below, which replaces the kernel string set here.
  for (auto& [key, value] : osFields(os)) {
    if (!value.empty()) f["os." + key] = value;
  }
  // Where the kernel names its own release (POSIX), that is the kernel string.
  if (auto release = os.KernelRelease(); release && !release->empty()) f["os.kernel"] = *release;
  return f;
}

}  // namespace tarn::hostinfo
