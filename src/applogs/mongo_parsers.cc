#include "applogs/mongo_parsers.h"

#include <cmath>

#include "applogs/parser_helpers.h"
#include "applogs/times.h"

namespace tarn::applogs {
namespace {

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string_view stringMember(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

// A JSON number truncated to an integer, when it fits.
bool integerOf(const Json& v, int64_t& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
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
  if (!s.empty() && s[0] == 'D') return "debug";
  return {};
}

}  // namespace

void MongoParser::Parse(const tail::Line& line, std::string_view deviceID,
                        std::vector<telemetry::Doc>& out) {
  constexpr std::string_view kDataset = "tarn.mongodb.log";
  Json j = decodeJson(line.Text);
  if (!j.is_object()) {
    rawDoc(kDataset, line, deviceID, out);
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
  telemetry::Doc doc = newDoc(kDataset, line, deviceID, t ? *t : Now());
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

void MongoAuditParser::Parse(const tail::Line& line, std::string_view deviceID,
                             std::vector<telemetry::Doc>& out) {
  Json j = decodeJson(line.Text);
  if (!j.is_object()) return;
  std::optional<SysNanos> t;
  if (const Json* ts = member(j, "ts")) {
    if (auto d = stringMember(*ts, "$date"); !d.empty()) t = ReadRfc3339(d);
  }
  telemetry::Doc doc = newDoc("tarn.mongodb.audit", line, deviceID, t ? *t : Now());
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
    bool zero = result->get<double>() == 0;
    doc.Set("event.outcome", zero ? "success" : "failure");
    if (!zero && whole) doc.Set("error.code", std::to_string(code));
  }
  if (atype == "authenticate") doc.Set("event.category", telemetry::StringList{"authentication"});
  out.push_back(std::move(doc));
}

}  // namespace tarn::applogs
