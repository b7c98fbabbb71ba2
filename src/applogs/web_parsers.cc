#include "applogs/web_parsers.h"

#include <re2/re2.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "applogs/parser_helpers.h"
#include "applogs/times.h"
#include "platform/per_thread.h"
#include "telemetry/stamp.h"

namespace tarn::applogs {
namespace {

bool match(const RE2& re, std::string_view text, re2::StringPiece* m, int n) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m,
                  n);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Up to `max` white-space-separated words of `s`; returns how many there are in all (up to max).
size_t words(std::string_view s, std::string_view* out, size_t max) {
  size_t n = 0, i = 0;
  while (i < s.size() && n < max) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    out[n++] = s.substr(start, i - start);
  }
  return n;
}

const telemetry::StringList& web() {
  static const telemetry::StringList kList{"web"};
  return kList;
}

}  // namespace

TargetParts targetParts(std::string_view target) {
  TargetParts p;
  p.path = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    p.path = target.substr(0, q);
    p.query = target.substr(q + 1);
  }
  size_t dot = p.path.rfind('.');
  if (dot != std::string_view::npos && p.path.find('/', dot) == std::string_view::npos) {
    p.extension = p.path.substr(dot + 1);
  }
  return p;
}

std::string_view outcomeOf(int64_t code) { return code < 400 ? "success" : "failure"; }

void splitTarget(telemetry::Doc& doc, std::string_view target) {
  const TargetParts p = targetParts(target);
  doc.Set("url.original", target);
  doc.Set("url.query", p.query);
  doc.Set("url.path", p.path);
  doc.Set("url.extension", p.extension);
}

void setStatus(telemetry::Doc& doc, int64_t code) {
  doc.Set("http.response.status_code", code);
  doc.Set("event.category", web());
  doc.Set("event.outcome", outcomeOf(code));
}

// ---- access logs ----

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// High bit set in each byte of `x` that is zero; exact for the lowest such byte (the first in
// memory on the little-endian machines this runs on), which is the only one read.
uint64_t zeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Whether any byte of `x` is one of 9 to 13 (\t \n \v \f \r). Exact for every byte: no step
// carries or borrows across a byte.
bool hasControlSpace(uint64_t x) {
  const uint64_t low = x & (kOnes * 127);
  return ((kOnes * (127 + 14) - low) & ~x & (low + kOnes * (127 - 8)) & kHighs) != 0;
}

// The first '"' or '\\' at or after `i`, or npos.
size_t quoteOrEscape(std::string_view s, size_t i) {
  const char* p = s.data();
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t x = load8(p + i);
    const uint64_t hit = zeroBytes(x ^ (kOnes * '"')) | zeroBytes(x ^ (kOnes * '\\'));
    if (hit != 0) return i + static_cast<size_t>(std::countr_zero(hit)) / 8;
  }
  for (; i < s.size(); ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return std::string_view::npos;
}

// The end of a quoted run of (?:[^"\\]|\\.)* starting at `i`: the index of its closing quote, or
// npos.
size_t quotedEnd(std::string_view s, size_t i) {
  for (;;) {
    i = quoteOrEscape(s, i);
    if (i == std::string_view::npos || s[i] == '"') return i;
    i += 2;  // an escape and the byte it escapes
  }
}

// Whether `s` holds white space other than the space itself.
bool otherSpace(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (hasControlSpace(load8(s.data() + i))) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) - 9u < 5u) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The two digits at t[i], or -1.
int twoDigits(std::string_view t, size_t i) {
  if (!isDigit(t[i]) || !isDigit(t[i + 1])) return -1;
  return (t[i] - '0') * 10 + (t[i + 1] - '0');
}

// "15/Dec/2026:09:05:03 +0100", the shape nearly every server writes, read without the general
// layout reader. nullopt for any other shape or an invalid value: ReadTime then decides, and where
// both read a time they read the same one.
std::optional<SysNanos> accessTime(std::string_view t) {
  using namespace std::chrono;
  // Month names as three bytes in one integer: one compare each, no call per name.
  static constexpr auto kMonths = [] {
    constexpr std::string_view names = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::array<uint32_t, 12> m{};
    for (size_t i = 0; i < 12; ++i) {
      for (size_t k = 0; k < 3; ++k) {
        m[i] |= uint32_t{static_cast<unsigned char>(names[i * 3 + k])} << (8 * k);
      }
    }
    return m;
  }();
  if (t.size() != 26 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[14] != ':' ||
      t[17] != ':' || t[20] != ' ' || (t[21] != '+' && t[21] != '-')) {
    return std::nullopt;
  }
  const uint32_t name = uint32_t{static_cast<unsigned char>(t[3])} |
                        uint32_t{static_cast<unsigned char>(t[4])} << 8 |
                        uint32_t{static_cast<unsigned char>(t[5])} << 16;
  size_t mon = 0;
  while (mon < 12 && kMonths[mon] != name) ++mon;
  const int day = twoDigits(t, 0), century = twoDigits(t, 7), yy = twoDigits(t, 9);
  const int hour = twoDigits(t, 12), minute = twoDigits(t, 15), second = twoDigits(t, 18);
  const int oh = twoDigits(t, 22), om = twoDigits(t, 24);
  if (mon == 12 || day < 0 || century < 0 || yy < 0 || hour < 0 || minute < 0 || second < 0 ||
      oh < 0 || om < 0) {
    return std::nullopt;
  }
  const int y = century * 100 + yy;
  // The range of 64-bit nanoseconds, as ReadTime has it.
  if (y < 1678 || y > 2261 || hour > 23 || minute > 59 || second > 59 || oh > 23 || om > 59) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mon + 1)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  const int offset = (t[21] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return SysNanos{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second - offset};
}

}  // namespace

bool ScanAccessLine(std::string_view s, re2::StringPiece* m) {
  // The expression's \s is [\t\n\f\r ]: with only spaces in the line every word ends at a space.
  // (\t \n \v \f \r are the bytes 9 to 13; \v is not white space there, but rare enough to leave
  // to the expression.)
  if (otherSpace(s)) return false;
  auto piece = [&](size_t from, size_t to) { return re2::StringPiece(s.data() + from, to - from); };
  const size_t n = s.size(), npos = std::string_view::npos;
  // Three words: the client, the identity, the user. A ':' in the first could be a virtual host.
  size_t w1 = s.find(' ');
  if (w1 == npos || w1 == 0 || s.substr(0, w1).find(':') != npos) return false;
  size_t w2 = s.find(' ', w1 + 1);
  if (w2 == npos || w2 == w1 + 1) return false;
  size_t w3 = s.find(' ', w2 + 1);
  if (w3 == npos || w3 == w2 + 1) return false;
  // [time]
  size_t i = w3 + 1;
  if (i >= n || s[i] != '[') return false;
  size_t close = s.find(']', i + 1);
  if (close == npos || close == i + 1) return false;
  // "request"
  size_t q = close + 1;
  if (q + 1 >= n || s[q] != ' ' || s[q + 1] != '"') return false;
  size_t reqEnd = quotedEnd(s, q + 2);
  if (reqEnd == npos) return false;
  // status and size
  i = reqEnd + 1;
  if (i + 5 > n || s[i] != ' ' || !isDigit(s[i + 1]) || !isDigit(s[i + 2]) || !isDigit(s[i + 3]) ||
      s[i + 4] != ' ') {
    return false;
  }
  const size_t status = i + 1;
  i += 5;
  size_t sizeEnd = i;
  if (i < n && s[i] == '-') {
    sizeEnd = i + 1;
  } else {
    while (sizeEnd < n && isDigit(s[sizeEnd])) ++sizeEnd;
    if (sizeEnd == i) return false;
  }
  for (int g = 0; g < 12; ++g) m[g] = re2::StringPiece();
  m[3] = piece(0, w1);
  m[4] = piece(w2 + 1, w3);
  m[5] = piece(w3 + 2, close);
  m[6] = piece(q + 2, reqEnd);
  m[7] = piece(status, status + 3);
  m[8] = piece(i, sizeEnd);
  i = sizeEnd;
  // Optional "referrer" "agent", both or neither.
  if (i + 1 < n && s[i] == ' ' && s[i + 1] == '"') {
    size_t refEnd = quotedEnd(s, i + 2);
    if (refEnd != npos && refEnd + 2 < n && s[refEnd + 1] == ' ' && s[refEnd + 2] == '"') {
      size_t uaEnd = quotedEnd(s, refEnd + 3);
      if (uaEnd != npos) {
        m[9] = piece(i + 2, refEnd);
        m[10] = piece(refEnd + 3, uaEnd);
        i = uaEnd + 1;
      }
    }
  }
  // Optional white space and one more word (a request duration).
  size_t w = i;
  while (w < n && s[w] == ' ') ++w;
  if (w > i && w < n) {
    size_t end = s.find(' ', w);
    m[11] = piece(w, end == npos ? n : end);
  }
  m[0] = piece(
      0, m[11].data() != nullptr ? static_cast<size_t>(m[11].data() + m[11].size() - s.data()) : i);
  return true;
}

AccessParser::AccessParser(std::string dataset, const platform::LocalZone& zone)
    : Dataset(std::move(dataset)),
      re_(fixedExpression(
          R"re(^(?:(\S+):(\d+) )?(\S+) \S+ (\S+) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)(?: "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?(?:\s+(\S+))?)re")) {
  // Access-log times carry their own zone.
  (void)zone;
}

AccessParser::~AccessParser() = default;

namespace {

using telemetry::Object;
using telemetry::Value;

// Members are appended to objects being built in key order, leaving out what Doc::Set leaves
// out (empty strings, empty objects). Objects go in as they are: they are built in canonical
// order, so the normalising pass of Value(Object) and Doc(Object) would only check them again.
// A view is stored as Value stores one: up to Value::kInlineChars bytes inside the value, with no
// allocation (most of an access document's strings), a longer one copied.
template <size_t N>
void put(Object& o, const char (&key)[N], std::string_view v) {
  if (!v.empty()) {
    o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, N - 1),
                   std::forward_as_tuple(v));
  }
}
// A value made by its own maker (the time text, the event id), which holds them inline.
template <size_t N>
void put(Object& o, const char (&key)[N], Value&& v) {
  o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, N - 1),
                 std::forward_as_tuple(std::move(v)));
}
template <size_t N>
void put(Object& o, const char (&key)[N], std::string&& v) {
  if (!v.empty()) {
    o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, N - 1),
                   std::forward_as_tuple(std::move(v)));
  }
}
template <size_t N>
void put(Object& o, const char (&key)[N], int64_t v) {
  o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, N - 1),
                 std::forward_as_tuple(v));
}
template <size_t N>
void put(Object& o, const char (&key)[N], Object&& v) {
  if (v.empty()) return;
  Value& member = o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, N - 1),
                                 std::forward_as_tuple(Value::EmptyObject{}))
                      .second;
  *member.As<Object>() = std::move(v);
}
// An object with room for `n` members, `n` one of the array sizes the member cache keeps (a power
// of two up to 32), so the array is made once and recycled with the document's others. Objects of
// one member need none: their first member makes an array of one.
Object sized(size_t n) {
  Object o;
  o.reserve(n);
  return o;
}

// "file:" + path and the line's key, built in buffers kept per thread, so a line costs no
// allocation for them. Kept through PerThread: the strings have destructors.
struct IdParts {
  std::string source, key;
};
IdParts& idParts(const tail::Line& line) {
  IdParts& parts = platform::PerThread<IdParts>();
  parts.source.assign("file:", 5).append(line.Path);
  parts.key.assign(line.FileID).push_back(':');
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, line.Offset);
  parts.key.append(digits, r.ptr);
  return parts;
}

}  // namespace

void AccessParser::Parse(const tail::Line& line, std::string_view deviceID,
                         std::vector<telemetry::Doc>& out) {
  re2::StringPiece m[12];
  if (!ScanAccessLine(line.Text, m) && !match(*re_, line.Text, m, 12)) {
    std::lock_guard lock(mu_);
    ++unparsed_;
    return;
  }
  auto t = accessTime(group(m, 5));
  if (!t) t = ReadTime(group(m, 5), "DD/Mon/YYYY:hh:mm:ss \u00b1hhmm", UtcZone());

  // The request line: method, target, version.
  std::string_view req[3];
  size_t words3 = words(group(m, 6), req, 3);
  std::string_view target, path, query, extension, version;
  if (words3 >= 2) {
    target = req[1];
    const TargetParts parts = targetParts(target);
    path = parts.path;
    query = parts.query;
    extension = parts.extension;
    if (words3 >= 3) {
      version = req[2];
      if (version.starts_with("HTTP/")) version.remove_prefix(5);
    }
  }
  const int64_t status = atoi(group(m, 7));
  int64_t duration = 0;
  bool withDuration = false;
  if (std::string_view d = group(m, 11); !d.empty()) {
    if (d.find('.') != std::string_view::npos) {
      double secs;
      if (parseDecimal(d, secs) && secs < 9e9) {
        duration = static_cast<int64_t>(secs * 1e9);
        withDuration = true;
      }
    } else {
      int64_t micros;
      if (parseInt(d, micros) && micros >= 0 && micros < INT64_MAX / 1000) {
        duration = micros * 1000;
        withDuration = true;
      }
    }
  }

  // The document with its keys in byte order at every level, so it is placed without sorting.
  // The root has room for its members and the "service" object the collector adds.
  const bool vhost = m[1].data() != nullptr;
  int64_t port = 0;
  const bool withPort = vhost && parseInt(group(m, 2), port);
  const bool withUser = group(m, 4) != "-";
  Object root = sized(16);
  put(root, "@timestamp", timeValue(t ? *t : Now()));
  {
    Object event = sized(8);
    event.emplace_back(std::piecewise_construct, std::forward_as_tuple("category", 8),
                       std::forward_as_tuple(web()));
    put(event, "dataset", std::string_view(Dataset));
    if (withDuration) put(event, "duration", duration);
    const IdParts& id = idParts(line);
    put(event, "id", telemetry::EventIDValue(deviceID, id.source, id.key));
    put(event, "kind", std::string_view("event"));
    put(event, "module", std::string_view("tarn"));
    put(event, "outcome", outcomeOf(status));
    put(root, "event", std::move(event));
  }
  {
    Object request = sized(2), response = sized(2), http = sized(4);
    if (words3 >= 2) put(request, "method", req[0]);
    if (group(m, 9) != "-") put(request, "referrer", group(m, 9));
    int64_t size;
    if (parseInt(group(m, 8), size)) {
      Object body;
      put(body, "bytes", size);
      put(response, "body", std::move(body));
    }
    put(response, "status_code", status);
    put(http, "request", std::move(request));
    put(http, "response", std::move(response));
    put(http, "version", version);
    put(root, "http", std::move(http));
  }
  {
    Object file, log;
    put(file, "path", line.Path);
    put(log, "file", std::move(file));
    put(root, "log", std::move(log));
  }
  put(root, "message", line.Text);
  if (withPort) {
    Object server;
    put(server, "port", port);
    put(root, "server", std::move(server));
  }
  {
    Object src = sized(2);
    put(src, "address", group(m, 3));
    put(src, "ip", validIP(group(m, 3)));
    put(root, "source", std::move(src));
  }
  {
    Object url = sized(vhost ? 8 : 4);
    if (vhost) put(url, "domain", group(m, 1));
    put(url, "extension", extension);
    put(url, "original", target);
    put(url, "path", path);
    put(url, "query", query);
    put(root, "url", std::move(url));
  }
  if (withUser) {
    Object user;
    put(user, "name", group(m, 4));
    put(root, "user", std::move(user));
  }
  if (group(m, 10) != "-") {
    Object agent;
    put(agent, "original", group(m, 10));
    put(root, "user_agent", std::move(agent));
  }
  {
    std::lock_guard lock(mu_);
    ++lines_;
    if (withDuration) ++withDur_;
  }
  out.emplace_back().root() = std::move(root);
}

AccessStats AccessParser::stats() {
  std::lock_guard lock(mu_);
  if (lines_ > 0) {
    lastLines_ = lines_;
    lastDur_ = withDur_;
  }
  lines_ = 0;
  withDur_ = 0;
  AccessStats s{lastLines_, lastDur_, unparsed_};
  unparsed_ = 0;
  return s;
}

// ---- nginx error log ----

NginxErrorParser::NginxErrorParser(const platform::LocalZone& zone)
    : zone_(zone),
      re_(fixedExpression(
          R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(\w+)\] (\d+)#\d+: (?:\*\d+ )?(.*)$)")),
      client_(fixedExpression(R"(client: ([^,]+))")) {}

NginxErrorParser::~NginxErrorParser() = default;

void NginxErrorParser::Parse(const tail::Line& line, std::string_view deviceID,
                             std::vector<telemetry::Doc>& out) {
  re2::StringPiece m[5];
  if (!match(*re_, line.Text, m, 5)) return;
  auto t = ReadTime(group(m, 1), "YYYY/MM/DD hh:mm:ss", zone_);
  telemetry::Doc doc = newDoc("tarn.nginx.error", line, deviceID, t ? *t : Now());
  doc.Set("log.level", group(m, 2));
  int64_t pid;
  if (parseInt(group(m, 3), pid)) doc.Set("process.pid", pid);
  std::string_view message = group(m, 4);
  doc.Set("message", message);
  re2::StringPiece c[2];
  if (matchFrom(*client_, "client: ", message, c, 2)) {
    doc.Set("source.ip", validIP(trimSpace(group(c, 1))));
  }
  out.push_back(std::move(doc));
}

// ---- Apache error log ----

ApacheErrorParser::ApacheErrorParser(const platform::LocalZone& zone)
    : zone_(zone),
      re_(fixedExpression(
          R"(^\[([^\]]+)\] \[(?:([^:\]]+):)?(\w+)\] \[pid (\d+)(?::tid \d+)?\](?: \[client ([^\]]+)\])? (.*)$)")),
      code_(fixedExpression(R"(^(AH\d{5}): )")) {}

ApacheErrorParser::~ApacheErrorParser() = default;

void ApacheErrorParser::Parse(const tail::Line& line, std::string_view deviceID,
                              std::vector<telemetry::Doc>& out) {
  re2::StringPiece m[7];
  if (!match(*re_, line.Text, m, 7)) return;
  auto t = ReadTime(group(m, 1), "Www Mon DD hh:mm:ss.ffffff YYYY", zone_);
  telemetry::Doc doc = newDoc("tarn.apache.error", line, deviceID, t ? *t : Now());
  doc.Set("apache.error.module", group(m, 2));
  doc.Set("log.level", group(m, 3));
  int64_t pid;
  if (parseInt(group(m, 4), pid)) doc.Set("process.pid", pid);
  std::string_view message = group(m, 6);
  doc.Set("message", message);
  if (std::string_view client = group(m, 5); !client.empty()) {
    size_t colon = client.rfind(':');
    if (colon != std::string_view::npos && colon != 0 && client.back() != ']') {
      client = client.substr(0, colon);
    }
    doc.Set("source.ip", validIP(client));
  }
  re2::StringPiece c[2];
  if (message.starts_with("AH") && match(*code_, message, c, 2)) {
    doc.Set("error.code", group(c, 1));
  }
  out.push_back(std::move(doc));
}

// ---- W3C extended log ----

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr size_t kMaxLine = 262144;

std::vector<std::string> fieldsAfterDirective(std::string_view text) {
  text.remove_prefix(std::string_view("#Fields:").size());
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<std::string> readW3CFields(std::string_view path) {
  std::u8string u8(path.begin(), path.end());
  std::ifstream in(std::filesystem::path(u8), std::ios::binary);
  if (!in) return {};
  std::vector<std::string> last;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    std::string_view l = line;
    if (first && l.starts_with(kBom)) l.remove_prefix(kBom.size());
    first = false;
    if (l.starts_with("#Fields:")) last = fieldsAfterDirective(l);
  }
  return last;
}

namespace {

// The columns W3CParser reads, in the order of kW3CColumns.
enum W3CColumn {
  kDate,
  kTime,
  kClientIP,
  kUser,
  kMethod,
  kStem,
  kQuery,
  kStatus,
  kTimeTaken,
  kSentBytes,
  kReceivedBytes,
  kAgent,
  kReferer,
  kHost,
  kServerIP,
  kPort,
  kSubStatus,
  kWin32Status,
  kSite,
  kVersion,
  kW3CColumnCount
};
constexpr std::string_view kW3CColumns[kW3CColumnCount] = {
    "date",         "time",      "c-ip",       "cs-username", "cs-method",    "cs-uri-stem",
    "cs-uri-query", "sc-status", "time-taken", "sc-bytes",    "cs-bytes",     "cs(User-Agent)",
    "cs(Referer)",  "cs-host",   "s-ip",       "s-port",      "sc-substatus", "sc-win32-status",
    "s-sitename",   "cs-version"};

}  // namespace

// A "#Fields:" block with, per column the parser reads, the first column of that name (-1: none),
// found once per block instead of by name for every field of every line.
struct W3CParser::Layout {
  explicit Layout(std::vector<std::string> columns) : names(std::move(columns)) {
    for (size_t f = 0; f < kW3CColumnCount; ++f) {
      at[f] = -1;
      for (size_t k = 0; k < names.size(); ++k) {
        if (names[k] == kW3CColumns[f]) {
          at[f] = static_cast<int>(k);
          break;
        }
      }
    }
  }
  std::vector<std::string> names;
  std::array<int, kW3CColumnCount> at;
};

W3CParser::W3CParser(std::string dataset) : Dataset(std::move(dataset)) {}

std::shared_ptr<W3CParser> NewW3CParser(std::string dataset) {
  return std::make_shared<W3CParser>(std::move(dataset));
}

void W3CParser::Parse(const tail::Line& line, std::string_view deviceID,
                      std::vector<telemetry::Doc>& out) {
  std::string_view text = line.Text;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  Columns cols;
  {
    std::unique_lock lock(mu_);
    if (text.starts_with('#')) {
      if (text.starts_with("#Fields:")) {
        auto it = fields_.find(line.Path);
        auto fresh = std::make_shared<const Layout>(fieldsAfterDirective(text));
        if (it == fields_.end()) {
          fields_.emplace(std::string(line.Path), std::move(fresh));
        } else {
          it->second = std::move(fresh);
        }
      }
      return;
    }
    auto it = fields_.find(line.Path);
    if (it != fields_.end()) {
      cols = it->second;
    } else {
      lock.unlock();  // reading the file must not block the other paths
      cols = std::make_shared<const Layout>(readW3CFields(line.Path));
      lock.lock();
      cols = fields_.emplace(std::string(line.Path), cols).first->second;
    }
  }
  const size_t ncols = cols->names.size();
  if (ncols == 0) return;
  // Values by column; "-" is no value. On the stack for the usual column counts.
  std::string_view small[64];
  std::vector<std::string_view> large;
  std::string_view* values = small;
  if (ncols > std::size(small)) {
    large.resize(ncols);
    values = large.data();
  }
  size_t nvalues = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (nvalues == ncols) return;  // one value too many
    values[nvalues++] = text.substr(start, i - start);
  }
  if (nvalues != ncols) return;
  auto col = [&](W3CColumn c) -> std::string_view {
    const int k = cols->at[c];
    if (k < 0) return {};
    return values[k] == "-" ? std::string_view() : values[k];
  };
  std::string_view date = col(kDate), time = col(kTime);
  char small_stamp[64];
  std::string large_stamp;
  std::string_view stamp;
  if (date.size() + 1 + time.size() <= sizeof small_stamp) {
    date.copy(small_stamp, date.size());
    small_stamp[date.size()] = ' ';
    time.copy(small_stamp + date.size() + 1, time.size());
    stamp = std::string_view(small_stamp, date.size() + 1 + time.size());
  } else {
    large_stamp.append(date).push_back(' ');
    large_stamp.append(time);
    stamp = large_stamp;
  }
  auto t = ReadTime(stamp, "YYYY-MM-DD hh:mm:ss", UtcZone());
  telemetry::Doc doc = newDoc(Dataset, line, deviceID, t ? *t : Now());
  // The fields go in object by object, in key order: most are appended without a search or a
  // shift (addMember), and an object is made only for a value that is set.
  telemetry::Object& root = doc.root();
  int64_t status = 0, taken = 0, sent = 0, received = 0, port = 0;
  const bool hasStatus = parseInt(col(kStatus), status);
  const bool hasTaken = parseInt(col(kTimeTaken), taken) && taken > INT64_MIN / 1000000 &&
                        taken < INT64_MAX / 1000000;
  const bool hasSent = parseInt(col(kSentBytes), sent);
  const bool hasReceived = parseInt(col(kReceivedBytes), received);
  const bool hasPort = parseInt(col(kPort), port);
  if (hasStatus || hasTaken) {
    telemetry::Object& event = addObject(root, "event");
    if (hasStatus) addMember(event, "category", web());
    if (hasTaken) addMember(event, "duration", taken * 1000000);
    if (hasStatus) addMember(event, "outcome", outcomeOf(status));
  }
  const std::string_view method = col(kMethod), referrer = col(kReferer);
  std::string_view version = col(kVersion);
  if (version.starts_with("HTTP/")) version.remove_prefix(5);
  if (hasReceived || !method.empty() || !referrer.empty() || hasSent || hasStatus ||
      !version.empty()) {
    telemetry::Object& http = addObject(root, "http");
    if (hasReceived || !method.empty() || !referrer.empty()) {
      telemetry::Object& request = addObject(http, "request");
      if (hasReceived) addMember(request, "bytes", received);
      addMember(request, "method", method);
      addMember(request, "referrer", referrer);
    }
    if (hasSent || hasStatus) {
      telemetry::Object& response = addObject(http, "response");
      if (hasSent) addMember(response, "bytes", sent);
      if (hasStatus) addMember(response, "status_code", status);
    }
    addMember(http, "version", version);
  }
  const std::string_view site = col(kSite), sub = col(kSubStatus), win32 = col(kWin32Status);
  if (!site.empty() || !sub.empty() || !win32.empty()) {
    telemetry::Object& access = addObject(addObject(root, "iis"), "access");
    addMember(access, "site_name", site);
    addMember(access, "sub_status", sub);
    addMember(access, "win32_status", win32);
  }
  addMember(root, "message", text);
  std::string serverIP;
  if (auto v = col(kServerIP); !v.empty()) serverIP = validIP(v);
  if (!serverIP.empty() || hasPort) {
    telemetry::Object& server = addObject(root, "server");
    addMember(server, "ip", std::move(serverIP));
    if (hasPort) addMember(server, "port", port);
  }
  if (auto v = col(kClientIP); !v.empty()) addMember(root, "source", "ip", validIP(v));
  // url.*: the host, and the target's pieces as splitTarget stores them.
  const std::string_view host = col(kHost), stem = col(kStem);
  std::string target;
  if (!stem.empty()) {
    target.assign(stem);
    if (auto q = col(kQuery); !q.empty()) target.append("?").append(q);
  }
  if (!host.empty() || !target.empty()) {
    telemetry::Object& url = addObject(root, "url");
    addMember(url, "domain", host);
    if (!target.empty()) {
      const TargetParts parts = targetParts(target);
      addMember(url, "extension", parts.extension);
      addMember(url, "original", target);
      addMember(url, "path", parts.path);
      addMember(url, "query", parts.query);
    }
  }
  addMember(root, "user", "name", col(kUser));
  if (auto ua = col(kAgent); !ua.empty()) {
    std::string s(ua);
    for (char& c : s) {
      if (c == '+') c = ' ';
    }
    addMember(root, "user_agent", "original", std::move(s));
  }
  out.push_back(std::move(doc));
}

}  // namespace tarn::applogs
