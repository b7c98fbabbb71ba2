/*
 * Converts the configuration record to and from JSON text and moves it between memory and disk.
 * Encode builds the text by hand through the field helpers, which share the output string and a
 * flag that places the commas. Decode parses with the JSON library, then checks each known key's
 * type before storing it. Load and Save wrap these two with file access and add a prefix to errors
 * that says which stage failed. Both ask for the path at each call, so the file used follows the
 * process's elevation at that moment.
 */
#include "config/config.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "config/paths.h"
#include "platform/files.h"

namespace tarn::config {
namespace {

// One "key": value line of the indented object, without the separator.
void field(std::string& out, bool& first, std::string_view key, std::string_view raw) {
  // `raw` goes in as it is and must already be valid JSON. The comma is written ahead of every
  // field but the first, so a skipped field can't leave a stray one behind.
  out += first ? "\n  " : ",\n  ";
  first = false;
  AppendJsonString(out, key);
  out += ": ";
  out += raw;
}

void stringField(std::string& out, bool& first, std::string_view key, const std::string& v) {
  // Leaving the key out loses nothing, because Decode keeps an empty string for a missing key.
  // `first` stays untouched, so the next field still gets the right separator.
  if (v.empty()) return;
  std::string text;
  AppendJsonString(text, v);
  field(out, first, key, text);
}

void timeField(std::string& out, bool& first, std::string_view key, const Time& t) {
  std::string text;
  AppendJsonString(text, FormatRfc3339(t));
  field(out, first, key, text);
}

// "line L, column C" (both from 1, columns in bytes) of the 1-based byte position `byte`.
std::string position(std::string_view text, size_t byte) {
  const size_t at = std::min(byte > 0 ? byte - 1 : 0, text.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1);
}

}  // namespace

// The order of these calls is the order of keys in the file. Flags, counters and times are written
// even at their zero values.
std::string Encode(const Config& c) {
  std::string out = "{";
  bool first = true;
  field(out, first, "registered", c.Registered ? "true" : "false");
  stringField(out, first, "org_id", c.OrgID);
  stringField(out, first, "org_name", c.OrgName);
  stringField(out, first, "device_id", c.DeviceID);
  stringField(out, first, "device_name", c.DeviceName);
  stringField(out, first, "access_token", c.AccessToken);
  timeField(out, first, "registered_at", c.RegisteredAt);
  field(out, first, "paused", c.Paused ? "true" : "false");
  field(out, first, "events_today", std::to_string(c.EventsToday));
  timeField(out, first, "last_sync", c.LastSync);
  field(out, first, "collectors_running", c.CollectorsRunning ? "true" : "false");
  stringField(out, first, "server", c.Server);
  out += "\n}";
  return out;
}

Result<Config> Decode(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes the text around the error, which may be the access token:
    // only the position is reported.
    return Fail(errc::kInvalidArgument, "syntax error at " + position(text, e.byte));
  } catch (const nlohmann::json::exception&) {
    return Fail(errc::kInvalidArgument, "syntax error");
  }
  // Valid JSON of another kind, such as "[]" or "null", stops here, before the key lookups that
  // need an object.
  if (!j.is_object()) return Fail(errc::kInvalidArgument, "config is not a JSON object");
  Config c;
  // Reports the key and the wanted type but not the value found, which could be a credential
  // placed under the wrong key.
  auto typeError = [](std::string_view key, std::string_view want) {
    return Fail(errc::kInvalidArgument,
                "cannot read " + std::string(key) + ": want " + std::string(want));
  };
  // null leaves the zero value, as a missing key does.
  auto boolean = [&](const char* key, bool& dst) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return typeError(key, "a boolean");
    dst = it->get<bool>();
    return Ok();
  };
  auto string = [&](const char* key, std::string& dst) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return typeError(key, "a string");
    dst = it->get<std::string>();
    return Ok();
  };
  auto time = [&](const char* key, Time& dst) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return typeError(key, "a time string");
    auto t = ParseRfc3339(it->get<std::string>());
    // The error names the key only: the text is not repeated.
    if (!t) return Fail(t.error().Wrap("cannot read " + std::string(key)));
    dst = *t;
    return Ok();
  };
  auto integer = [&](const char* key, int64_t& dst) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    // The library stores 5.0, and integers too large for 64 bits, as floating point, so both are
    // refused here.
    if (!it->is_number_integer()) return typeError(key, "an integer");
    // Non-negative integers are parsed as unsigned. Without this check 9223372036854775808 would
    // turn into a negative count in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX) {
      return typeError(key, "a 64-bit integer");
    }
    dst = it->get<int64_t>();
    return Ok();
  };
  // All the readers run, left to right, while the list is built, and the loop then returns the
  // first failure in that order. A partly filled `c` is dropped with it, so callers get a complete
  // record or an error.
  for (Status st : {boolean("registered", c.Registered), string("org_id", c.OrgID),
                    string("org_name", c.OrgName), string("device_id", c.DeviceID),
                    string("device_name", c.DeviceName), string("access_token", c.AccessToken),
                    time("registered_at", c.RegisteredAt), boolean("paused", c.Paused),
                    integer("events_today", c.EventsToday), time("last_sync", c.LastSync),
                    boolean("collectors_running", c.CollectorsRunning),
                    string("server", c.Server)}) {
    if (!st) return Fail(st.error());
  }
  return c;
}

Result<Config> Load(platform::Platform& os) {
  auto text = platform::ReadFile(Path(os));
  if (!text) {
    // Only a missing file means "not configured yet". An unreadable one must stay an error, or a
    // registered machine would appear unregistered and a later Save could overwrite its record.
    if (text.error().Is(errc::kNotFound)) return Config{};
    return Fail(text.error().Wrap("reading config"));
  }
  auto c = Decode(*text);
  if (!c) return Fail(c.error().Wrap("parsing config"));
  return c;
}

Status Config::Save(platform::Platform& os) const {
  // The directory comes first because both the temporary file and the final one are created inside
  // it.
  if (auto st = platform::MakeDirs(Dir(os), 0700); !st) {
    return Fail(st.error().Wrap("creating config dir"));
  }
  // Through a temporary file and a rename, so a crash never leaves a torn file that would keep
  // the agent from starting; the file keeps the access list a registration gave it.
  if (auto st = platform::WriteFileAtomicKeepingAccess(Path(os), Encode(*this), 0600); !st) {
    return Fail(st.error().Wrap("writing config"));
  }
  return Ok();
}

}  // namespace tarn::config
