#include "base/json_writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// One bit (the top bit of its byte) for every byte of `x` that is below 0x20, has the high bit or
// is one of " \ < > &. The lowest bit set is exact; a bit above a flagged byte may be set too (a
// borrow across bytes), so a flagged byte is only a byte to look at, not one to escape.
static_assert(std::endian::native == std::endian::little, "the word reads assume little endian");
inline uint64_t specialBytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return (((x - kOnes * 0x20) | x) & kHigh) | zeroByte(x ^ (kOnes * '"')) |
         zeroByte(x ^ (kOnes * '\\')) | zeroByte(x ^ (kOnes * '<')) |
         zeroByte(x ^ (kOnes * '>')) | zeroByte(x ^ (kOnes * '&'));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  const size_t old = out.size();
  // Every input byte becomes at most six output bytes (\u00XX or \ufffd); write into that room
  // (and sixteen bytes of slack for whole-word stores) through a raw pointer and trim once at the
  // end.
  out.resize_and_overwrite(old + size * 6 + 2 + 16, [&](char* buf, size_t) {
    char* w = buf + old;
    *w++ = '"';
    size_t i = 0;
    while (i < size) {
#if defined(__SSE2__)
      // Sixteen bytes at a time while sixteen remain; the rest by words.
      if (i + 16 <= size) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // A signed compare: bytes with the high bit are negative, so below 0x20 as well.
        __m128i flag = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
        for (char c : {'"', '\\', '<', '>', '&'}) {
          flag = _mm_or_si128(flag, _mm_cmpeq_epi8(x, _mm_set1_epi8(c)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(flag));
        if (mask == 0) {
          w += 16;
          i += 16;
          continue;
        }
        const size_t plain = static_cast<size_t>(std::countr_zero(mask));
        w += plain;
        i += plain;
      } else
#endif
      if (size >= 8) {
        // Up to eight plain bytes at a time, stored as a whole word. The last bytes of the string
        // are read as its final eight, the ones already written shifted out.
        const size_t avail = size - i < 8 ? size - i : 8;
        uint64_t x;
        std::memcpy(&x, p + (avail == 8 ? i : size - 8), 8);
        uint64_t special = specialBytes(x);
        if (avail < 8) {
          x >>= 8 * (8 - avail);
          special >>= 8 * (8 - avail);
        }
        std::memcpy(w, &x, 8);
        if (special == 0) {
          w += avail;
          i += avail;
          continue;
        }
        const size_t plain = static_cast<size_t>(std::countr_zero(special)) / 8;
        w += plain;
        i += plain;
      }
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
