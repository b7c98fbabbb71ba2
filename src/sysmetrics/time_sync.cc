/*
 * Reads the clock's synchronisation state and turns it into a telemetry document. On Windows the
 * tool's output is decoded to UTF-8 and searched with three patterns, and what they find fills a
 * TimeSync; on Linux one verdict is computed from the kernel's clock figures. Both paths end in
 * Doc, but a failed Windows reading still gives a document, while a failed Linux reading gives
 * none.
 */
#include "sysmetrics/time_sync.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/console_text.h"

namespace tarn::sysmetrics {

namespace {

// The three w32tm patterns, compiled once. `\s*` (not `$`) swallows the "\r" of CRLF lines.
struct W32tmPatterns {
  RE2 offset{R"(Phase Offset:\s*([+-]?[\d.]+)s)", RE2::Quiet};
  RE2 source{R"((?m)^Source:\s*(.+?)\s*$)", RE2::Quiet};
  // Captures the word in parentheses: "State Machine: 2 (Sync)" gives "Sync".
  RE2 state{R"(State Machine:\s*\d+\s*\((\w+)\))", RE2::Quiet};
};

const W32tmPatterns& patterns() {
  static const W32tmPatterns p;
  return p;
}

}  // namespace

double atof(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return 0;
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  std::string t(text.substr(b, e - b + 1));
  // strtod takes a leading "+" (from_chars does not) but also hex, "inf" and "nan": only plain
  // decimal numbers are numbers here.
  if (t.find_first_not_of("+-0123456789.eE") != std::string::npos) return 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Text that is only partly a number counts as none: "1.2.3" stops at "1.2" and gives 0, and
  // "1e999" overflows to infinity and gives 0.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return 0;
  return v;
}

TimeSync parseW32tm(std::string_view text) {
  const W32tmPatterns& p = patterns();
  TimeSync t;
  const re2::StringPiece in(text.data(), text.size());
  std::string g;
  if (RE2::PartialMatch(in, p.offset, &g)) t.OffsetSeconds = atof(g);
  if (RE2::PartialMatch(in, p.source, &g)) t.TimeSource = g;
  // A state other than "Sync" means false; only a missing label leaves the field unset.
  if (RE2::PartialMatch(in, p.state, &g)) t.Synced = g == "Sync";
  return t;
}

TimeSync ReadTimeSyncWindows(platform::Platform& os, const CancelToken& cancel) {
  platform::ToolRun run({"w32tm", "/query", "/status", "/verbose"});
  run.limit = kW32tmLimit;
  run.cancel = cancel;
  auto out = os.RunTool(run);
  if (!out || out->exit_code != 0) return {};
  return parseW32tm(platform::ConsoleTextToUtf8(out->out));
}

std::optional<bool> ClockSynced(int state, int64_t status, int64_t maxErrorUs) {
  if (state < 0) return std::nullopt;
  // The bound is strict: 15'999'999 microseconds passes, 16'000'000 does not.
  return (status & platform::kClockStatusUnsync) == 0 && maxErrorUs < 16'000'000;
}

telemetry::Doc Doc(const TimeSync& t, std::chrono::system_clock::time_point now) {
  telemetry::Doc d = telemetry::New("metric", "tarn.system.time", now);
  if (t.Synced) d.Set("tarn.time.synced", *t.Synced);
  // An offset of -0.25 is stored as -0.25 and as 0.25, so size can be compared whatever the
  // direction.
  if (t.OffsetSeconds) {
    d.Set("tarn.time.offset_seconds", *t.OffsetSeconds);
    d.Set("tarn.time.offset_abs_seconds", std::fabs(*t.OffsetSeconds));
  }
  d.Set("tarn.time.source", t.TimeSource);
  return d;
}

std::optional<telemetry::Doc> TimeSyncDoc(platform::Platform& os, platform::HostStats& host,
                                          std::chrono::system_clock::time_point now,
                                          const CancelToken& cancel) {
  if (os.Flavor() == platform::PathFlavor::kWindows)
    return Doc(ReadTimeSyncWindows(os, cancel), now);
  auto clock = host.ReadClockState();
  if (!clock) return std::nullopt;
  TimeSync t;
  t.Synced = ClockSynced(clock->state, clock->status, clock->maxErrorUs);
  if (!t.Synced) return std::nullopt;
  return Doc(t, now);
}

}  // namespace tarn::sysmetrics
