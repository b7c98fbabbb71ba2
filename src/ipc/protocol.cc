/*
 * Turns the control channel's records into compact JSON text and back. Plain records are described
 * by tables pairing a JSON key with a struct member, and one table drives both writing and
 * reading, so the two directions stay in step. Request and Response are handled key by key because
 * they carry raw JSON, and Response also a nested record. Decoding goes in stages: depth check,
 * parse, object check, then the field reads, whose error is looked at once at the end. No state is
 * kept between calls.
 */
#include "ipc/protocol.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace tarn::ipc {
namespace {

// ordered_json keeps the key order of raw values ("params", "data") as the peer wrote it.
using json = jsonrec::Json;

// Deeper nesting than any record has is refused before parsing: printing or destroying a deeply
// nested value recurses, and a 1 MiB line of "[" would exhaust the stack.
constexpr int kMaxDepth = 64;

// Compact form of the JSON text `raw` with "<", ">", "&", U+2028 and U+2029 escaped inside
// strings; "" when `raw` is empty or not valid JSON.
std::string compactRaw(std::string_view raw) {
  // The loop below tracks only strings and escapes and would copy malformed text through, so
  // validity has to be settled here first. accept() reports it without throwing.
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
    // The character after a backslash is copied unexamined. In a\"b the quote therefore does not
    // end the string, while in "a\\" the second backslash clears the flag and the last quote does
    // end it.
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
      // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Three input bytes become one escape:
      // i += 2 and the loop's own ++i step past them.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Deepest nesting of arrays and objects, strings skipped; stops counting past kMaxDepth.
int nestingDepth(std::string_view text) {
  // Runs on unparsed text. [{"a":[]}] gives 3 and {"a":"[["} gives 1. Stray closing brackets may
  // take depth below zero, but the parser rejects such text afterwards.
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
      // Stopping at 65 is enough, since the caller only asks whether the result exceeds 64.
      if (deepest > kMaxDepth) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Used by readRaw and handed to kDialect, so both start from the same wording.
std::string cannotRead(std::string_view key) { return "cannot read " + std::string(key); }

constexpr jsonrec::Dialect kDialect{cannotRead, "want"};

using jsonrec::Field;
using jsonrec::ObjectReader;
using jsonrec::ObjectWriter;
using jsonrec::Omit;

// Any JSON value at `key`, kept as compact text; null reads as empty.
void readRaw(ObjectReader& r, std::string_view key, std::string& dst) {
  const json* v = r.Find(key);
  if (v == nullptr) return;
  try {
    dst = compactRaw(v->dump());
  } catch (const json::exception& e) {
    r.SetError(Error(errc::kInvalidArgument, cannotRead(key) + ": " + e.what()));
  }
}

// Valid JSON text is never empty, so the test below drops only absent or invalid values; null and
// "" (two quote characters) are still written.
void writeRawOmitEmpty(ObjectWriter& w, std::string_view key, std::string_view value) {
  std::string compact = compactRaw(value);
  if (!compact.empty()) w.Raw(key, compact);
}

// The members of each record, in the order they are written.
constexpr Field<RegisterProgress> kProgressFields[] = {
    {"step", &RegisterProgress::Step},
    {"total", &RegisterProgress::Total},
    {"step_name", &RegisterProgress::StepName},
    {"status", &RegisterProgress::Status},
    {"detail", &RegisterProgress::Detail, Omit::kWhenEmpty},
};
constexpr Field<PauseRequest> kPauseFields[] = {{"paused", &PauseRequest::Paused}};
constexpr Field<RegisterRequest> kRegisterRequestFields[] = {
    {"org_id", &RegisterRequest::OrgID},
    {"pin", &RegisterRequest::PIN},
};
// No key is marked kWhenEmpty, so an empty org_name is still written.
constexpr Field<RegisterResult> kRegisterResultFields[] = {
    {"org_id", &RegisterResult::OrgID},
    {"org_name", &RegisterResult::OrgName},
    {"device_id", &RegisterResult::DeviceID},
};
constexpr Field<LegacyConfig> kLegacyFields[] = {
    {"org_id", &LegacyConfig::OrgID},
    {"org_name", &LegacyConfig::OrgName},
    {"device_id", &LegacyConfig::DeviceID},
    {"access_token", &LegacyConfig::AccessToken},
    {"registered_at", &LegacyConfig::RegisteredAt},
};
constexpr Field<AboutResponse> kAboutFields[] = {
    {"org_id", &AboutResponse::OrgID},       {"org_name", &AboutResponse::OrgName},
    {"device_id", &AboutResponse::DeviceID}, {"device_name", &AboutResponse::DeviceName},
    {"version", &AboutResponse::Version},    {"os", &AboutResponse::OS},
    {"platform", &AboutResponse::Platform},  {"registered_at", &AboutResponse::RegisteredAt},
};
// Omission is chosen per key: an empty device_name disappears, while an empty os, version or
// collectors list stays in the output.
constexpr Field<StatusResponse> kStatusFields[] = {
    {"registered", &StatusResponse::Registered},
    {"connected", &StatusResponse::Connected},
    {"paused", &StatusResponse::Paused},
    {"org_id", &StatusResponse::OrgID, Omit::kWhenEmpty},
    {"org_name", &StatusResponse::OrgName, Omit::kWhenEmpty},
    {"device_id", &StatusResponse::DeviceID, Omit::kWhenEmpty},
    {"device_name", &StatusResponse::DeviceName, Omit::kWhenEmpty},
    {"os", &StatusResponse::OS},
    {"platform", &StatusResponse::Platform},
    {"version", &StatusResponse::Version},
    {"collectors", &StatusResponse::Collectors},
    {"events_today", &StatusResponse::EventsToday},
    {"last_sync", &StatusResponse::LastSync},
    {"registered_at", &StatusResponse::RegisteredAt},
    {"spool_bytes", &StatusResponse::SpoolBytes},
    {"dropped", &StatusResponse::Dropped},
    {"last_delivered", &StatusResponse::LastDelivered},
    {"last_error", &StatusResponse::LastError, Omit::kWhenEmpty},
    {"health", &StatusResponse::Health, Omit::kWhenEmpty},
};

Result<json> parseObject(std::string_view text) {
  // Must precede the parse, because the parsed value is what recurses when destroyed. Depth 64
  // passes and 65 fails.
  if (nestingDepth(text) > kMaxDepth) return Fail(errc::kInvalidArgument, "nested too deeply");
  json j;
  try {
    // Empty text fails here too, so absent params give an error and not a zero record. The
    // server's "pause" branch then keeps its default PauseRequest.
    j = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Fail(errc::kInvalidArgument, e.what());
  }
  if (!j.is_object()) return Fail(errc::kInvalidArgument, "not a JSON object");
  return j;
}

// Decodes `text` into a fresh T with `read`, which fills it through an ObjectReader.
template <typename T, typename ReadFn>
Result<T> decode(std::string_view text, ReadFn read) {
  auto j = parseObject(text);
  if (!j) return Fail(j.error());
  // Keys missing from the text keep the member initialisers of T.
  T out;
  ObjectReader r(*j, kDialect);
  read(r, out);
  // The reads report through r, so this check is what keeps a half-filled record from being
  // returned as a success.
  if (r.error()) return Fail(*r.error());
  return out;
}

// Decodes `text` as the record of `fields`.
template <typename T, size_t N>
Result<T> decode(std::string_view text, const Field<T> (&fields)[N]) {
  // Adapts a table to the overload above. N is deduced from the array, so a table cannot be passed
  // with the wrong length.
  return decode<T>(text, [&](ObjectReader& r, T& v) { jsonrec::ReadFields<T>(r, v, fields); });
}

}  // namespace

std::string Encode(const Request& r) {
  ObjectWriter w;
  w.Str("method", r.Method);
  // Params goes in as a JSON value, not as a quoted string: {"paused":true} yields
  // "params":{"paused":true}.
  writeRawOmitEmpty(w, "params", r.Params);
  if (!r.AdminToken.empty()) w.Str("admin_token", r.AdminToken);
  return w.Finish();
}

std::string Encode(const Response& r) {
  ObjectWriter w;
  // "ok" and "done" are written even when false. The server's progress lines leave both false, so
  // "done", not "ok", tells a peer whether more lines follow.
  w.Boolean("ok", r.OK);
  writeRawOmitEmpty(w, "data", r.Data);
  if (!r.Error.empty()) w.Str("error", r.Error);
  // The nested record is already encoded, so it is inserted raw; Str would turn it into a string.
  if (r.Progress) w.Raw("progress", Encode(*r.Progress));
  w.Boolean("done", r.Done);
  return w.Finish();
}

std::string Encode(const RegisterProgress& r) {
  return jsonrec::EncodeFields<RegisterProgress>(r, kProgressFields);
}
std::string Encode(const PauseRequest& r) {
  return jsonrec::EncodeFields<PauseRequest>(r, kPauseFields);
}
std::string Encode(const RegisterRequest& r) {
  return jsonrec::EncodeFields<RegisterRequest>(r, kRegisterRequestFields);
}
std::string Encode(const RegisterResult& r) {
  return jsonrec::EncodeFields<RegisterResult>(r, kRegisterResultFields);
}
std::string Encode(const LegacyConfig& r) {
  return jsonrec::EncodeFields<LegacyConfig>(r, kLegacyFields);
}
std::string Encode(const AboutResponse& r) {
  return jsonrec::EncodeFields<AboutResponse>(r, kAboutFields);
}
std::string Encode(const StatusResponse& r) {
  return jsonrec::EncodeFields<StatusResponse>(r, kStatusFields);
}

Result<Request> DecodeRequest(std::string_view text) {
  return decode<Request>(text, [](ObjectReader& r, Request& v) {
    // A request without a method decodes with an empty one, which the server answers as an unknown
    // method.
    r.Str("method", v.Method);
    readRaw(r, "params", v.Params);
    r.Str("admin_token", v.AdminToken);
  });
}

Result<Response> DecodeResponse(std::string_view text) {
  return decode<Response>(text, [](ObjectReader& r, Response& v) {
    r.Boolean("ok", v.OK);
    readRaw(r, "data", v.Data);
    r.Str("error", v.Error);
    if (const json* p = r.Object("progress")) {
      // The nested reader collects its own error. It has to be copied to r, the only reader decode
      // checks, or a bad progress record would pass as success with Progress unset.
      ObjectReader pr(*p, kDialect);
      RegisterProgress progress;
      jsonrec::ReadFields<RegisterProgress>(pr, progress, kProgressFields);
      if (pr.error()) {
        r.SetError(pr.error()->Wrap("cannot read progress"));
      } else {
        v.Progress = std::move(progress);
      }
    }
    r.Boolean("done", v.Done);
  });
}

Result<RegisterProgress> DecodeRegisterProgress(std::string_view text) {
  // The record type is deduced from the table's element type.
  return decode(text, kProgressFields);
}
Result<PauseRequest> DecodePauseRequest(std::string_view text) {
  return decode(text, kPauseFields);
}
// Empty values are not refused here; the server's "register" branch checks org_id and pin itself.
Result<RegisterRequest> DecodeRegisterRequest(std::string_view text) {
  return decode(text, kRegisterRequestFields);
}
Result<RegisterResult> DecodeRegisterResult(std::string_view text) {
  return decode(text, kRegisterResultFields);
}
Result<LegacyConfig> DecodeLegacyConfig(std::string_view text) {
  return decode(text, kLegacyFields);
}
Result<AboutResponse> DecodeAboutResponse(std::string_view text) {
  return decode(text, kAboutFields);
}
Result<StatusResponse> DecodeStatusResponse(std::string_view text) {
  return decode(text, kStatusFields);
}

}  // namespace tarn::ipc
