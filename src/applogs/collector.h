// The application-log collector: discovers the database and web servers' log files (built-in
// modules and custom sources), keeps one Tailer per pattern, hands each new line to its pattern's
// parser and streams the documents out tailer by tailer, right after each tailer stored its
// positions. Once a minute it adds watch documents saying whether the servers whose logs were
// found are running; Health returns configuration advice, access-log format problems, reading
// backlog and custom-file errors. Poll, Health and FlushPending hold one lock for their run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "applogs/custom_sources.h"
#include "applogs/discovery.h"
#include "base/cancel.h"
#include "health/check.h"
#include "platform/platform.h"
#include "tail/tailer.h"
#include "telemetry/checkpoints.h"
#include "telemetry/doc.h"

namespace tarn::applogs {

// Receives one chunk (at most kChunk documents) whose read positions are already stored. Its
// error is the caller's to report; the collector goes on. The sink may take the documents or leave
// them; the collector clears the vector afterwards and keeps its capacity for the next chunk.
using DocSink = std::function<Status(std::vector<telemetry::Doc>&&)>;

// Small enough that a chunk stays in the processor's cache from parse to drop (the sink stages
// chunks and writes the spool per thousand documents).
inline constexpr size_t kChunk = 100;
inline constexpr int64_t kLaggingBytes = 7549747;  // 90 % of the per-tailer budget
inline constexpr auto kDiscoverEvery = std::chrono::seconds(300);
inline constexpr auto kWatchEvery = std::chrono::seconds(60);
// Spooled bytes per byte of log line, taken high (a short line's document is many times its size):
// with `room` set, a read takes at most room / kSpoolBytesPerLogByte bytes of lines.
inline constexpr int64_t kSpoolBytesPerLogByte = 16;
// Spooled bytes per log line, taken high: a short line's document is mostly its fixed fields (the
// stamp's included), about 1 KB. With `room` set, a read takes at most room / kSpoolBytesPerLine
// lines as well.
inline constexpr int64_t kSpoolBytesPerLine = 1536;
// Smaller reads wait for more room.
inline constexpr int64_t kMinRead = 65536;
// After a poll found no room, the room is asked again only this much later (asking lists the
// spool's folder; a busy poller would otherwise spend its time there).
inline constexpr auto kRoomRetry = std::chrono::milliseconds(100);
// A tailer's budget per poll is read in steps of this size, so only one step's lines are held.
inline constexpr int64_t kReadStep = 1048576;

// Image name (lower case, no ".exe") to count. On Windows from "tasklist /fo csv /nh" (30 s
// limit, `cancel` ends it; a non-zero exit or a ragged record is an error); elsewhere from
// /proc/<pid>/comm.
Result<std::map<std::string, int64_t>> ProcessNames(platform::Platform& os,
                                                    const CancelToken& cancel);
// Comma-separated records with standard quoting; every record must have as many fields as the
// first (kInvalidArgument otherwise).
Result<std::vector<std::vector<std::string>>> ParseCSV(std::string_view text);

class Collector {
 public:
  // `files` answers file status and the clock for the tailers (NativeFiles over `os` when null).
  Collector(telemetry::Checkpoints& store, std::function<std::string()> deviceID,
            const std::string& configDir, platform::Platform& os, Parsers parsers,
            std::shared_ptr<tail::Files> files = nullptr);

  // Reads what is new and hands it to `sink`: per tailer in order (chunks of at most kChunk,
  // each after the tailer's positions were stored), then records flushed by the parsers, then
  // the watch documents. Returns early between tailers when `cancel` fires.
  void Poll(const CancelToken& cancel, const DocSink& sink);
  std::vector<health::Check> Health(const CancelToken& cancel);
  // At a clean stop: every record the parsers still hold whose lines were committed.
  void FlushPending(const DocSink& sink);
  void Close() {}

  // Locations; DefaultEnv at creation, replaced by tests.
  Env env;
  // The bytes the spool can still take (unlimited when empty), asked once per poll. Reading takes
  // only what fits: a file read less waits where it is, its position unchanged, and the rest is
  // read once delivery has made room, so a spool that fills up drops nothing read here.
  std::function<int64_t()> room;

  // For tests: the current patterns in tailer order.
  std::vector<std::string> Patterns();

 private:
  struct tailed {
    std::unique_ptr<tail::Tailer> t;
    std::shared_ptr<Parser> parser;
    const Module* mod;
  };

  void discoverLocked();
  std::vector<telemetry::Doc> watchDocsLocked(std::chrono::system_clock::time_point now,
                                              const CancelToken& cancel);
  std::vector<telemetry::Doc> watchDocsFromLocked(const std::map<std::string, int64_t>& procs,
                                                  std::chrono::system_clock::time_point now);
  bool isActiveCustomLocked(const Module* m) const;

  telemetry::Checkpoints& store_;
  std::function<std::string()> deviceID_;
  std::string customPath_;
  platform::Platform& os_;
  Parsers parsers_;
  std::shared_ptr<tail::Files> files_;
  std::vector<Module> builtin_;

  std::mutex mu_;
  std::vector<tailed> tailers_;
  std::chrono::system_clock::time_point lastDiscover_{};
  std::chrono::system_clock::time_point lastWatch_{};
  std::set<const Module*> logged_;
  std::set<std::string> lagging_;
  std::chrono::steady_clock::time_point noRoomUntil_{};
  std::map<std::string, std::unique_ptr<Module>> custom_;  // by identity; never removed
  std::optional<Error> customErr_;
  size_t customCount_ = 0;

  friend class CollectorPeer;
};

}  // namespace tarn::applogs
