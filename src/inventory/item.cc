/*
 * Converts items between their field map, a short fingerprint, stored JSON and document values.
 * The map's sorted names give the fingerprint and the JSON a fixed order, so equal fields produce
 * equal text however they were inserted. One helper writes integers and booleans for both forms.
 */
#include "inventory/item.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "platform/crypto.h"

namespace tarn::inventory {
namespace {

void appendValue(std::string& out, const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out += *s;
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else {
    out += std::get<bool>(v) ? "true" : "false";
  }
}

}  // namespace

// A single field "user.id" with value 0 is hashed as "user.id=0;". The value's type does not enter
// the text, so the string "0" and the integer 0 give the same fingerprint.
std::string fingerprint(const Item& item) {
  std::string text;
  for (const auto& [name, value] : item.fields) {
    text += name;
    text += '=';
    appendValue(text, value);
    text += ';';
  }
  platform::Sha256Digest d = platform::Sha256(text);
  static const char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Eight digest bytes make the sixteen digits, high half of each byte first.
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return out;
}

Item portItem(std::string_view protocol, std::string_view address, int64_t port,
              std::string_view processName, int64_t pid) {
  Item it;
  it.Kind = "port";
  // The process name is part of the key but the PID is not, so a restarted process keeps its key
  // while "process.pid" changes. With no known name the key ends in "/".
  it.Key = std::string(protocol) + "/" + std::string(address) + ":" + std::to_string(port) + "/" +
           std::string(processName);
  it.fields.emplace("network.transport", std::string(protocol));
  it.fields.emplace("server.ip", std::string(address));
  it.fields.emplace("server.port", port);
  if (!processName.empty()) it.fields.emplace("process.name", std::string(processName));
  if (pid > 0) it.fields.emplace("process.pid", pid);
  return it;
}

std::string encodeFields(const Fields& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, name);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&value)) {
      AppendJsonString(out, *s);
    } else {
      // Decimal integers and true or false are already valid JSON, so only strings need quoting.
      appendValue(out, value);
    }
  }
  out += '}';
  return out;
}

Result<Fields> decodeFields(std::string_view text) {
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // check turns into an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(errc::kInvalidArgument, "stored fields are not a json object");
  }
  Fields out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (v.is_string()) {
      out.emplace(it.key(), v.get<std::string>());
    } else if (v.is_boolean()) {
      out.emplace(it.key(), v.get<bool>());
    } else if (v.is_number_integer()) {
      out.emplace(it.key(), v.get<int64_t>());
    } else {
      // Fractions, nulls, arrays and nested objects end here, and the whole decode fails rather
      // than dropping one field.
      return Fail(errc::kInvalidArgument, "stored field " + it.key() + " has an unexpected type");
    }
  }
  return out;
}

telemetry::Value toValue(const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return telemetry::Value(*s);
  if (const auto* i = std::get_if<int64_t>(&v)) return telemetry::Value(*i);
  return telemetry::Value(std::get<bool>(v));
}

}  // namespace tarn::inventory
