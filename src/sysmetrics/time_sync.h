// The time-synchronisation probe: on Windows the text of `w32tm /query /status /verbose`, on
// Linux the kernel clock state. The Linux state says only whether the clock is synchronised: the
// real offset and source live in each time daemon's own interface, which is not queried.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "platform/host_stats.h"
#include "platform/platform.h"
#include "telemetry/doc.h"

namespace tarn::sysmetrics {

struct TimeSync {
  std::optional<bool> Synced;
  std::optional<double> OffsetSeconds;  // signed
  std::string TimeSource;               // "" when not reported
};

inline constexpr std::chrono::seconds kW32tmLimit{15};

// The text trimmed of white space, as a decimal number (a leading "+" allowed); 0 when it does
// not parse.
double atof(std::string_view text);

// Three independent searches of w32tm's text; a label that is missing or translated leaves its
// field unknown.
TimeSync parseW32tm(std::string_view text);

// w32tm (15 s limit, `cancel`), its console text decoded; the empty TimeSync when it cannot
// run, times out or exits non-zero.
TimeSync ReadTimeSyncWindows(platform::Platform& os, const CancelToken& cancel);

// Synced from a read-only adjtimex: the unsynchronised flag clear and the maximum error below
// 16 s (what timedatectl calls "System clock synchronized"). A negative `state` (the call
// failed) gives none.
std::optional<bool> ClockSynced(int state, int64_t status, int64_t maxErrorUs);

// The document ("tarn.system.time") with the fields that are known.
telemetry::Doc Doc(const TimeSync& t, std::chrono::system_clock::time_point now);

// The time document of this machine, or none where the clock state cannot be read (a Linux
// sandbox refusing adjtimex).
std::optional<telemetry::Doc> TimeSyncDoc(platform::Platform& os, platform::HostStats& host,
                                          std::chrono::system_clock::time_point now,
                                          const CancelToken& cancel);

}  // namespace tarn::sysmetrics
