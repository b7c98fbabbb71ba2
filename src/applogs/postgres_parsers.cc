/*
 * Turns PostgreSQL server log lines into documents, one per text or JSON line and one per CSV
 * record, which may span several lines. PostgresParser chooses between its text expression and
 * JSON by the first non-blank character; PostgresCSVParser first gathers lines per path until the
 * quotes balance, then splits the record into columns. Each route builds the document from the
 * time, sets the fields it finds, and ends with pgMessageFields, which derives further fields from
 * the message. Input that fits no format becomes a raw document, so a non-blank line is kept even
 * when it can't be read.
 */
#include "applogs/postgres_parsers.h"

#include <re2/re2.h>

#include <algorithm>

#include "applogs/json_stream.h"
#include "applogs/parser_helpers.h"
#include "applogs/times.h"

namespace tarn::applogs {
namespace {

constexpr std::string_view kDataset = "tarn.postgresql.log";

// `n` counts the whole match as well as the groups, so an expression with five groups needs 6. The
// search is unanchored, which means an expression that must begin at the start of the text has to
// carry its own ^.
bool match(const RE2& re, std::string_view text, re2::StringPiece* m, int n) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m,
                  n);
}

const telemetry::StringList& authentication() {
  static const telemetry::StringList kList{"authentication"};
  return kList;
}

// Gives a shared empty string when the member is missing or not a string, so callers can pass the
// result straight to Set, which leaves empty strings out. Otherwise the reference points into
// `obj` and is valid only while that object lives unchanged.
const std::string& memberString(const Json& obj, const char* name) {
  static const std::string kEmpty;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

// One CSV record: comma-separated fields, optionally double-quoted with "" for a quote inside.
// False on a quote in the middle of an unquoted field or an unterminated quoted field. Each
// field is a view into `s`, or into `unescaped` for a quoted field holding a doubled quote: no
// field is copied otherwise (a record has 26 columns, of which a document uses 13).
bool readCSV(std::string_view s, std::vector<std::string_view>& fields, std::string& unescaped) {
  fields.clear();
  unescaped.clear();
  size_t i = 0;
  for (;;) {
    std::string_view f;
    if (i < s.size() && s[i] == '"') {
      ++i;
      size_t quote = s.find('"', i);
      if (quote == std::string_view::npos) return false;
      if (quote + 1 < s.size() && s[quote + 1] == '"') {
        // A doubled quote: the field is rebuilt in `unescaped`, which never holds more than the
        // record, so room for the record keeps earlier views into it valid.
        unescaped.reserve(s.size());
        // `unescaped` is shared by all rebuilt fields of the record, so this field is the part
        // from `from` onward. For "say ""hi""" the loop appends say and a space, a quote, hi and a
        // quote, giving say "hi".
        const size_t from = unescaped.size();
        for (;;) {
          unescaped.append(s.substr(i, quote - i));
          i = quote;
          if (i + 1 < s.size() && s[i + 1] == '"') {
            unescaped.push_back('"');
            i += 2;
            quote = s.find('"', i);
            if (quote == std::string_view::npos) return false;
            continue;
          }
          // A quote not followed by another one closes the field; step past it so that `i` stands
          // on the comma or the end, as in the other branches.
          ++i;
          break;
        }
        f = std::string_view(unescaped).substr(from);
      } else {
        f = s.substr(i, quote - i);
        i = quote + 1;
      }
      // After the closing quote only a comma or the end of the record may follow, so "a"b is
      // rejected.
      if (i < s.size() && s[i] != ',') return false;
    } else {
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      f = s.substr(i, end - i);
      if (f.find('"') != std::string_view::npos) return false;
      i = end;
    }
    fields.push_back(f);
    if (i >= s.size()) return true;
    ++i;  // the comma
    // A comma at the very end still opens one more field: "a," gives "a" and an empty field.
    // Without this the last column would be lost and the field count would be one short.
    if (i == s.size()) {
      fields.emplace_back();
      return true;
    }
  }
}

// A JSON line read as a stream: its top-level members set as they pass (nothing below them is
// read).
class PostgresJsonLine final : public JsonStream {
 public:
  // Keeps references to both arguments, so the document must outlive the read. `time` and
  // `message` are handed back separately because the caller needs them once the whole object has
  // been read.
  PostgresJsonLine(telemetry::Doc& doc, const platform::LocalZone& zone) : doc_(doc), zone_(zone) {}
  std::optional<SysNanos> time;
  std::string message;

 private:
  Enter OnEnter(bool) override { return Enter::kSkip; }
  void OnScalar(const JsonScalar& v) override {
    std::string_view k = Key(0);
    if (k == "pid") {
      if (!v.IsNumber()) return;
      double p = v.AsDouble();
      // Converting a double outside the int64_t range is undefined behaviour, so the value is
      // checked first; a fraction is cut off. The tree route applies the same limits.
      if (p > -9.2e18 && p < 9.2e18) doc_.Set("process.pid", static_cast<int64_t>(p));
      return;
    }
    if (v.kind != JsonScalar::kString) return;
    if (k == "timestamp") {
      time = parsePGTime(v.s, zone_);
    } else if (k == "message") {
      // Kept as a copy as well, since pgMessageFields runs only after the read has finished.
      message.assign(v.s);
      doc_.Set("message", v.s);
    } else if (k == "error_severity") {
      doc_.Set("log.level", lowerCopy(v.s));
    } else if (k == "state_code") {
      doc_.Set("error.code", v.s);
    } else if (k == "user") {
      doc_.Set("user.name", v.s);
    } else if (k == "dbname") {
      doc_.Set("postgresql.database", v.s);
    } else if (k == "application_name") {
      doc_.Set("postgresql.application_name", v.s);
    } else if (k == "backend_type") {
      doc_.Set("postgresql.backend_type", v.s);
    } else if (k == "statement") {
      doc_.Set("postgresql.statement", v.s);
    } else if (k == "detail") {
      doc_.Set("postgresql.detail", v.s);
    } else if (k == "hint") {
      doc_.Set("postgresql.hint", v.s);
    } else if (k == "remote_host") {
      if (!v.s.empty()) doc_.Set("source.ip", validIP(v.s));
    }
  }
  void OnTree(Json&&) override {}

  telemetry::Doc& doc_;
  const platform::LocalZone& zone_;
};

}  // namespace

SysNanos parsePGTime(std::string_view text, const platform::LocalZone& zone) {
  static constexpr std::string_view kLayouts[] = {
      "YYYY-MM-DD hh:mm:ss.fff ZONE", "YYYY-MM-DD hh:mm:ss ZONE",
      "YYYY-MM-DD hh:mm:ss.fff \u00b1hh", "YYYY-MM-DD hh:mm:ss \u00b1hh"};
  // Layouts are tried in order and the first that fits wins: named zones before numeric offsets,
  // and for each the form with a fraction before the one without.
  for (std::string_view layout : kLayouts) {
    if (auto t = ReadTime(text, layout, zone)) return *t;
  }
  return Now();
}

// `line_` captures time with zone, process ID, the rest of the prefix, severity and message.
// "2026-12-15 09:05:03.123 CET [4711] app@shop LOG:  duration: 2.5 ms" gives 4711, app@shop, LOG
// and "duration: 2.5 ms". The third group excludes colons, so the severity can't be picked up from
// behind an earlier colon in the message.
PostgresParser::PostgresParser(const platform::LocalZone& zone)
    : zone_(zone),
      line_(fixedExpression(
          R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? \S+) \[(\d+)\]:?([^:]*?)\s*\b(DEBUG[1-5]?|INFO|NOTICE|WARNING|ERROR|LOG|FATAL|PANIC|DETAIL|HINT|STATEMENT|CONTEXT|QUERY|LOCATION):\s+(.*)$)")),
      pair_(fixedExpression(R"(\b(user|db|app|client|host)=([^,\s]*))")),
      userAtDb_(fixedExpression(R"((\S*)@(\S*)\s*$)")),
      duration_(fixedExpression(R"(^duration: ([\d.]+) ms)")) {}

// Defined here because the header only forward-declares RE2, and destroying the unique_ptr members
// needs the complete type.
PostgresParser::~PostgresParser() = default;

// Const and working only on its arguments and the compiled expressions, so the text, JSON and CSV
// routes can all share it. It expects the message without its severity prefix, as its tests look
// at how the message begins.
void PostgresParser::pgMessageFields(telemetry::Doc& doc, std::string_view message) const {
  re2::StringPiece m[3];
  if (message.starts_with("duration: ") && match(*duration_, message, m, 2)) {
    double ms;
    // Milliseconds become nanoseconds: "duration: 2.5 ms" gives 2500000. Text such as "1.2.3"
    // passes the expression but not parseDecimal, and then no duration is set.
    if (parseDecimal(group(m, 1), ms)) doc.Set("event.duration", static_cast<int64_t>(ms * 1e6));
  }
  if (message.starts_with("connection received:")) {
    re2::StringPiece input(message.data(), message.size());
    re2::StringPiece name, value;
    while (RE2::FindAndConsume(&input, *pair_, &name, &value)) {
      if (name == "host" && !value.empty()) {
        doc.Set("source.ip", validIP(std::string_view(value.data(), value.size())));
      }
    }
  }
  if (message.find("authentication failed for user") != std::string_view::npos) {
    doc.Set("event.category", authentication());
    doc.Set("event.outcome", "failure");
  }
}

void PostgresParser::Parse(const tail::Line& line, std::string_view deviceID,
                           std::vector<telemetry::Doc>& out) {
  parse(line, deviceID, out, false);
}

void PostgresParser::ParseWithTree(const tail::Line& line, std::string_view deviceID,
                                   std::vector<telemetry::Doc>& out) {
  parse(line, deviceID, out, true);
}

void PostgresParser::parse(const tail::Line& line, std::string_view deviceID,
                           std::vector<telemetry::Doc>& out, bool tree) {
  std::string_view text = line.Text;
  // Trimming serves only this test; the untouched line is what gets parsed or kept raw.
  if (trimSpace(text).starts_with('{')) {
    postgresJSON(line, deviceID, out, tree);
    return;
  }
  re2::StringPiece m[6];
  if (!match(*line_, text, m, 6)) {
    rawDoc(kDataset, line, deviceID, out);
    return;
  }
  telemetry::Doc doc = newDoc(kDataset, line, deviceID, parsePGTime(group(m, 1), zone_));
  int64_t pid;
  if (parseInt(group(m, 2), pid)) doc.Set("process.pid", pid);

  std::string_view rest = trimSpace(group(m, 3));
  re2::StringPiece input(rest.data(), rest.size());
  re2::StringPiece name, value;
  bool anyPair = false;
  while (RE2::FindAndConsume(&input, *pair_, &name, &value)) {
    anyPair = true;
    std::string_view v(value.data(), value.size());
    if (name == "db") {
      doc.Set("postgresql.database", v);
    } else if (name == "app") {
      doc.Set("postgresql.application_name", v);
    } else if (name == "user") {
      doc.Set("user.name", v);
    } else if (!v.empty()) {  // host or client
      doc.Set("source.ip", validIP(v));
    }
  }
  re2::StringPiece u[3];
  // A prefix without any key=value pair may still name user@database: "app@shop" gives user app
  // and database shop. The placeholder [unknown] is not stored as a name.
  if (!anyPair && match(*userAtDb_, rest, u, 3)) {
    if (group(u, 1) != "[unknown]") doc.Set("user.name", group(u, 1));
    if (group(u, 2) != "[unknown]") doc.Set("postgresql.database", group(u, 2));
  }
  doc.Set("log.level", lowerCopy(group(m, 4)));
  doc.Set("message", group(m, 5));
  pgMessageFields(doc, group(m, 5));
  out.push_back(std::move(doc));
}

void PostgresParser::postgresJSON(const tail::Line& line, std::string_view deviceID,
                                  std::vector<telemetry::Doc>& out, bool tree) const {
  // The streaming route and the tree route below must set the same fields under the same
  // conditions, so a change to one member belongs in both. Nothing reaches `out` before the
  // outcome is known; on a repeated key the partly filled document is dropped and the line is read
  // afresh.
  if (!tree) {
    telemetry::Doc doc = newDocUntimed(kDataset, line, deviceID);
    PostgresJsonLine reader(doc, zone_);
    switch (reader.Read(line.Text)) {
      case JsonStream::Outcome::kObject:
        // Without a string timestamp `time` stays unset, and the empty text makes parsePGTime
        // return the current time, just as the tree route does.
        setTime(doc, reader.time ? *reader.time : parsePGTime({}, zone_));
        pgMessageFields(doc, reader.message);
        out.push_back(std::move(doc));
        return;
      case JsonStream::Outcome::kNotObject:
        rawDoc(kDataset, line, deviceID, out);
        return;
      case JsonStream::Outcome::kRepeatedKey:
        break;  // read through the tree below
    }
  }
  Json j = decodeJson(line.Text);
  if (!j.is_object()) {
    rawDoc(kDataset, line, deviceID, out);
    return;
  }
  telemetry::Doc doc = newDoc(kDataset, line, deviceID, parsePGTime(memberString(j, "timestamp"), zone_));
  const std::string& message = memberString(j, "message");
  doc.Set("message", message);
  doc.Set("log.level", lowerCopy(memberString(j, "error_severity")));
  doc.Set("error.code", memberString(j, "state_code"));
  doc.Set("user.name", memberString(j, "user"));
  doc.Set("postgresql.database", memberString(j, "dbname"));
  doc.Set("postgresql.application_name", memberString(j, "application_name"));
  doc.Set("postgresql.backend_type", memberString(j, "backend_type"));
  doc.Set("postgresql.statement", memberString(j, "statement"));
  doc.Set("postgresql.detail", memberString(j, "detail"));
  doc.Set("postgresql.hint", memberString(j, "hint"));
  if (auto it = j.find("pid"); it != j.end() && it->is_number()) {
    double p = it->get<double>();
    if (p > -9.2e18 && p < 9.2e18) doc.Set("process.pid", static_cast<int64_t>(p));
  }
  const std::string& host = memberString(j, "remote_host");
  if (!host.empty()) doc.Set("source.ip", validIP(host));
  pgMessageFields(doc, message);
  out.push_back(std::move(doc));
}

// ---- CSV ----

PostgresCSVParser::PostgresCSVParser(const platform::LocalZone& zone)
    : zone_(zone), messages_(zone) {}

PostgresCSVParser::~PostgresCSVParser() = default;

std::shared_ptr<PostgresCSVParser> NewPostgresCSVParser(const platform::LocalZone& zone) {
  return std::make_shared<PostgresCSVParser>(zone);
}

void PostgresCSVParser::Parse(const tail::Line& line, std::string_view deviceID,
                              std::vector<telemetry::Doc>& out) {
  // Parity is enough to find the end of a record: delimiting quotes come in pairs and a doubled
  // quote adds two. A line ending inside a quoted field therefore leaves the count odd. Counting
  // is done before the lock is taken.
  size_t quotes = static_cast<size_t>(std::count(line.Text.begin(), line.Text.end(), '"'));
  std::unique_lock lock(mu_);
  auto it = pending_.find(line.Path);
  if (it != pending_.end()) {
    Record& r = it->second;
    // Puts back the line break between the two lines, which belongs to the quoted field.
    r.text.push_back('\n');
    r.text.append(line.Text);
    r.quotes += quotes;
    // A record that reaches kMaxRecord is released even with an odd count. readCSV then fails on
    // it, and the raw document carries the first line only.
    if (r.quotes % 2 == 1 && r.text.size() < kMaxRecord) return;
    // The record is moved out and erased under the lock, then parsed after unlocking so other
    // paths aren't held up. `done` must stay alive through parseRecord, which gets its strings by
    // reference or view.
    Record done = std::move(r);
    pending_.erase(it);
    lock.unlock();
    parseRecord(tail::Line{done.path, done.firstText, done.fileID, done.offset}, done.text,
                deviceID, out);
    return;
  }
  if (quotes % 2 == 1 && line.Text.size() < kMaxRecord) {
    Record r;
    r.path.assign(line.Path);
    r.fileID.assign(line.FileID);
    r.firstText.assign(line.Text);
    r.offset = line.Offset;
    r.text.assign(line.Text);
    r.quotes = quotes;
    // The key is copied first, because `r` is moved into the map by the same call.
    std::string key = r.path;
    pending_.emplace(std::move(key), std::move(r));
    return;
  }
  lock.unlock();
  parseRecord(line, line.Text, deviceID, out);  // a record of one line
}

void PostgresCSVParser::parseRecord(const tail::Line& first, std::string_view text,
                                    std::string_view deviceID, std::vector<telemetry::Doc>& out) {
  std::vector<std::string_view> f;
  f.reserve(26);  // the columns of a csvlog record, without regrowing on the way
  std::string unescaped;
  // Fourteen columns are the minimum because the message is column 13.
  if (!readCSV(text, f, unescaped) || f.size() < 14) {
    rawDoc(kDataset, first, deviceID, out);
    return;
  }
  // Pads shorter records so that columns up to 23 can be indexed below; the added views are empty
  // and set no field. Longer records keep their length.
  f.resize(std::max<size_t>(f.size(), 26));
  // Columns by position: 0 log_time, 1 user_name, 2 database_name, 3 process_id,
  // 4 connection_from, 11 error_severity, 12 sql_state_code, 13 message, 14 detail, 15 hint,
  // 19 query, 22 application_name, 23 backend_type.
  telemetry::Doc doc = newDoc(kDataset, first, deviceID, parsePGTime(f[0], zone_));
  doc.Set("message", f[13]);
  doc.Set("log.level", lowerValue(f[11]));
  doc.Set("error.code", f[12]);
  doc.Set("user.name", f[1]);
  doc.Set("postgresql.database", f[2]);
  doc.Set("postgresql.application_name", f[22]);
  doc.Set("postgresql.backend_type", f[23]);
  doc.Set("postgresql.statement", f[19]);
  doc.Set("postgresql.detail", f[14]);
  doc.Set("postgresql.hint", f[15]);
  int64_t pid;
  if (parseInt(f[3], pid)) doc.Set("process.pid", pid);
  // host:port; a socket connection ("[local]") has no port and gives nothing.
  std::string_view from = f[4];
  // The last colon separates the port, since an IPv6 address has colons of its own: "::1:5432"
  // gives "::1".
  if (size_t colon = from.rfind(':'); colon != std::string_view::npos && colon > 0) {
    doc.Set("source.ip", validIP(from.substr(0, colon)));
  }
  messages_.pgMessageFields(doc, f[13]);
  out.push_back(std::move(doc));
}

}  // namespace tarn::applogs
