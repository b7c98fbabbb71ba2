/*
 * Shared tools of the log parsers: they create documents, add members to them, and convert
 * numbers, addresses, JSON and text. The newDoc variants go through makeDoc, which appends members
 * in byte order of their keys; addMember and addObject build on that order, appending a key that
 * sorts last and searching otherwise. Absent values and empty strings are dropped by addMember, so
 * a parser can pass an unmatched group without a test. The conversions report bad input through
 * their result, while fixedExpression ends the process on a bad pattern.
 */
#include "applogs/parser_helpers.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "applogs/json_stream.h"
#include "applogs/times.h"
#include "base/ip_text.h"
#include "telemetry/stamp.h"

namespace tarn::applogs {
namespace {

// Written out because std::isspace depends on the locale and is undefined for negative char
// values, which bytes above 127 can be.
bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Writes compact JSON whose text does not depend on the order in which an object holds its
// members: {"b":1,"a":[2]} gives {"a":[2],"b":1}. Pointers are sorted, so no member is copied. The
// recursion goes as deep as the value is nested.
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
      // Dumping the key as a JSON string quotes and escapes it. The replace handler puts U+FFFD
      // for invalid UTF-8, where the default handler would throw.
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

std::string timeText(SysNanos t) {
  return telemetry::TimeText(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

telemetry::Value timeValue(SysNanos t) {
  return telemetry::TimeValue(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

namespace {

using namespace std::string_view_literals;

// Checks neither order nor duplicates: the caller must pass keys in ascending byte order, because
// addMember later looks only at the last key to decide whether it may append.
void append(telemetry::Object& o, std::string_view key, telemetry::Value v) {
  o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                 std::forward_as_tuple(std::move(v)));
}
// Member arrays are recycled per thread in sizes of 4, 8, 16 and 32 members (doc.h): objects
// start at 4, which a first emplace_back (room for one, then two) would miss.
constexpr size_t kFirstMembers = 4;

telemetry::Object& appendObject(telemetry::Object& o, std::string_view key,
                                size_t room = kFirstMembers) {
  append(o, key, telemetry::Value::EmptyObject{});
  telemetry::Object& child = *o.back().second.As<telemetry::Object>();
  child.reserve(room);
  return child;
}

// The fields of telemetry::New and the identity, with "@timestamp" when `t` is given, appended
// object by object with the keys in byte order: no search and no shift per field.
// With `custom` given, also the empty object custom.<custom> (in key order, ahead of "event"),
// returned in `fields`.
telemetry::Doc makeDoc(std::string_view dataset, const tail::Line& line, std::string_view deviceID,
                       const SysNanos* t, std::string_view custom = {},
                       telemetry::Object** fields = nullptr) {
  telemetry::Doc doc;
  telemetry::Object& root = doc.root();
  // Enough room for every member appended here, so root is not reallocated while `event` and
  // `*fields` refer into it.
  root.reserve(16);
  if (t != nullptr) {
    append(root, "@timestamp"sv, timeValue(*t));
  }
  // "custom" sorts between "@timestamp" and "event", so it has to be appended at this point.
  if (fields != nullptr) *fields = &appendObject(appendObject(root, "custom"sv), custom);
  telemetry::Object& event = appendObject(root, "event"sv, 8);
  // "file:" Path and line.Key() (FileID ":" Offset), on the stack for the usual sizes: two heap
  // copies per line otherwise.
  char small[512];
  std::string large;
  // 5 bytes for "file:", 1 for the colon and 20 for the offset, the longest int64_t being a sign
  // and 19 digits. to_chars therefore cannot run out of room.
  const size_t need = 5 + line.Path.size() + line.FileID.size() + 1 + 20;
  char* buf = small;
  if (need > sizeof small) {
    large.resize(need);
    buf = large.data();
  }
  std::memcpy(buf, "file:", 5);
  line.Path.copy(buf + 5, line.Path.size());
  const std::string_view source(buf, 5 + line.Path.size());
  // The key is written directly behind the source in the same buffer. Path "/a", file id "7" and
  // offset 42 give "file:/a7:42", seen as the two views "file:/a" and "7:42".
  char* key = buf + source.size();
  line.FileID.copy(key, line.FileID.size());
  key[line.FileID.size()] = ':';
  char* end = std::to_chars(key + line.FileID.size() + 1, buf + need, line.Offset).ptr;
  if (!dataset.empty()) append(event, "dataset"sv, dataset);
  append(event, "id"sv, telemetry::EventIDValue(deviceID, source, std::string_view(key, end - key)));
  append(event, "kind"sv, "event"sv);
  append(event, "module"sv, "tarn"sv);
  if (!line.Path.empty()) {
    append(appendObject(appendObject(root, "log"sv), "file"sv), "path"sv, line.Path);
  }
  return doc;
}

}  // namespace

// For callers that learn the time later; setTime then adds it.
telemetry::Doc newDocUntimed(std::string_view dataset, const tail::Line& line,
                             std::string_view deviceID) {
  return makeDoc(dataset, line, deviceID, nullptr);
}

void setTime(telemetry::Doc& doc, SysNanos t) {
  // "@timestamp" sorts ahead of the members already present, so it cannot simply be appended.
  telemetry::SetPath(doc.root(), "@timestamp", timeValue(t));
}

telemetry::Doc newDoc(std::string_view dataset, const tail::Line& line, std::string_view deviceID,
                      SysNanos t) {
  return makeDoc(dataset, line, deviceID, &t);
}

// `fields` points inside the returned document and must not be used after that document is gone.
telemetry::Doc newCustomDoc(std::string_view dataset, const tail::Line& line,
                            std::string_view deviceID, SysNanos t, std::string_view name,
                            telemetry::Object*& fields) {
  return makeDoc(dataset, line, deviceID, &t, name, &fields);
}

namespace {

// Whether `key` sorts after `last` in byte order. Written out: keys are short and usually differ
// in their first byte, where a call into memcmp costs more than the comparison.
inline bool sortsAfter(std::string_view last, std::string_view key) {
  const size_t n = std::min(last.size(), key.size());
  for (size_t i = 0; i < n; ++i) {
    if (last[i] != key[i]) {
      // Compared as unsigned: where char is signed, bytes from 0x80 up would otherwise sort ahead
      // of ASCII.
      return static_cast<unsigned char>(last[i]) < static_cast<unsigned char>(key[i]);
    }
  }
  // With a common prefix the longer key sorts later. Equal keys give false, which sends a
  // duplicate to the searching path instead of appending it twice.
  return last.size() < key.size();
}

// Only absent values and empty strings count as nothing; 0 and false are real values and stay.
bool leftOut(const telemetry::Value& v) {
  if (v.IsAbsent()) return true;
  return v.Is<std::string>() && v.Text().empty();
}

}  // namespace

// Appends when `key` sorts behind the last member, which is enough only because the members are
// kept sorted. An equal or earlier key goes through SetPath.
void addMember(telemetry::Object& o, std::string_view key, telemetry::Value v) {
  if (leftOut(v)) return;
  if (o.empty() || sortsAfter(o.back().first, key)) {
    // Growing by hand from 4 to 8, 16 and 32 keeps the capacity at the sizes that are recycled.
    if (o.size() == o.capacity()) o.reserve(o.empty() ? kFirstMembers : 2 * o.size());
    o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                   std::forward_as_tuple(std::move(v)));
  } else {
    telemetry::SetPath(o, key, std::move(v));
  }
}

telemetry::Object& addObject(telemetry::Object& o, std::string_view key) {
  if (o.empty() || sortsAfter(o.back().first, key)) {
    o.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                   std::forward_as_tuple(telemetry::Value::EmptyObject{}));
    telemetry::Object& child = *o.back().second.As<telemetry::Object>();
    child.reserve(kFirstMembers);
    return child;
  }
  // The common repeat: adding source.ip right after source.domain finds "source" as the last
  // member. If that member is not an object, ChildObject deals with it.
  if (o.back().first == key) {
    if (telemetry::Object* last = o.back().second.As<telemetry::Object>()) return *last;
  }
  return telemetry::ChildObject(o, key);
}

telemetry::Object& eventObject(telemetry::Object& root) {
  // makeDoc puts at most "@timestamp" and "custom" ahead of "event", so three looks find it in a
  // new document. Once other members have been inserted before it, the general look-up takes over.
  for (size_t i = 0; i < 3 && i < root.size(); ++i) {
    if (root[i].first == "event") {
      if (telemetry::Object* event = root[i].second.As<telemetry::Object>()) return *event;
    }
  }
  return telemetry::ChildObject(root, "event");
}

void addMember(telemetry::Object& o, std::string_view key, std::string_view member,
               telemetry::Value v) {
  // Tested before addObject runs, so a value that is left out does not leave an empty parent
  // object behind.
  if (leftOut(v)) return;
  addMember(addObject(o, key), member, std::move(v));
}

// Blank lines give no document. Other lines keep their text untrimmed and get the current time, as
// none was read from them.
void rawDoc(std::string_view dataset, const tail::Line& line, std::string_view deviceID,
            std::vector<telemetry::Doc>& out) {
  if (isBlank(line.Text)) return;
  telemetry::Doc doc = newDoc(dataset, line, deviceID, Now());
  doc.Set("message", line.Text);
  out.push_back(std::move(doc));
}

// Brackets are stripped from both ends, so "[::1]" is read as "::1". The result is empty when the
// text is no address, which callers use as the test.
std::string validIP(std::string_view s) {
  s = trimSpace(s);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return CanonicalIP(s);
}

// Accepts one optional sign and then digits to the very end. `out` is written only on success, so
// a caller's default survives a failure.
bool parseInt(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The negative side reaches one further: 2^63 is a valid magnitude only behind a minus sign.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d > limit without computing it, as the product could wrap. With v =
    // 922337203685477580 and the positive limit, d = 7 passes and d = 8 fails.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negated while unsigned, because the magnitude 2^63 has no positive int64_t to negate.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Unlike the C function of this name it reads no prefix: "12abc" gives 0, and so does a number
// that overflows.
int64_t atoi(std::string_view s) {
  int64_t v = 0;
  return parseInt(s, v) ? v : 0;
}

// Takes digits with at most one dot, so ".5" and "5." pass, but ".", signs and exponents do not.
// The scan also keeps out "inf" and "nan", which from_chars would accept.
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
  // Correctly rounded, as strtod in the C locale, without its copy and locale look-up.
  return std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::fixed).ec ==
         std::errc{};
}

// Sets one field per member below `prefix`: with "app", {"a.b":1,"c":{"d":true}} gives app.a_b and
// app.c.d. Starting at depth 0, two levels of nested objects become fields and a third is stored
// as JSON text.
void flattenScalars(telemetry::Doc& doc, std::string_view prefix, const Json& object, int depth) {
  if (!object.is_object()) return;
  std::string field;
  for (const auto& [key, v] : object.items()) {
    field.assign(prefix);
    field.push_back('.');
    // A dot separates levels in the path given to Set, so a dot inside a key must not stay one.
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
        // Values above the int64_t maximum become doubles and lose their low digits, where a cast
        // would make them negative.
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
      // A null member sets no field.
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

// Text that is nested too deeply and text that does not parse both give a discarded value, so
// callers have one failure to test for and no exception to catch.
Json decodeJson(std::string_view text) {
  if (jsonTooDeep(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

telemetry::Value lowerValue(std::string_view s) {
  char buf[telemetry::Value::kInlineChars];
  // A text of up to kInlineChars bytes is lowered on the stack, which spares a heap string for
  // short words such as log levels.
  if (s.size() > sizeof buf) return telemetry::Value(lowerCopy(s));
  std::transform(s.begin(), s.end(), buf, lowerAscii);
  return telemetry::Value(std::string_view(buf, s.size()));
}

// Fits only expressions whose every match begins with `literal`, since nothing ahead of its first
// occurrence is searched. In "# Query_time: 0.25" the anchored try starts at offset 2; if it
// fails, the search goes on from offset 3 for a later occurrence.
bool matchFrom(const RE2& re, std::string_view literal, std::string_view text, re2::StringPiece* m,
               int n) {
  const size_t at = text.find(literal);
  if (at == std::string_view::npos) return false;
  const re2::StringPiece piece(text.data(), text.size());
  return re.Match(piece, at, text.size(), RE2::ANCHOR_START, m, n) ||
         re.Match(piece, at + 1, text.size(), RE2::UNANCHORED, m, n);
}

std::unique_ptr<RE2> fixedExpression(std::string_view pattern) {
  RE2::Options opts(RE2::Quiet);
  // Latin-1 makes every byte one character, so "." also matches bytes that are not valid UTF-8 and
  // such a log line can still be parsed.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    std::fprintf(stderr, "tarn: bad built-in expression %.*s: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re->error().c_str());
    // The patterns are constants of the program, so a bad one shows as soon as its parser is
    // constructed, and callers can use the result without a test.
    std::abort();
  }
  return re;
}

}  // namespace tarn::applogs
