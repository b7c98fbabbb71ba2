// The persisted configuration record "config.json": registration, pause flag, legacy-metrics
// counters and the server the registration was made against. The file is replaced whole (a
// temporary file, flushed, renamed over it) and keeps its access list; it is written in field
// order, indented by two spaces, without a trailing newline; empty strings are omitted and times
// are always written. Not thread-safe: the agent serialises access under its lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "platform/platform.h"

namespace tarn::config {

// The agent version, sent in headers and documents and reported by status.
inline constexpr std::string_view Version = "2.6.1";

struct Config {
  bool Registered = false;
  std::string OrgID;
  std::string OrgName;
  std::string DeviceID;
  std::string DeviceName;
  std::string AccessToken;
  Time RegisteredAt;
  bool Paused = false;
  int64_t EventsToday = 0;
  Time LastSync;
  bool CollectorsRunning = false;
  std::string Server;

  // Writes the record to Path(): creates Dir() with mode 0700, then replaces the file through
  // Path() + ".tmp" (a new file gets mode 0600; an existing one keeps its access list).
  // Errors: "creating config dir: ...", "writing config: ...".
  Status Save(platform::Platform& os) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads Path(). A missing file gives a zero record and no error; other failures are
// "reading config: ..." and "parsing config: ..."; a parse error names the line and column or
// the key, never the file's content.
Result<Config> Load(platform::Platform& os);

// The file's exact text for `c`.
std::string Encode(const Config& c);
// Decodes file text; unknown keys are ignored, missing keys keep the zero value.
Result<Config> Decode(std::string_view text);

}  // namespace tarn::config
