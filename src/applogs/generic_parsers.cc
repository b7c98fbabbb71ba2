#include "applogs/generic_parsers.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "applogs/json_stream.h"
#include "applogs/parser_helpers.h"
#include "applogs/times.h"

namespace tarn::applogs {
namespace {

bool match(const RE2& re, std::string_view text, re2::StringPiece* m, int n) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m,
                  n);
}

// The members a JSON line's message may come from, in order of preference.
constexpr std::string_view kMessageKeys[] = {"message", "msg", "log"};

// The value setFlatScalar would set: absent for null.
telemetry::Value flatValue(const JsonScalar& v) {
  switch (v.kind) {
    case JsonScalar::kString:
      return telemetry::Value(v.s);
    case JsonScalar::kBool:
      return telemetry::Value(v.b);
    case JsonScalar::kInt:
      return telemetry::Value(v.i);
    case JsonScalar::kUnsigned:
      if (v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return telemetry::Value(static_cast<int64_t>(v.u));
      }
      return telemetry::Value(static_cast<double>(v.u));
    case JsonScalar::kFloat:
      return telemetry::Value(v.d);
    case JsonScalar::kNull:
      break;
  }
  return telemetry::Value();
}

// A custom JSON line read as a stream: every member flattened under the prefix, and the
// candidates for the message kept.
class CustomJsonLine final : public JsonStream {
 public:
  CustomJsonLine(telemetry::Doc& doc, std::string_view prefix) : doc_(doc), prefix_(prefix) {}
  // Per kMessageKeys: whether the member is a string, and its text (as a value: a short message
  // is kept inside it, without an allocation).
  bool isText[3] = {false, false, false};
  telemetry::Value text[3];

 private:
  Enter OnEnter(bool array) override { return flattenEnter(array, Depth()); }
  void OnScalar(const JsonScalar& v) override {
    set(flatValue(v));
    if (Depth() != 1 || v.kind != JsonScalar::kString) return;
    for (size_t i = 0; i < 3; ++i) {
      if (Key(0) == kMessageKeys[i]) {
        isText[i] = true;
        text[i] = telemetry::Value(v.s);
      }
    }
  }
  void OnTree(Json&& tree) override { set(sortedJson(tree)); }

  // Sets the member being read as Set(prefix + "." + its flattened path) would. The prefix's
  // object is found once per line, when the first member is set: nothing else changes the
  // document while the line is read, so it stays where it is.
  void set(telemetry::Value v) {
    if (v.IsAbsent()) return;
    if (v.Is<std::string>() && v.Text().empty()) return;
    if (base_ == nullptr) {
      base_ = &doc_.root();
      size_t start = 0;
      for (;;) {
        size_t dot = prefix_.find('.', start);
        base_ = &telemetry::ChildObject(*base_, prefix_.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
      }
      // Room for a usual line's members at once instead of growing one by one.
      if (base_->empty()) base_->reserve(8);
    }
    // One object per step below the prefix, each key one segment ("." becomes "_").
    telemetry::Object* at = base_;
    const size_t depth = Depth();
    for (size_t step = 0; step + 1 < depth; ++step) at = &addObject(*at, segment(step));
    addMember(*at, segment(depth - 1), std::move(v));
  }
  std::string_view segment(size_t step) {
    std::string_view key = Key(step);
    // Keys are short: a loop costs less than a call into memchr.
    if (std::none_of(key.begin(), key.end(), [](char c) { return c == '.'; })) return key;
    field_.assign(key);
    std::replace(field_.begin(), field_.end(), '.', '_');
    return field_;
  }

  telemetry::Doc& doc_;
  std::string_view prefix_;
  telemetry::Object* base_ = nullptr;
  std::string field_;
};

}  // namespace

bool GenericParser::jsonStream(std::string_view text, telemetry::Doc& doc, bool& hasMessage) const {
  CustomJsonLine reader(doc, jsonPrefix_);
  switch (reader.Read(text)) {
    case JsonStream::Outcome::kRepeatedKey:
      return false;
    case JsonStream::Outcome::kNotObject:
      return false;
    case JsonStream::Outcome::kObject:
      break;
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!reader.isText[i]) continue;
    if (!reader.text[i].Text().empty()) {
      addMember(doc.root(), "message", std::move(reader.text[i]));
      hasMessage = true;
    }
    addMember(eventObject(doc.root()), "original", text);
    break;
  }
  return true;
}

std::optional<SysNanos> parseSyslogTime(std::string_view text, const platform::LocalZone& zone,
                                        SysNanos now) {
  if (auto t = ReadRfc3339(text)) return t;
  std::string buf;
  std::string_view collapsed = CollapseSpace(text, buf);
  auto localNow = zone.ToLocal(std::chrono::floor<std::chrono::seconds>(now));
  int year = static_cast<int>(
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(localNow)}.year());
  // "<year> <text>", in a buffer on the stack when it fits (it does for every real syslog time).
  char small[64];
  std::string large;
  auto withYear = [&](int y) -> std::string_view {
    std::string prefix = std::to_string(y) + " ";
    if (prefix.size() + collapsed.size() > sizeof small) {
      large = prefix + std::string(collapsed);
      return large;
    }
    prefix.copy(small, prefix.size());
    collapsed.copy(small + prefix.size(), collapsed.size());
    return std::string_view(small, prefix.size() + collapsed.size());
  };
  auto t = ReadTime(withYear(year), "YYYY Mon DD hh:mm:ss", zone);
  if (!t) return std::nullopt;
  if (*t > now + std::chrono::hours(24))
    t = ReadTime(withYear(year - 1), "YYYY Mon DD hh:mm:ss", zone);
  return t;
}

namespace {

// parseAnyTime without its last resort, the syslog time, which alone needs the current time.
// RFC 3339 (only with its zone), then the fixed layouts. The layouts with three fraction digits
// after "." or "," (YYYY-MM-DD hh:mm:ss.fff and ,fff, and the same with "T") read nothing those
// without a fraction do not read alike, since a fraction of any length is accepted behind the
// seconds: they are left out, saving a failed read of the whole text per line.
constexpr std::string_view kFixedLayouts[] = {"YYYY-MM-DD hh:mm:ss", "YYYY-MM-DDThh:mm:ss",
                                              "DD/Mon/YYYY:hh:mm:ss \u00b1hhmm"};
constexpr uint8_t kFixedReaders = 1 + std::size(kFixedLayouts);

std::optional<SysNanos> readFixed(uint8_t reader, std::string_view text,
                                  const platform::LocalZone& zone) {
  if (reader == 0) return ReadRfc3339(text);
  return ReadTime(text, kFixedLayouts[reader - 1], zone);
}

// No text is read by two of the readers (RFC 3339 needs its zone, each layout its own
// separators and nothing behind the seconds), so starting with `first`, the one that read the
// previous line of a file, gives what trying them in order gives.
std::optional<SysNanos> parseFixedTime(std::string_view text, const platform::LocalZone& zone,
                                       uint8_t first = 0, uint8_t* used = nullptr) {
  for (uint8_t i = 0; i < kFixedReaders; ++i) {
    const uint8_t reader = i == 0 ? first : (i <= first ? i - 1 : i);
    if (auto t = readFixed(reader, text, zone)) {
      if (used != nullptr) *used = reader;
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SysNanos> parseAnyTime(std::string_view text, const platform::LocalZone& zone,
                                     SysNanos now) {
  if (auto t = parseFixedTime(text, zone)) return t;
  return parseSyslogTime(text, zone, now);
}

Result<std::shared_ptr<GenericParser>> GenericParser::New(std::string name, std::string format,
                                                          std::string_view regex,
                                                          const platform::LocalZone& zone) {
  std::unique_ptr<RE2> re;
  if (format == "regex") {
    re = std::make_unique<RE2>(re2::StringPiece(regex.data(), regex.size()), RE2::Quiet);
    if (!re->ok()) {
      return Fail(errc::kInvalidArgument,
                  "pattern " + std::string(regex) + ": " + re->error());
    }
  }
  return std::make_shared<GenericParser>(std::move(name), std::move(format), std::move(re), zone);
}

GenericParser::GenericParser(std::string name, std::string format, std::unique_ptr<RE2> regex,
                             const platform::LocalZone& zone)
    : Name(std::move(name)),
      Format(std::move(format)),
      Dataset("tarn.custom." + Name),
      jsonPrefix_("custom." + Name),
      zone_(zone),
      regex_(std::move(regex)) {
  if (Format == "syslog") {
    syslog_ = fixedExpression(
        R"(^(\w{3}\s+\d+\s+\d\d:\d\d:\d\d|\d{4}-\d{2}-\d{2}T\S+)\s+(\S+)\s+([^:\[\s]+)(?:\[(\d+)\])?:\s?(.*)$)");
  }
  if (regex_) {
    fieldsFlat_ = !Name.empty() && Name.find('.') == std::string::npos;
    for (const auto& [index, groupName] : regex_->CapturingGroupNames()) {
      if (groupName.empty() || groupName.find('.') != std::string::npos) fieldsFlat_ = false;
      // The field of a group other than message, timestamp and level, built once.
      groups_.emplace_back(index, groupName);
      fields_.push_back("custom." + Name + "." + groupName);
      if (groupName == "timestamp") timestampGroup_ = index;
      roles_.push_back(groupName == "message"     ? Role::kMessage
                       : groupName == "timestamp" ? Role::kTimestamp
                       : groupName == "level"     ? Role::kLevel
                                                  : Role::kField);
    }
  }
}

GenericParser::~GenericParser() = default;

void GenericParser::Parse(const tail::Line& line, std::string_view deviceID,
                          std::vector<telemetry::Doc>& out) {
  parse(line, deviceID, out, false);
}

void GenericParser::ParseWithTree(const tail::Line& line, std::string_view deviceID,
                                  std::vector<telemetry::Doc>& out) {
  parse(line, deviceID, out, true);
}

void GenericParser::parseRegex(const tail::Line& line, std::string_view deviceID,
                               std::vector<telemetry::Doc>& out) const {
  std::string_view text = line.Text;
  std::string_view first = text, rest;
  bool hasRest = false;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    first = text.substr(0, nl);
    rest = text.substr(nl + 1);
    hasRest = true;
  }
  int n = regex_->NumberOfCapturingGroups() + 1;
  re2::StringPiece small[16];
  std::vector<re2::StringPiece> large;
  re2::StringPiece* m = small;
  if (n > 16) {
    large.resize(static_cast<size_t>(n));
    m = large.data();
  }
  const bool matched = match(*regex_, first, m, n);
  // The time first, so the document is made with it. The current time is read only when needed:
  // for a line without a time, or one only the syslog reading (which needs the year) fits.
  std::optional<SysNanos> when;
  if (matched && timestampGroup_ != 0) {
    if (std::string_view v = group(m, timestampGroup_); !v.empty()) {
      uint8_t reader = timeReader_.load(std::memory_order_relaxed);
      const uint8_t first = reader < kFixedReaders ? reader : 0;
      when = parseFixedTime(v, zone_, first, &reader);
      if (when && reader != first) timeReader_.store(reader, std::memory_order_relaxed);
      if (!when) when = parseSyslogTime(v, zone_, Now());
    }
  }
  // Flat fields go into custom.<Name>, made with the document when one of them has a value, so
  // it does not have to be slid in ahead of "event" afterwards.
  bool anyField = false;
  if (matched && fieldsFlat_) {
    for (size_t g = 0; g < groups_.size() && !anyField; ++g) {
      anyField = roles_[g] == Role::kField && !group(m, groups_[g].first).empty();
    }
  }
  const SysNanos t = when ? *when : Now();
  telemetry::Object* fields = nullptr;
  telemetry::Doc doc = anyField ? newCustomDoc(Dataset, line, deviceID, t, Name, fields)
                                : newDoc(Dataset, line, deviceID, t);
  if (fields != nullptr) {
    // Before anything else is added to the root, while `fields` stays where it is.
    for (size_t g = 0; g < groups_.size(); ++g) {
      if (roles_[g] != Role::kField) continue;
      addMember(*fields, groups_[g].second, group(m, groups_[g].first));
    }
  }
  // The line is the message unless the expression names a non-empty one.
  bool hasMessage = false;
  if (matched) {
    for (size_t g = 0; g < groups_.size(); ++g) {
      std::string_view v = group(m, groups_[g].first);
      if (v.empty()) continue;
      switch (roles_[g]) {
        case Role::kMessage:
          if (hasRest) {
            std::string msg;
            msg.reserve(v.size() + 1 + rest.size());
            msg.append(v).append("\n").append(rest);
            addMember(doc.root(), "message", std::move(msg));
          } else {
            addMember(doc.root(), "message", v);
          }
          addMember(eventObject(doc.root()), "original", text);
          hasMessage = true;
          break;
        case Role::kTimestamp:
          break;  // read above
        case Role::kLevel:
          addMember(doc.root(), "log", "level", lowerValue(v));
          break;
        case Role::kField:
          if (!fieldsFlat_) doc.Set(fields_[g], v);  // flat ones went in above
          break;
      }
    }
  }
  if (!hasMessage) doc.Set("message", text);
  out.push_back(std::move(doc));
}

void GenericParser::parse(const tail::Line& line, std::string_view deviceID,
                          std::vector<telemetry::Doc>& out, bool tree) {
  std::string_view text = line.Text;
  if (isBlank(text)) return;
  if (Format == "regex" && regex_) {
    parseRegex(line, deviceID, out);
    return;
  }
  SysNanos now = Now();
  // The line is the message unless the format names a non-empty one; set once, not replaced.
  bool hasMessage = false;
  telemetry::Doc doc;
  if (Format == "syslog") {
    re2::StringPiece m[6];
    if (match(*syslog_, text, m, 6)) {
      auto when = parseSyslogTime(group(m, 1), zone_, now);
      doc = newDoc(Dataset, line, deviceID, when ? *when : now);
      telemetry::Object& root = doc.root();
      addMember(eventObject(root), "original", text);
      if (std::string_view msg = group(m, 5); !msg.empty()) {
        addMember(root, "message", msg);
        hasMessage = true;
      }
      addMember(root, "process", "name", group(m, 3));
      int64_t pid;
      if (parseInt(group(m, 4), pid)) addMember(root, "process", "pid", pid);
    } else {
      doc = newDoc(Dataset, line, deviceID, now);
    }
  } else {
    doc = newDoc(Dataset, line, deviceID, now);
    if (Format == "json" && (tree || !jsonStream(text, doc, hasMessage))) {
      // Not an object (the stream's partial fields are dropped), or a key repeats.
      if (!tree) doc = newDoc(Dataset, line, deviceID, now);
      Json j = decodeJson(text);
      if (j.is_object()) {
        flattenScalars(doc, jsonPrefix_, j, 0);
        for (const char* key : {"message", "msg", "log"}) {
          auto it = j.find(key);
          if (it != j.end() && it->is_string()) {
            if (const auto& msg = it->get_ref<const std::string&>(); !msg.empty()) {
              doc.Set("message", msg);
              hasMessage = true;
            }
            doc.Set("event.original", text);
            break;
          }
        }
      }
    }
  }
  if (!hasMessage) doc.Set("message", text);
  out.push_back(std::move(doc));
}

}  // namespace tarn::applogs
