// The checkpoint store: the one small persistent string-to-string map in which the incremental
// collectors (event channels, tailed files) keep how far they have read. Each user owns a key
// prefix and its own value format; values are opaque here, and a key is present only with a
// non-empty value. The file, "checkpoints.json" in the given directory, is one JSON object with
// its members sorted by key in byte order, two-space indentation and no trailing newline:
//
//   {
//     "tail:C:\\logs\\a.log": "{\"offset\":1234}",
//     "winlog:System": "5678"
//   }
//
// Every SetMany rewrites the whole file through "checkpoints.json.tmp" and a rename, flushed to
// disk first, so a reader (or the next start after a crash) sees the old or the new map, never a
// torn file. Thread-safe: one lock guards the map and the file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::telemetry {

inline constexpr std::string_view kCheckpointsFile = "checkpoints.json";

class Checkpoints {
 public:
  // Key to new value; an empty value deletes the key.
  using Updates = std::map<std::string, std::string, std::less<>>;

  // Use LoadCheckpoints.
  explicit Checkpoints(std::string path);
  Checkpoints(const Checkpoints&) = delete;  // owns the lock that orders the file's writes
  Checkpoints& operator=(const Checkpoints&) = delete;

  // The value under `key`, or "" when it is absent.
  std::string Get(std::string_view key) const;

  // Applies every update (a non-empty value is stored, an empty one removes the key) and rewrites
  // the file, even when nothing changed. On a failed save ("writing checkpoints: …" or the
  // rename's error) the changes stay in memory and reach the file with the next successful save.
  // Callers batch: one call per poll, not one per line.
  Status SetMany(const Updates& updates);

  // Every key that begins with `prefix` (all keys for ""), in no particular order.
  std::vector<std::string> Keys(std::string_view prefix) const;

  // The full path of the file.
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Checkpoints>> LoadCheckpoints(const std::string& dir);

  Status saveLocked();

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> m_;
};

// Opens the store in `dir`, creating the directory and missing parents with mode 0700 ("creating
// checkpoint dir: …"). A missing or empty file gives an empty store; so does a file that is not a
// JSON object of strings, silently (it is replaced at the next save). Any other read failure:
// "reading checkpoints: …".
Result<std::unique_ptr<Checkpoints>> LoadCheckpoints(const std::string& dir);

// The file's content for `m` (exposed for tests).
std::string EncodeCheckpoints(const std::map<std::string, std::string, std::less<>>& m);

}  // namespace tarn::telemetry
