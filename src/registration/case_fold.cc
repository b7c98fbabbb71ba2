// Simple case folding for the scripts manufacturer names are written in. Go-style EqualFold
// orbits are approximated by mapping every member to its lower-case form.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "registration/registration_internal.h"

namespace tarn::registration {

namespace {

// Lower-case partner of a letter whose upper and lower forms alternate (upper on `upperParity`).
constexpr char32_t alternating(char32_t c, char32_t first, char32_t last, unsigned upperParity) {
  // The parity test picks the upper forms, whose partner is the next code point: with upperParity
  // 0, 0x100 becomes 0x101 and 0x101 stays. Callers that have already checked the range pass `c`
  // for both ends, which leaves only the parity test.
  if (c >= first && c <= last && (c & 1) == upperParity) return c + 1;
  return c;
}

char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the capitals and has no lower form. A
  // capital such as 0xC9 becomes 0xE9.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c < 0x100) return c;
  if (c < 0x180) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    // In these two runs the capitals are odd, unlike the rest of the block, so 0x139 becomes
    // 0x13A. They must be tested before the even rule below.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return alternating(c, c, c, 1);
    return alternating(c, 0x100, 0x177, 0);
  }
  if (c >= 0x370 && c < 0x400) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c == 0x3C2) return 0x3C3;  // final sigma folds with sigma
    return c;
  }
  if (c >= 0x400 && c < 0x530) {
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return alternating(c, c, c, 1);
    // The gap from 0x482 to 0x489 holds a sign and combining marks, not letter pairs.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
      return alternating(c, c, c, 0);
    }
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0x1E00 && c <= 0x1EFF) {
    if (c == 0x1E9E) return 0xDF;
    // 0x1E96 to 0x1E9F hold no alternating pairs, so the parity rule must not touch them.
    if (c <= 0x1E95 || c >= 0x1EA0) return alternating(c, c, c, 0);
    return c;
  }
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// The top bits of the lead byte give the sequence length and each following byte carries six bits:
// 0xE9 is written as 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  // Folding never lengthens a character, so the input size is enough; the Kelvin sign even shrinks
  // from three bytes to one.
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = Utf8SequenceLength(s);
    if (n == 0) {  // an invalid byte stands for itself
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    // The masks strip the length and continuation marks before the bits are joined: 0xC3 0x89
    // gives (3 << 6) | 9 = 0xC9.
    char32_t c = n == 1   ? b(0)
                 : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                 : n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                          : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                (b(3) & 0x3F);
    appendUtf8(out, foldRune(c));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace tarn::registration
