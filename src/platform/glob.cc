#include "platform/glob.h"

#include <algorithm>
#include <functional>

#include "platform/file_status.h"
#include "platform/files.h"

namespace tarn::platform {
namespace {

bool isSep(char c, GlobRules r) { return c == '/' || (r.backslashSeparates && c == '\\'); }

char fold(char c, GlobRules r) {
  if (r.caseInsensitive && c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  return c;
}

// Length of the UTF-8 character starting at s[0] (1 for stray bytes), so "?"
// takes a whole character.
size_t charLen(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Decodes one character of `s` for class comparisons.
uint32_t decode(std::string_view s, size_t n) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (n == 1) return c;
  uint32_t v = c & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return v;
}

uint32_t foldCp(uint32_t c, GlobRules r) {
  if (r.caseInsensitive && c >= 'A' && c <= 'Z') return c + 32;
  return c;
}

class Matcher {
 public:
  explicit Matcher(GlobRules r) : r_(r) {}

  // Checks the syntax of one component pattern.
  bool valid(std::string_view p) const {
    for (size_t i = 0; i < p.size();) {
      if (p[i] == '\\' && !r_.backslashSeparates) {
        if (i + 1 >= p.size()) return false;
        i += 2;
      } else if (p[i] == '[') {
        size_t end = classEnd(p, i);
        if (end == std::string_view::npos) return false;
        i = end;
      } else {
        ++i;
      }
    }
    return true;
  }

  // Matches one component (no separators in either). `p` is valid.
  bool match(std::string_view p, std::string_view s) const {
    // Iterative matching with one backtrack point for the last "*".
    size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
    while (si < s.size()) {
      if (pi < p.size()) {
        char c = p[pi];
        if (c == '*') {
          starP = ++pi;
          starS = si;
          continue;
        }
        size_t n = charLen(s.substr(si));
        if (c == '?') {
          pi++;
          si += n;
          continue;
        }
        if (c == '[') {
          size_t end = classEnd(p, pi);
          if (classMatches(p.substr(pi + 1, end - pi - 2), decode(s.substr(si), n))) {
            pi = end;
            si += n;
            continue;
          }
        } else {
          if (c == '\\' && !r_.backslashSeparates) c = p[++pi];
          if (fold(c, r_) == fold(s[si], r_)) {
            pi++;
            si++;
            continue;
          }
        }
      }
      if (starP == std::string_view::npos) return false;
      pi = starP;
      si = starS + charLen(s.substr(starS));
      starS = si;
    }
    while (pi < p.size() && p[pi] == '*') pi++;
    return pi == p.size();
  }

 private:
  // The index just past the "]" closing the class that opens at p[i], or npos.
  size_t classEnd(std::string_view p, size_t i) const {
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '^' || p[j] == '!')) j++;
    bool first = true;
    while (j < p.size()) {
      if (p[j] == ']' && !first) return j + 1;
      if (p[j] == '\\' && !r_.backslashSeparates) j++;
      if (j >= p.size()) return std::string_view::npos;
      j += charLen(p.substr(j));
      first = false;
    }
    return std::string_view::npos;
  }

  // `body` is the text between "[" and "]".
  bool classMatches(std::string_view body, uint32_t c) const {
    bool negate = !body.empty() && (body[0] == '^' || body[0] == '!');
    if (negate) body.remove_prefix(1);
    c = foldCp(c, r_);
    bool hit = false;
    size_t i = 0;
    auto next = [&]() {
      if (body[i] == '\\' && !r_.backslashSeparates && i + 1 < body.size()) i++;
      size_t n = charLen(body.substr(i));
      uint32_t v = decode(body.substr(i), n);
      i += n;
      return v;
    };
    while (i < body.size()) {
      uint32_t lo = next();
      uint32_t hi = lo;
      if (i + 1 < body.size() && body[i] == '-') {
        i++;
        hi = next();
      }
      if (r_.caseInsensitive) {
        // Compare both cases of ASCII letters against the range.
        uint32_t upper = (c >= 'a' && c <= 'z') ? c - 32 : c;
        if ((c >= lo && c <= hi) || (upper >= lo && upper <= hi) ||
            (c >= foldCp(lo, r_) && c <= foldCp(hi, r_))) {
          hit = true;
        }
      } else if (c >= lo && c <= hi) {
        hit = true;
      }
    }
    return hit != negate;
  }

  GlobRules r_;
};

struct Part {
  std::string_view name;  // the component (may be empty for a leading root)
  std::string_view sep;   // the separator run after it ("" for the last)
};

std::vector<Part> split(std::string_view p, GlobRules r) {
  std::vector<Part> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && !isSep(p[j], r)) j++;
    size_t k = j;
    while (k < p.size() && isSep(p[k], r)) k++;
    parts.push_back(Part{p.substr(i, j - i), p.substr(j, k - j)});
    if (k >= p.size()) break;
    i = k;
  }
  return parts;
}

// The folder to list for the names after `base` (which ends in a separator, or is empty).
std::string folderOf(const std::string& base, GlobRules r) {
  size_t n = base.size();
  if (n == 0) return std::string(1, '.');
  // Keep the root itself ("/", "C:\\").
  if (n > 1 && isSep(base[n - 1], r) && !(n == 3 && base[1] == ':')) return base.substr(0, n - 1);
  return base;
}

bool hasMeta(std::string_view s, GlobRules r) {
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || (c == '\\' && !r.backslashSeparates)) return true;
  }
  return false;
}

}  // namespace

Result<bool> MatchGlob(std::string_view pattern, std::string_view path, GlobRules rules) {
  Matcher m(rules);
  auto pp = split(pattern, rules);
  for (const Part& part : pp) {
    if (!m.valid(part.name)) {
      return Fail(errc::kInvalidArgument, "syntax error in pattern " + std::string(pattern));
    }
  }
  auto sp = split(path, rules);
  if (pp.size() != sp.size()) return false;
  for (size_t i = 0; i < pp.size(); ++i) {
    // A pattern ending in a separator only matches a path that ends in one too.
    if (pp[i].sep.empty() != sp[i].sep.empty()) return false;
    if (!m.match(pp[i].name, sp[i].name)) return false;
  }
  return true;
}

Result<std::vector<std::string>> ExpandGlob(std::string_view pattern, GlobRules rules) {
  Matcher m(rules);
  std::vector<std::string> out;
  if (pattern.empty()) return out;
  auto parts = split(pattern, rules);
  for (const Part& part : parts) {
    if (!m.valid(part.name)) {
      return Fail(errc::kInvalidArgument, "syntax error in pattern " + std::string(pattern));
    }
  }
  // Walks the components; `base` is the path built so far, ending in the
  // previous separator.
  std::function<void(std::string, size_t)> walk = [&](std::string base, size_t i) {
    const Part& part = parts[i];
    bool last = i + 1 == parts.size();
    if (!hasMeta(part.name, rules)) {
      std::string next = base + std::string(part.name);
      if (last) {
        if (StatFile(next)) out.push_back(std::move(next));
        return;
      }
      walk(next + std::string(part.sep), i + 1);
      return;
    }
    auto names = ListDir(folderOf(base, rules));
    if (!names) return;
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (!m.match(part.name, name)) continue;
      std::string next = base + name;
      if (last) {
        out.push_back(std::move(next));
      } else {
        walk(next + std::string(part.sep), i + 1);
      }
    }
  };
  walk(std::string(), 0);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarn::platform
