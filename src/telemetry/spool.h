// The disk spool: a bounded first-in-first-out queue of encoded documents (one line each) kept in
// append-only segment files, so that telemetry survives restarts and network outages. Collectors
// append through the pipeline; one delivery task reads batches from the head with Next and
// commits what it handled with Commit. Everything is in the spool directory:
//
//   seg-00000001740823200000000000.ndjson   a segment: documents, each followed by "\n"; the 20
//   seg-00000001740823260123456789.ndjson   digits are the creation time in Unix nanoseconds, so
//   ...                                     name order is creation order
//   cursor.json   {"segment":"seg-….ndjson","offset":1234,"dropped":0}, replaced through
//                 "cursor.json.tmp" and a rename: the first unhandled byte and the drop total
//
// Each run appends only to segments it created itself; a segment is closed at 4 MiB. When the
// segments exceed the byte cap, whole oldest segments are removed and their unhandled lines
// counted as dropped. Invariant: the cursor is empty or names an existing segment.
//
// A segment handled to its end whose removal fails (another program holds it open) is remembered:
// it is never read again, counts as handled, and only its removal is retried, at every Next.
//
// Thread-safe: one lock serialises every operation, file writes and fsync included. Only one task
// may call Next and Commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace tarn::telemetry {

// A segment is closed once it reaches this size.
inline constexpr int64_t kSpoolSegmentBytes = 4194304;
// Name of the cursor file in the spool directory.
inline constexpr std::string_view kSpoolCursorFile = "cursor.json";

// The result of Next: consecutive lines from one segment. The lines are kept back to back in
// `Data`, each followed by its line feed, so that `Data` is an NDJSON body as it stands and any
// run of lines [first, last) is one contiguous slice of it (Body).
struct Batch {
  std::string Data;
  // Ends[i] is the offset in Data just past line i's line feed.
  std::vector<size_t> Ends;
  // The segment the lines came from ("" for an empty batch) and the byte offset just past the
  // last line consumed (skipped empty lines included).
  std::string Segment;
  int64_t Offset = 0;

  size_t Size() const { return Ends.size(); }
  bool Empty() const { return Ends.empty(); }
  // Line i without its line feed.
  std::string_view Line(size_t i) const {
    size_t begin = i == 0 ? 0 : Ends[i - 1];
    return std::string_view(Data).substr(begin, Ends[i] - 1 - begin);
  }
  // Lines [first, last), each followed by its line feed.
  std::string_view Body(size_t first, size_t last) const {
    size_t begin = first == 0 ? 0 : Ends[first - 1];
    size_t end = last == 0 ? 0 : Ends[last - 1];
    return std::string_view(Data).substr(begin, end - begin);
  }
  // Every line without its line feed; the views point into Data.
  std::vector<std::string_view> Lines() const {
    std::vector<std::string_view> out;
    out.reserve(Ends.size());
    for (size_t i = 0; i < Ends.size(); ++i) out.push_back(Line(i));
    return out;
  }
};

// The decoded "cursor.json".
struct SpoolCursor {
  std::string Segment;  // "" when no segment is being read
  int64_t Offset = 0;
  int64_t Dropped = 0;
};

// How the spool removes a file; tests pass one that refuses.
using RemoveFileFn = std::function<Status(const std::string& path)>;

class Spool {
 public:
  // Use OpenSpool.
  Spool(std::string dir, int64_t maxBytes, RemoveFileFn remove = nullptr);
  ~Spool();
  Spool(const Spool&) = delete;  // owns the open segment and the lock
  Spool& operator=(const Spool&) = delete;

  // Appends `lines` (encoded documents without line feeds, none containing one) with one write
  // and one fsync. Fails with "opening spool segment: …", "writing spool: …" or "syncing spool:
  // …"; the documents of a failed call may or may not be kept, but never as a torn line that
  // later documents join. An empty list writes nothing.
  Status Append(std::span<const std::string> lines);
  // The same for lines already laid out back to back, each followed by its line feed, so the
  // caller can encode a batch straight into one buffer. `block` must be empty or end with a line
  // feed (kInvalidArgument otherwise).
  Status AppendBlock(std::string_view block);

  // Up to `maxDocs` lines from the oldest segment with unhandled lines, stopping before a line
  // once `maxBytes` bytes (line feeds included) are collected: so at most `maxDocs` lines and
  // less than one line over `maxBytes`. Never returns a fragment without its line feed, never
  // spans two segments, and never fails: unreadable segments are skipped, an empty batch means
  // nothing is pending. Exhausted segments other than the current one are removed on the way.
  Batch Next(size_t maxDocs, int64_t maxBytes);
  // The same into `batch`, reusing its buffers: a delivery loop that keeps one Batch avoids a
  // fresh allocation of several MiB per call.
  void Next(size_t maxDocs, int64_t maxBytes, Batch& batch);

  // Marks everything up to `batch.Offset` of `batch.Segment` handled and saves the cursor; a
  // segment handled to its end is removed unless it is the current one. Committing an empty
  // batch changes nothing. Fails when the cursor file cannot be written.
  Status Commit(const Batch& batch);

  struct Counts {
    int64_t PendingBytes = 0;  // bytes in segments not yet handled
    // Bytes that count towards the cap: PendingBytes plus the delivered head of the segment
    // being read, which stays on disk until that segment is finished.
    int64_t StoredBytes = 0;
    int64_t Dropped = 0;       // documents dropped by the cap since the directory was first used
  };
  Counts Stats();
  // Stats().StoredBytes from the running total that the cap keeps, listing the folder only when
  // that total is unknown (before the first listing, after a failed write or removal): cheap
  // enough to ask before every read of the logs, however many segments wait.
  int64_t StoredBytes();

  // Closes and removes every segment and clears the cursor. Purged documents are not counted as
  // dropped. Fails when the cursor file cannot be written.
  Status Purge();

  // Closes the current segment, reporting the close; the next Append creates a new one.
  Status Close();

  const std::string& Dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir, int64_t maxBytes,
                                                  RemoveFileFn remove);

  Status appendLocked(std::string_view block);
  Status openActiveLocked();
  std::vector<std::string> segmentsLocked();  // segment names, oldest first
  void enforceCapLocked();
  Status saveCursorLocked();
  // Removes a segment handled to its end; one that stays is remembered in handled_.
  void removeSegmentLocked(const std::string& name);
  Status removeFile(const std::string& name);
  void retryHandledLocked();
  std::string cursorPath() const;
  std::string segPath(std::string_view name) const;

  const std::string dir_;
  const int64_t maxBytes_;
  const RemoveFileFn remove_;
  std::mutex mu_;
  platform::File active_;  // the segment being appended to, when open
  std::string actName_;    // the most recently created segment of this run, "" before the first
  SpoolCursor cursor_;
  int64_t dropped_ = 0;
  // Sum of the segment sizes as of the last listing plus what was appended since; lets Append
  // skip listing the directory while the spool is clearly under its cap.
  std::optional<int64_t> knownBytes_;
  std::string scratch_;  // Append's write buffer, reused
  // Segments handled to their end that could not be removed: skipped by Next, Stats and the cap.
  std::set<std::string, std::less<>> handled_;
};

// Opens the spool in `dir`, creating the directory (mode 0700) when missing ("creating spool dir:
// …"). A missing or damaged cursor file starts reading every segment from its beginning. No
// segment is opened until the first Append. `remove` replaces the file removal (tests).
Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir, int64_t maxBytes,
                                         RemoveFileFn remove = nullptr);

}  // namespace tarn::telemetry
