/*
 * Builds documents from MongoDB's JSON lines by two routes that set the same fields. Parse creates
 * the document first and hands it to a stream reader, which writes fields as their members pass
 * and keeps the time aside until the reading has succeeded. When a walked object repeats a key,
 * the partly filled document is dropped and ParseWithTree starts again from the line's text. A
 * change to what a reader's OnEnter or OnScalar accepts therefore needs the same change in that
 * parser's ParseWithTree.
 */
#include "applogs/mongo_parsers.h"

#include <cmath>

#include "applogs/json_stream.h"
#include "applogs/parser_helpers.h"
#include "applogs/times.h"

namespace tarn::applogs {
namespace {

// Gives null both for a missing name and for a value that is no object, so callers need not test
// the type first. The pointer reaches into `obj`.
const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The view points into `obj` and is good only while that value lives unchanged. A missing member,
// one of another type and an empty string all give an empty view.
std::string_view stringMember(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

// A JSON number truncated to an integer, when it fits.
bool integerOf(const Json& v, int64_t& out) {
  if (v.is_number_integer()) {
    // nlohmann counts unsigned numbers as integers too, so a value above INT64_MAX has to be
    // caught here, before get<int64_t> would turn it into a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Keeps the cast within int64_t, where it is defined, and refuses NaN.
    if (!(d > -9.2e18 && d < 9.2e18)) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

std::string_view level(std::string_view s) {
  if (s == "F") return "critical";
  if (s == "E") return "error";
  if (s == "W") return "warning";
  if (s == "I") return "info";
  // Debug severities carry a verbosity digit (D1 to D5), so only the first letter counts. A
  // severity not listed gives an empty view.
  if (!s.empty() && s[0] == 'D') return "debug";
  return {};
}

constexpr std::string_view kLogDataset = "tarn.mongodb.log";
constexpr std::string_view kAuditDataset = "tarn.mongodb.audit";

// A server log line read as a stream: the same fields ParseWithTree sets, each as its member
// passes.
class MongoLine final : public JsonStream {
 public:
  explicit MongoLine(telemetry::Doc& doc) : doc_(doc) {}
  std::optional<SysNanos> time;

 private:
  Enter OnEnter(bool array) override {
    // Depth() 1 is a member of the top object. As only attr and t are walked here, anything
    // OnScalar meets at a greater depth belongs to one of them.
    if (Depth() == 1) {
      if (array) return Enter::kSkip;
      std::string_view k = Key(0);
      return k == "attr" || k == "t" ? Enter::kWalk : Enter::kSkip;
    }
    // Depth() - 1 is the level below attr. In {"attr":{"a":{"b":{"c":{}}}}} the objects a and b
    // are at levels 1 and 2 and are walked; c is at level 3, is taken as a tree and is stored as
    // text in mongodb.attr.a.b.c.
    return Key(0) == "attr" ? flattenEnter(array, Depth() - 1) : Enter::kSkip;
  }
  void OnScalar(const JsonScalar& v) override {
    std::string_view k = Key(0);
    if (Depth() == 1) {
      const bool text = v.kind == JsonScalar::kString;
      if (k == "t") {
        // The time may be a plain string, read here, or an object with $date, read further down.
        // If neither gives one, Parse uses Now().
        if (text) time = ReadRfc3339(v.s);
      } else if (k == "s") {
        if (text) doc_.Set("log.level", level(v.s));
      } else if (k == "c") {
        if (text) doc_.Set("mongodb.component", v.s);
      } else if (k == "id") {
        int64_t code;
        if (v.Integer(code)) doc_.Set("event.code", std::to_string(code));
      } else if (k == "ctx") {
        if (text) doc_.Set("mongodb.context", v.s);
      } else if (k == "msg") {
        if (text) doc_.Set("message", v.s);
      }
      return;
    }
    if (k == "t") {
      if (Depth() == 2 && Key(1) == "$date" && v.kind == JsonScalar::kString && !v.s.empty()) {
        time = ReadRfc3339(v.s);
      }
      return;
    }
    // Only members of attr get this far. The name starts at step 1 because the prefix already
    // stands for attr itself.
    FlatField(field_, "mongodb.attr", 1);
    setFlatScalar(doc_, field_, v);
    // The fields below are set in addition to the flattened ones, and only from direct members of
    // attr; a deeper durationMillis is just flattened.
    if (Depth() != 2) return;
    std::string_view member = Key(1);
    if (member == "durationMillis" && v.IsNumber()) {
      double nanos = v.AsDouble() * 1e6;
      // 42 ms becomes 42000000 ns. The bounds keep the cast inside int64_t, which ends near
      // 9.223e18.
      if (nanos > -9.2e18 && nanos < 9.2e18)
        doc_.Set("event.duration", static_cast<int64_t>(nanos));
    } else if (member == "remote" && v.kind == JsonScalar::kString && !v.s.empty()) {
      doc_.Set("source.address", v.s);
      // The last colon parts host and port, so the colons within an IPv6 address stay with the
      // host. With no colon, or nothing before it, source.ip is not set.
      size_t colon = v.s.rfind(':');
      if (colon != std::string_view::npos && colon > 0) {
        doc_.Set("source.ip", validIP(v.s.substr(0, colon)));
      }
    } else if (member == "error" && v.kind == JsonScalar::kString) {
      doc_.Set("error.message", v.s);
    }
  }
  // Reached only for values under attr, as OnEnter answers kTree nowhere else.
  void OnTree(Json&& tree) override {
    FlatField(field_, "mongodb.attr", 1);
    doc_.Set(field_, sortedJson(tree));
  }

  telemetry::Doc& doc_;
  std::string field_;
};

// An audit record read as a stream, as MongoLine.
class MongoAuditLine final : public JsonStream {
 public:
  explicit MongoAuditLine(telemetry::Doc& doc) : doc_(doc) {}
  std::optional<SysNanos> time;
  bool authenticate = false;

 private:
  Enter OnEnter(bool array) override {
    std::string_view k = Key(0);
    if (Depth() == 1) {
      // users is walked only as an array, and ts, remote and param only as objects. A member of
      // another shape is skipped and the rest of the record is still read.
      if (k == "users") return array ? Enter::kWalk : Enter::kSkip;
      if (array) return Enter::kSkip;
      return k == "ts" || k == "remote" || k == "param" ? Enter::kWalk : Enter::kSkip;
    }
    if (k == "param") return flattenEnter(array, Depth() - 1);
    // Index(1) is the position within users, so the user comes from the first entry alone, and
    // only if that is an object.
    if (k == "users" && Depth() == 2 && Index(1) == 0 && !array) return Enter::kWalk;
    return Enter::kSkip;
  }
  void OnScalar(const JsonScalar& v) override {
    std::string_view k = Key(0);
    const bool text = v.kind == JsonScalar::kString;
    if (Depth() == 1) {
      if (k == "atype") {
        if (!text) return;
        doc_.Set("event.action", v.s);
        doc_.Set("message", v.s);
        // Only noted here; Parse adds the category once the whole record has been read.
        authenticate = v.s == "authenticate";
      } else if (k == "result" && v.IsNumber()) {
        int64_t code = 0;
        bool whole = v.Integer(code);
        // Zero is tested on the double, so a number too large for int64_t still counts as a
        // failure and merely lacks error.code. A result of 18 gives "failure" and the code "18".
        bool zero = v.AsDouble() == 0;
        doc_.Set("event.outcome", zero ? "success" : "failure");
        if (!zero && whole) doc_.Set("error.code", std::to_string(code));
      }
      return;
    }
    if (k == "param") {
      FlatField(field_, "mongodb.audit.param", 1);
      setFlatScalar(doc_, field_, v);
      return;
    }
    if (k == "ts") {
      if (Depth() == 2 && Key(1) == "$date" && text && !v.s.empty()) time = ReadRfc3339(v.s);
    } else if (k == "remote") {
      if (Depth() != 2) return;
      if (Key(1) == "ip" && text) {
        doc_.Set("source.ip", validIP(v.s));
      } else if (Key(1) == "port") {
        int64_t p;
        if (v.Integer(p)) doc_.Set("source.port", p);
      }
    } else if (k == "users" && Depth() == 3 && text) {
      if (Key(2) == "user") {
        doc_.Set("user.name", v.s);
      } else if (Key(2) == "db") {
        doc_.Set("user.domain", v.s);
      }
    }
  }
  void OnTree(Json&& tree) override {
    FlatField(field_, "mongodb.audit.param", 1);
    doc_.Set(field_, sortedJson(tree));
  }

  telemetry::Doc& doc_;
  std::string field_;
};

}  // namespace

void MongoParser::Parse(const tail::Line& line, std::string_view deviceID,
                        std::vector<telemetry::Doc>& out) {
  // The time is left open because t can stand anywhere in the line, after members that already set
  // fields.
  telemetry::Doc doc = newDocUntimed(kLogDataset, line, deviceID);
  // The reader writes through a reference to doc, so doc must be declared before it and may be
  // moved only after Read has returned.
  MongoLine reader(doc);
  switch (reader.Read(line.Text)) {
    case JsonStream::Outcome::kObject:
      setTime(doc, reader.time ? *reader.time : Now());
      out.push_back(std::move(doc));
      return;
    case JsonStream::Outcome::kNotObject:
      // Made afresh from the line, since doc may already hold fields read before the text proved
      // invalid.
      rawDoc(kLogDataset, line, deviceID, out);
      return;
    case JsonStream::Outcome::kRepeatedKey:
      ParseWithTree(line, deviceID, out);
      return;
  }
}

void MongoAuditParser::Parse(const tail::Line& line, std::string_view deviceID,
                             std::vector<telemetry::Doc>& out) {
  telemetry::Doc doc = newDocUntimed(kAuditDataset, line, deviceID);
  MongoAuditLine reader(doc);
  switch (reader.Read(line.Text)) {
    case JsonStream::Outcome::kObject:
      setTime(doc, reader.time ? *reader.time : Now());
      if (reader.authenticate) {
        doc.Set("event.category", telemetry::StringList{"authentication"});
      }
      out.push_back(std::move(doc));
      return;
    case JsonStream::Outcome::kNotObject:
      // Fields set before the failure go away with doc.
      return;
    case JsonStream::Outcome::kRepeatedKey:
      ParseWithTree(line, deviceID, out);
      return;
  }
}

void MongoParser::ParseWithTree(const tail::Line& line, std::string_view deviceID,
                                std::vector<telemetry::Doc>& out) {
  // The pointers and views taken below reach into j, so it has to stay alive and unchanged until
  // the document is filled.
  Json j = decodeJson(line.Text);
  if (!j.is_object()) {
    rawDoc(kLogDataset, line, deviceID, out);
    return;
  }
  std::optional<SysNanos> t;
  if (const Json* tv = member(j, "t")) {
    if (tv->is_string()) {
      t = ReadRfc3339(tv->get_ref<const std::string&>());
    } else if (auto d = stringMember(*tv, "$date"); !d.empty()) {
      t = ReadRfc3339(d);
    }
  }
  telemetry::Doc doc = newDoc(kLogDataset, line, deviceID, t ? *t : Now());
  doc.Set("log.level", level(stringMember(j, "s")));
  doc.Set("mongodb.component", stringMember(j, "c"));
  if (const Json* id = member(j, "id"); id != nullptr && id->is_number()) {
    int64_t code;
    if (integerOf(*id, code)) doc.Set("event.code", std::to_string(code));
  }
  doc.Set("mongodb.context", stringMember(j, "ctx"));
  doc.Set("message", stringMember(j, "msg"));
  if (const Json* attr = member(j, "attr"); attr != nullptr && attr->is_object()) {
    flattenScalars(doc, "mongodb.attr", *attr, 0);
    if (const Json* ms = member(*attr, "durationMillis"); ms != nullptr && ms->is_number()) {
      double nanos = ms->get<double>() * 1e6;
      if (nanos > -9.2e18 && nanos < 9.2e18) doc.Set("event.duration", static_cast<int64_t>(nanos));
    }
    if (auto remote = stringMember(*attr, "remote"); !remote.empty()) {
      doc.Set("source.address", remote);
      size_t colon = remote.rfind(':');
      if (colon != std::string_view::npos && colon > 0) {
        doc.Set("source.ip", validIP(remote.substr(0, colon)));
      }
    }
    doc.Set("error.message", stringMember(*attr, "error"));
  }
  out.push_back(std::move(doc));
}

void MongoAuditParser::ParseWithTree(const tail::Line& line, std::string_view deviceID,
                                     std::vector<telemetry::Doc>& out) {
  Json j = decodeJson(line.Text);
  if (!j.is_object()) return;
  std::optional<SysNanos> t;
  if (const Json* ts = member(j, "ts")) {
    if (auto d = stringMember(*ts, "$date"); !d.empty()) t = ReadRfc3339(d);
  }
  telemetry::Doc doc = newDoc(kAuditDataset, line, deviceID, t ? *t : Now());
  // Empty when atype is missing or no string; the comparison with "authenticate" at the end then
  // fails and no category is set.
  std::string_view atype = stringMember(j, "atype");
  doc.Set("event.action", atype);
  doc.Set("message", atype);
  if (const Json* remote = member(j, "remote"); remote != nullptr && remote->is_object()) {
    doc.Set("source.ip", validIP(stringMember(*remote, "ip")));
    if (const Json* port = member(*remote, "port"); port != nullptr && port->is_number()) {
      int64_t p;
      if (integerOf(*port, p)) doc.Set("source.port", p);
    }
  }
  // The order of the tests matters: [0] on an empty const array is undefined, so emptiness is
  // ruled out before the entry is looked at.
  if (const Json* users = member(j, "users");
      users != nullptr && users->is_array() && !users->empty() && (*users)[0].is_object()) {
    doc.Set("user.name", stringMember((*users)[0], "user"));
    doc.Set("user.domain", stringMember((*users)[0], "db"));
  }
  if (const Json* param = member(j, "param"); param != nullptr && param->is_object()) {
    flattenScalars(doc, "mongodb.audit.param", *param, 0);
  }
  if (const Json* result = member(j, "result"); result != nullptr && result->is_number()) {
    int64_t code = 0;
    bool whole = integerOf(*result, code);
    // As in the stream reader, 0 and 0.0 both mean success, and a code outside int64_t is a
    // failure without error.code.
    bool zero = result->get<double>() == 0;
    doc.Set("event.outcome", zero ? "success" : "failure");
    if (!zero && whole) doc.Set("error.code", std::to_string(code));
  }
  if (atype == "authenticate") doc.Set("event.category", telemetry::StringList{"authentication"});
  out.push_back(std::move(doc));
}

}  // namespace tarn::applogs
