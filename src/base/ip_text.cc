/*
 * Reads IPv4 and IPv6 text into bytes and prints it back, so that different spellings of one
 * address give one string. CanonicalIP drops a leading "::ffff:", then picks the parser by whether
 * a colon is left. IPv4 text that parses is returned as it stands; IPv6 goes through 16 bytes,
 * high byte of each group first, and is printed anew. The functions share no state, and text that
 * fails to parse gives an empty string.
 */
#include "base/ip_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tarn {
namespace {

// Four dotted decimal bytes, no leading zeros (as the address parsers of most servers read them).
bool parseV4(std::string_view s, uint8_t out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    int v = 0;
    // At most three digits are taken per part. A fourth stays unread and fails the next '.' test
    // or the final length test, so "1234.1.1.1" is refused.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    size_t n = i - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseV6(std::string_view s, uint8_t out[16]) {
  uint16_t groups[8] = {};
  // gap is the number of groups read before "::", or -1 while none was seen. It also serves to
  // refuse a second "::".
  int n = 0, gap = -1;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
    if (i == s.size()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    if (n == 8) return false;
    // An embedded IPv4 address ends the text.
    size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      // The IPv4 part fills two groups, so at most six may stand before it.
      if (n > 6 || !parseV4(piece, v4)) return false;
      groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    int v = 0;
    for (char c : piece) {
      int h = hexValue(c);
      if (h < 0) return false;
      v = v * 16 + h;
    }
    groups[n++] = static_cast<uint16_t>(v);
    i += piece.size();
    if (i == s.size()) break;
    ++i;  // the ':'
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return false;  // a trailing single ':'
    }
  }
  if (gap >= 0) {
    if (n == 8) return false;
    int move = n - gap;
    // Moves the groups after "::" to the end, last one first so that none is overwritten before it
    // is copied. For "1::2:3", n is 3 and gap is 1: groups 2 and 1 go to 7 and 6, then groups 1 to
    // 5 are zeroed.
    for (int k = 0; k < move; ++k) groups[7 - k] = groups[n - 1 - k];
    for (int k = gap; k < 8 - move; ++k) groups[k] = 0;
  } else if (n != 8) {
    return false;
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(groups[k]);
  }
  return true;
}

std::string formatV4(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
std::string formatV6(const uint8_t* b) {
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int s = k;
    while (k < 8 && g[k] == 0) ++k;
    // The strict > keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 gives
    // 2001:db8::1:0:0:1.
    if (k - s > bestLen && k - s >= 2) {
      bestStart = s;
      bestLen = k - s;
    }
  }
  std::string out;
  char buf[8];
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    // The "::" already ends in a colon, so the group after it must not add another.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  return out;
}

}  // namespace

std::string CanonicalIP(std::string_view s) {
  if (s.substr(0, 7) == "::ffff:") s.remove_prefix(7);
  if (s.empty()) return {};
  uint8_t b[16];
  if (s.find(':') == std::string_view::npos) {
    if (!parseV4(s, b)) return {};
    return std::string(s);  // what parseV4 accepts is already in canonical form
  }
  if (!parseV6(s, b)) return {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) return formatV4(b + 12);
  return formatV6(b);
}

}  // namespace tarn
