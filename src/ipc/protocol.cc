#include "ipc/protocol.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace tarn::ipc {
namespace {

// ordered_json keeps the key order of raw values ("params", "data") as the peer wrote it.
using json = nlohmann::ordered_json;

// Deeper nesting than any record has is refused before parsing: printing or destroying a deeply
// nested value recurses, and a 1 MiB line of "[" would exhaust the stack.
constexpr int kMaxDepth = 64;

// Compact form of the JSON text `raw` with "<", ">", "&", U+2028 and U+2029 escaped inside
// strings; "" when `raw` is empty or not valid JSON.
std::string compactRaw(std::string_view raw) {
  if (raw.empty() || !json::accept(raw.begin(), raw.end())) return "";
  std::string out;
  out.reserve(raw.size());
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (escaped) {
      escaped = false;
      out += c;
    } else if (c == '\\') {
      escaped = true;
      out += c;
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Builds one compact object, keys in call order.
class objectWriter {
 public:
  void raw(std::string_view key, std::string_view value) {
    out_ += first_ ? "" : ",";
    first_ = false;
    AppendJsonString(out_, key);
    out_ += ':';
    out_ += value;
  }
  void str(std::string_view key, std::string_view v) {
    std::string text;
    AppendJsonString(text, v);
    raw(key, text);
  }
  void strOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) str(key, v);
  }
  void boolean(std::string_view key, bool v) { raw(key, v ? "true" : "false"); }
  void integer(std::string_view key, int64_t v) { raw(key, std::to_string(v)); }
  void time(std::string_view key, const Time& t) { str(key, FormatRfc3339(t)); }
  void rawOmitEmpty(std::string_view key, std::string_view v) {
    std::string compact = compactRaw(v);
    if (!compact.empty()) raw(key, compact);
  }
  void list(std::string_view key, const std::vector<std::string>& v) {
    std::string text = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) text += ',';
      AppendJsonString(text, v[i]);
    }
    text += ']';
    raw(key, text);
  }
  std::string finish() { return out_ + "}"; }

 private:
  std::string out_ = "{";
  bool first_ = true;
};

// Deepest nesting of arrays and objects, strings skipped; stops counting past kMaxDepth.
int nestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxDepth) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Reads the fields of one decoded object; the first failure sticks and later reads are skipped.
class objectReader {
 public:
  explicit objectReader(const json& j) : j_(j) {}

  void str(const char* key, std::string& dst) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return typeError(key, "a string");
    dst = v->get<std::string>();
  }
  void boolean(const char* key, bool& dst) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return typeError(key, "a boolean");
    dst = v->get<bool>();
  }
  void integer(const char* key, int64_t& dst, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return typeError(key, "an integer");
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return typeError(key, "an integer in range");
    }
    int64_t n = v->get<int64_t>();
    if (n < lo || n > hi) return typeError(key, "an integer in range");
    dst = n;
  }
  void integer(const char* key, int& dst) {
    int64_t n = dst;
    integer(key, n, INT_MIN, INT_MAX);
    dst = static_cast<int>(n);
  }
  void time(const char* key, Time& dst) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return typeError(key, "a time string");
    auto t = ParseRfc3339(v->get<std::string>());
    if (!t) return setError(t.error().Wrap("cannot read " + std::string(key)));
    dst = *t;
  }
  void list(const char* key, std::vector<std::string>& dst) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return typeError(key, "a list of strings");
    std::vector<std::string> out;
    for (const json& e : *v) {
      if (!e.is_string()) return typeError(key, "a list of strings");
      out.push_back(e.get<std::string>());
    }
    dst = std::move(out);
  }
  // Any JSON value, kept as compact text; null reads as empty.
  void raw(const char* key, std::string& dst) {
    const json* v = find(key);
    if (v == nullptr) return;
    try {
      dst = compactRaw(v->dump());
    } catch (const json::exception& e) {
      setError(Error(errc::kInvalidArgument, std::string("cannot read ") + key + ": " + e.what()));
    }
  }
  const json* object(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      typeError(key, "an object");
      return nullptr;
    }
    return v;
  }
  void setError(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  // The value at `key`, or nullptr when it is missing, null, or an earlier read failed.
  const json* find(const char* key) {
    if (error_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void typeError(const char* key, std::string_view want) {
    setError(Error(errc::kInvalidArgument,
                   std::string("cannot read ") + key + ": want " + std::string(want)));
  }

  const json& j_;
  std::optional<Error> error_;
};

Result<json> parseObject(std::string_view text) {
  if (nestingDepth(text) > kMaxDepth) return Fail(errc::kInvalidArgument, "nested too deeply");
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Fail(errc::kInvalidArgument, e.what());
  }
  if (!j.is_object()) return Fail(errc::kInvalidArgument, "not a JSON object");
  return j;
}

void readProgress(objectReader& r, RegisterProgress& p) {
  r.integer("step", p.Step);
  r.integer("total", p.Total);
  r.str("step_name", p.StepName);
  r.str("status", p.Status);
  r.str("detail", p.Detail);
}

// Decodes `text` into a fresh T with `read`, which fills it through an objectReader.
template <typename T, typename ReadFn>
Result<T> decode(std::string_view text, ReadFn read) {
  auto j = parseObject(text);
  if (!j) return Fail(j.error());
  T out;
  objectReader r(*j);
  read(r, out);
  if (r.error()) return Fail(*r.error());
  return out;
}

}  // namespace

std::string Encode(const Request& r) {
  objectWriter w;
  w.str("method", r.Method);
  w.rawOmitEmpty("params", r.Params);
  w.strOmitEmpty("admin_token", r.AdminToken);
  return w.finish();
}

std::string Encode(const Response& r) {
  objectWriter w;
  w.boolean("ok", r.OK);
  w.rawOmitEmpty("data", r.Data);
  w.strOmitEmpty("error", r.Error);
  if (r.Progress) w.raw("progress", Encode(*r.Progress));
  w.boolean("done", r.Done);
  return w.finish();
}

std::string Encode(const RegisterProgress& r) {
  objectWriter w;
  w.integer("step", r.Step);
  w.integer("total", r.Total);
  w.str("step_name", r.StepName);
  w.str("status", r.Status);
  w.strOmitEmpty("detail", r.Detail);
  return w.finish();
}

std::string Encode(const PauseRequest& r) {
  objectWriter w;
  w.boolean("paused", r.Paused);
  return w.finish();
}

std::string Encode(const RegisterRequest& r) {
  objectWriter w;
  w.str("org_id", r.OrgID);
  w.str("pin", r.PIN);
  return w.finish();
}

std::string Encode(const RegisterResult& r) {
  objectWriter w;
  w.str("org_id", r.OrgID);
  w.str("org_name", r.OrgName);
  w.str("device_id", r.DeviceID);
  return w.finish();
}

std::string Encode(const LegacyConfig& r) {
  objectWriter w;
  w.str("org_id", r.OrgID);
  w.str("org_name", r.OrgName);
  w.str("device_id", r.DeviceID);
  w.str("access_token", r.AccessToken);
  w.time("registered_at", r.RegisteredAt);
  return w.finish();
}

std::string Encode(const AboutResponse& r) {
  objectWriter w;
  w.str("org_id", r.OrgID);
  w.str("org_name", r.OrgName);
  w.str("device_id", r.DeviceID);
  w.str("device_name", r.DeviceName);
  w.str("version", r.Version);
  w.str("os", r.OS);
  w.str("platform", r.Platform);
  w.time("registered_at", r.RegisteredAt);
  return w.finish();
}

std::string Encode(const StatusResponse& r) {
  objectWriter w;
  w.boolean("registered", r.Registered);
  w.boolean("connected", r.Connected);
  w.boolean("paused", r.Paused);
  w.strOmitEmpty("org_id", r.OrgID);
  w.strOmitEmpty("org_name", r.OrgName);
  w.strOmitEmpty("device_id", r.DeviceID);
  w.strOmitEmpty("device_name", r.DeviceName);
  w.str("os", r.OS);
  w.str("platform", r.Platform);
  w.str("version", r.Version);
  w.list("collectors", r.Collectors);
  w.integer("events_today", r.EventsToday);
  w.time("last_sync", r.LastSync);
  w.time("registered_at", r.RegisteredAt);
  w.integer("spool_bytes", r.SpoolBytes);
  w.integer("dropped", r.Dropped);
  w.time("last_delivered", r.LastDelivered);
  w.strOmitEmpty("last_error", r.LastError);
  if (!r.Health.empty()) w.list("health", r.Health);
  return w.finish();
}

Result<Request> DecodeRequest(std::string_view text) {
  return decode<Request>(text, [](objectReader& r, Request& v) {
    r.str("method", v.Method);
    r.raw("params", v.Params);
    r.str("admin_token", v.AdminToken);
  });
}

Result<Response> DecodeResponse(std::string_view text) {
  return decode<Response>(text, [](objectReader& r, Response& v) {
    r.boolean("ok", v.OK);
    r.raw("data", v.Data);
    r.str("error", v.Error);
    if (const json* p = r.object("progress")) {
      objectReader pr(*p);
      RegisterProgress progress;
      readProgress(pr, progress);
      if (pr.error()) {
        r.setError(pr.error()->Wrap("cannot read progress"));
      } else {
        v.Progress = std::move(progress);
      }
    }
    r.boolean("done", v.Done);
  });
}

Result<RegisterProgress> DecodeRegisterProgress(std::string_view text) {
  return decode<RegisterProgress>(text, readProgress);
}

Result<PauseRequest> DecodePauseRequest(std::string_view text) {
  return decode<PauseRequest>(text,
                              [](objectReader& r, PauseRequest& v) { r.boolean("paused", v.Paused); });
}

Result<RegisterRequest> DecodeRegisterRequest(std::string_view text) {
  return decode<RegisterRequest>(text, [](objectReader& r, RegisterRequest& v) {
    r.str("org_id", v.OrgID);
    r.str("pin", v.PIN);
  });
}

Result<RegisterResult> DecodeRegisterResult(std::string_view text) {
  return decode<RegisterResult>(text, [](objectReader& r, RegisterResult& v) {
    r.str("org_id", v.OrgID);
    r.str("org_name", v.OrgName);
    r.str("device_id", v.DeviceID);
  });
}

Result<LegacyConfig> DecodeLegacyConfig(std::string_view text) {
  return decode<LegacyConfig>(text, [](objectReader& r, LegacyConfig& v) {
    r.str("org_id", v.OrgID);
    r.str("org_name", v.OrgName);
    r.str("device_id", v.DeviceID);
    r.str("access_token", v.AccessToken);
    r.time("registered_at", v.RegisteredAt);
  });
}

Result<AboutResponse> DecodeAboutResponse(std::string_view text) {
  return decode<AboutResponse>(text, [](objectReader& r, AboutResponse& v) {
    r.str("org_id", v.OrgID);
    r.str("org_name", v.OrgName);
    r.str("device_id", v.DeviceID);
    r.str("device_name", v.DeviceName);
    r.str("version", v.Version);
    r.str("os", v.OS);
    r.str("platform", v.Platform);
    r.time("registered_at", v.RegisteredAt);
  });
}

Result<StatusResponse> DecodeStatusResponse(std::string_view text) {
  return decode<StatusResponse>(text, [](objectReader& r, StatusResponse& v) {
    r.boolean("registered", v.Registered);
    r.boolean("connected", v.Connected);
    r.boolean("paused", v.Paused);
    r.str("org_id", v.OrgID);
    r.str("org_name", v.OrgName);
    r.str("device_id", v.DeviceID);
    r.str("device_name", v.DeviceName);
    r.str("os", v.OS);
    r.str("platform", v.Platform);
    r.str("version", v.Version);
    r.list("collectors", v.Collectors);
    r.integer("events_today", v.EventsToday);
    r.time("last_sync", v.LastSync);
    r.time("registered_at", v.RegisteredAt);
    r.integer("spool_bytes", v.SpoolBytes);
    r.integer("dropped", v.Dropped);
    r.time("last_delivered", v.LastDelivered);
    r.str("last_error", v.LastError);
    r.list("health", v.Health);
  });
}

}  // namespace tarn::ipc
