// The file tailer: follows every file that matches one glob pattern and hands
// out their new complete lines. It keeps no file open and runs no thread: the
// caller pulls with a byte budget. How far each file was read lives in the
// shared checkpoint store (one compact JSON position per file under "tail:" +
// path), so a Tailer can be dropped and built again at any time without losing
// or repeating lines, and it recognises a file that was replaced, rotated to
// ".1", truncated or rewritten from its start. A file renamed to another name of
// the same pattern keeps its identity and its first bytes: the new name
// continues the old name's position and incarnation, so nothing is read twice.
// Not thread-safe: one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_status.h"
#include "platform/platform.h"
#include "tail/line.h"
#include "telemetry/checkpoints.h"

namespace tarn::platform {
class File;
}

namespace tarn::tail {

inline constexpr int64_t kHeadLen = 256;        // bytes fingerprinted at a file's start
inline constexpr size_t kMaxLineText = 262144;  // longer lines are cut, their rest skipped
inline constexpr size_t kReadBuffer = 65536;
inline constexpr int64_t kRecentNs = 3600LL * 1000000000;  // a new file modified this recently...
inline constexpr int64_t kRecentMaxSize = 16777216;   // ...and this small is read from its start
inline constexpr int64_t kCollectorBudget = 8388608;  // the collector's budget per Read

// What the tailer asks besides reading files: their status and the clock. Tests
// script it to drive the identity and time rules; NativeFiles answers from the
// OS and the platform's clock.
class Files {
 public:
  virtual ~Files() = default;
  // As platform::StatFile: kNotFound only when the path does not exist.
  virtual Result<platform::FileStatus> Status(const std::string& path) = 0;
  // Nanoseconds since 1970-01-01 UTC.
  virtual int64_t NowNs() = 0;
};

class NativeFiles final : public Files {
 public:
  explicit NativeFiles(platform::Platform& os) : os_(os) {}
  Result<platform::FileStatus> Status(const std::string& path) override;
  int64_t NowNs() override;

 private:
  platform::Platform& os_;
};

// The persisted state of one file (see the position format in tailer.cc).
struct Position {
  std::string id;      // identity of the file when this incarnation began
  int64_t offset = 0;  // first byte not yet consumed
  int64_t first = 0;   // when this incarnation was first seen, ns since 1970
  std::string head;    // fingerprint of the first head_len bytes at the last read
  int64_t head_len = 0;
  int64_t mtime = 0;  // modification time when offset reached the size at the
                      // last read, else 0

  // "id" "@" "first": the FileID of this incarnation's lines.
  std::string Incarnation() const { return id + "@" + std::to_string(first); }
};

// Compact JSON with the keys in the order id, offset, first, head, head_len,
// mtime; empty and zero optional members left out.
std::string EncodePosition(const Position& p);
// nullopt when `text` is not a position or its "id" is empty (the file then
// counts as new).
std::optional<Position> DecodePosition(std::string_view text);
// First 8 bytes of the SHA-256 of `bytes`, as 16 lower-case hex digits.
std::string Fingerprint(std::string_view bytes);

class Tailer {
 public:
  Tailer(std::string glob, telemetry::Checkpoints& store, std::shared_ptr<Files> files);
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  const std::string& Glob() const { return glob_; }
  // Whether the pattern was read before. Its first Read only places each file's position at its
  // end (FromStart aside): it returns no lines.
  bool Initialized() const { return initialized(); }

  // When true, a file seen for the first time is read from its first byte.
  bool FromStart = false;
  // When set and true for a path, that path is not read (its position stays).
  std::function<bool(std::string_view path)> Skip;

  // The new complete lines of every matching file, file by file in ascending
  // path order, up to `budget` bytes (the last line may cross it). Their
  // positions are stored (one SetMany) before this returns. The lines' views
  // stay valid until the next Read. Never fails: a file that cannot be read
  // contributes nothing. At most `maxLines` lines are read; the rest waits.
  std::vector<Line> Read(int64_t budget, size_t maxLines = SIZE_MAX);
  // The bytes the last Read consumed (terminators, carriage returns and empty lines included).
  int64_t Consumed() const { return consumed_; }

 private:
  struct pending {
    size_t text;  // start in text_
    uint32_t len;
    uint32_t name;  // index into names_ of the path; the FileID follows it
    int64_t offset;
  };

  // Hands the positions of files that left their path (gone, or now another file) to the paths
  // of `paths` where those files are now: same identity, the same first bytes, and at least as
  // large. `stats` holds the status of each path to read (nullopt: skipped or unreadable).
  void adoptRenamed(const std::vector<std::string>& paths,
                    const std::vector<std::optional<platform::FileStatus>>& stats);
  int64_t readFile(const std::string& path, const platform::FileStatus& st, int64_t budget);
  // Reads complete lines of `f` from `start` while fewer than `budget` bytes
  // were consumed. `final`: the file is no longer written, so an unterminated
  // last line counts too. Returns the bytes consumed; the lines are appended to
  // pend_ (their names set by the caller).
  int64_t readLines(const platform::File& f, int64_t start, int64_t budget, bool final);
  std::string key(std::string_view path) const { return "tail:" + std::string(path); }
  std::string globKey() const { return "tailglob:" + glob_; }
  bool initialized() const { return !store_.Get(globKey()).empty(); }
  void nameLines(size_t from, const std::string& path, const std::string& fileID);

  const std::string glob_;
  telemetry::Checkpoints& store_;
  std::shared_ptr<Files> files_;
  bool initialized_ = false;
  int64_t consumed_ = 0;
  size_t maxLines_ = SIZE_MAX;  // of the Read in progress
  telemetry::Checkpoints::Updates updates_;
  // Of the current Read: positions continued under a new name (new path -> encoded position),
  // and the paths those positions left.
  std::map<std::string, std::string, std::less<>> adopted_;
  std::set<std::string, std::less<>> moved_;

  // Storage of the lines of the current Read.
  std::string text_;
  std::deque<std::string> names_;  // stable addresses: path, FileID, path, FileID, ...
  std::vector<pending> pend_;
  std::vector<char> buf_;
};

// A Tailer of `glob` over `store`, FromStart false, no Skip.
std::unique_ptr<Tailer> New(std::string glob, telemetry::Checkpoints& store,
                            std::shared_ptr<Files> files);

}  // namespace tarn::tail
