#include "applogs/parser_helpers.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "applogs/times.h"
#include "telemetry/stamp.h"

namespace tarn::applogs {
namespace {

bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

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
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  return out;
}

void appendSorted(const Json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<const std::pair<const std::string, Json>*> members;
    members.reserve(v.size());
    for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (const auto* m : members) {
      if (!first) out.push_back(',');
      first = false;
      out += Json(m->first).dump(-1, ' ', false, Json::error_handler_t::replace);
      out.push_back(':');
      appendSorted(m->second, out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      appendSorted(e, out);
    }
    out.push_back(']');
  } else {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

telemetry::Doc newDoc(std::string_view dataset, const tail::Line& line, std::string_view deviceID,
                      SysNanos t) {
  telemetry::Doc doc = telemetry::New(
      "event", dataset, std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::string source;
  source.reserve(5 + line.Path.size());
  source.append("file:").append(line.Path);
  doc.Set("event.id", telemetry::EventID(deviceID, source, line.Key()));
  doc.Set("log.file.path", line.Path);
  return doc;
}

void rawDoc(std::string_view dataset, const tail::Line& line, std::string_view deviceID,
            std::vector<telemetry::Doc>& out) {
  if (isBlank(line.Text)) return;
  telemetry::Doc doc = newDoc(dataset, line, deviceID, Now());
  doc.Set("message", line.Text);
  out.push_back(std::move(doc));
}

std::string validIP(std::string_view s) {
  s = trimSpace(s);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  if (s.substr(0, 7) == "::ffff:") s.remove_prefix(7);
  if (s.empty()) return {};
  uint8_t b[16];
  if (s.find(':') == std::string_view::npos) {
    if (!parseV4(s, b)) return {};
    return formatV4(b);
  }
  if (!parseV6(s, b)) return {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) return formatV4(b + 12);
  return formatV6(b);
}

bool parseInt(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int64_t atoi(std::string_view s) {
  int64_t v = 0;
  return parseInt(s, v) ? v : 0;
}

bool parseDecimal(std::string_view s, double& out) {
  if (s.empty() || s.size() > 64) return false;
  bool digit = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  char buf[72];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  // strtod reads "." by the C locale, which the agent never changes.
  out = std::strtod(buf, nullptr);
  return true;
}

void flattenScalars(telemetry::Doc& doc, std::string_view prefix, const Json& object, int depth) {
  if (!object.is_object()) return;
  std::string field;
  for (const auto& [key, v] : object.items()) {
    field.assign(prefix);
    field.push_back('.');
    for (char c : key) field.push_back(c == '.' ? '_' : c);
    switch (v.type()) {
      case Json::value_t::string:
        doc.Set(field, v.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean:
        doc.Set(field, v.get<bool>());
        break;
      case Json::value_t::number_integer:
        doc.Set(field, v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned: {
        uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          doc.Set(field, static_cast<int64_t>(u));
        } else {
          doc.Set(field, static_cast<double>(u));
        }
        break;
      }
      case Json::value_t::number_float:
        doc.Set(field, v.get<double>());
        break;
      case Json::value_t::array:
        doc.Set(field, sortedJson(v));
        break;
      case Json::value_t::object:
        if (depth <= 1) {
          flattenScalars(doc, field, v, depth + 1);
        } else {
          doc.Set(field, sortedJson(v));
        }
        break;
      default:
        break;
    }
  }
}

std::string sortedJson(const Json& value) {
  std::string out;
  appendSorted(value, out);
  return out;
}

Json decodeJson(std::string_view text) {
  // Writing JSON text back and flattening recurse per nesting level; no log line nests deeper
  // than this, and a line of 256 KiB of "[" must not exhaust the stack.
  constexpr int kMaxDepth = 128;
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Json(Json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

void lowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  lowerInPlace(out);
  return out;
}

std::unique_ptr<RE2> fixedExpression(std::string_view pattern) {
  RE2::Options opts(RE2::Quiet);
  opts.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    std::fprintf(stderr, "tarn: bad built-in expression %.*s: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re->error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace tarn::applogs
