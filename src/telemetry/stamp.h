// Stamping: what the pipeline writes into every document before it is spooled (identity, ECS
// version, creation time, host fields and a stable event identifier), and the identifier itself.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/doc.h"

namespace tarn::telemetry {

// Host identity fields, names relative to "host." ("name", "os.version").
using HostFields = std::map<std::string, Value, std::less<>>;

struct Identity {
  std::string DeviceID;
  std::string OrgID;
  std::string OrgName;
  std::string AgentVersion;
  // Shared read-only: the owner publishes a new map instead of changing this one, so Stamp reads
  // it without a lock.
  std::shared_ptr<const HostFields> Host;
};

// Stamps `doc` in place and returns it. Identity strings replace the document's values unless
// they are empty; the document's own "event.created", host fields and "event.id" win.
Doc& Stamp(Doc& doc, std::chrono::system_clock::time_point now, const Identity& id);

// Stamps `doc` like Stamp and appends its canonical encoding (the spool line, without a line
// feed) to `out`, encoding the document once instead of twice: the identifier is computed over
// the encoding without "event.id" and then spliced into it. On an encoding failure `out` is left
// as it was and the error returned; the document is still stamped as far as Stamp gets.
Status StampAndEncode(Doc& doc, std::chrono::system_clock::time_point now, const Identity& id,
                      std::string& out);

// 40 lowercase hex digits: the first 20 bytes of SHA-256(a || 0 || b || 0 || c).
std::string EventID(std::string_view a, std::string_view b, std::string_view c);
// The same identifier as a string value, made without an allocation.
Value EventIDValue(std::string_view a, std::string_view b, std::string_view c);

}  // namespace tarn::telemetry
