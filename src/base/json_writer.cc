#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

#include "base/utf8.h"

namespace tarn {

namespace {

// 0: copied as it is; 1: ASCII that needs an escape; 2: first byte of a multi-byte sequence.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  const size_t old = out.size();
  // Every input byte becomes at most six output bytes (\u00XX or \ufffd); write into that room
  // through a raw pointer and trim once at the end.
  out.resize_and_overwrite(old + size * 6 + 2, [&](char* buf, size_t) {
    char* w = buf + old;
    *w++ = '"';
    size_t i = 0;
    while (i < size) {
      // Eight plain bytes at a time: none below 0x20, none with the high bit, none of " \ < > &.
      while (i + 8 <= size) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        auto zeroByte = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        uint64_t special = ((x - kOnes * 0x20) | x) & kHigh;  // < 0x20 or >= 0x80
        special |= zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * '\\')) |
                   zeroByte(x ^ (kOnes * '<')) | zeroByte(x ^ (kOnes * '>')) |
                   zeroByte(x ^ (kOnes * '&'));
        if (special != 0) break;
        std::memcpy(w, p + i, 8);
        w += 8;
        i += 8;
      }
      if (i >= size) break;
      const unsigned char c = p[i];
      const uint8_t cls = kClass[c];
      if (cls == 0) {
        *w++ = static_cast<char>(c);
        ++i;
        continue;
      }
      if (cls == 2) {
        const size_t n = Utf8SequenceLength(s.substr(i));
        if (n == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
          std::memcpy(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          w += 6;
          i += 3;
        } else if (n > 0) {
          std::memcpy(w, p + i, n);
          w += n;
          i += n;
        } else {
          std::memcpy(w, "\\ufffd", 6);
          w += 6;
          ++i;
        }
        continue;
      }
      *w++ = '\\';
      switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\n': *w++ = 'n'; break;
        case '\r': *w++ = 'r'; break;
        case '\t': *w++ = 't'; break;
        case '\b': *w++ = 'b'; break;
        case '\f': *w++ = 'f'; break;
        default:
          std::memcpy(w, "u00", 3);
          w += 3;
          *w++ = kHex[c >> 4];
          *w++ = kHex[c & 0xf];
      }
      ++i;
    }
    *w++ = '"';
    return static_cast<size_t>(w - buf);
  });
}

Status AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return Fail(errc::kInvalidArgument, "unsupported value: non-finite float");
  // Shortest round-trip digits come from the scientific form ("d.ddde+XX"); plain notation is
  // then laid out from those digits, so large values print as 999999999999999900000 rather than
  // with the binary value's exact trailing digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(v);
  const size_t e = sci.find('e');
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(sci.substr(0, e + 1));
    std::string_view exp = sci.substr(e + 1);  // sign and at least two digits
    out += exp[0];
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return Ok();
  }
  std::string_view mant = sci.substr(0, e);
  if (mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // Value = 0.digits * 10^(exp10 + 1): the point goes after exp10 + 1 digits.
  const int point = exp10 + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return Ok();
}

}  // namespace tarn
