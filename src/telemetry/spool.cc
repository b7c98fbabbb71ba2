#include "telemetry/spool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "telemetry/spool_internal.h"

namespace tarn::telemetry {
namespace {

constexpr std::string_view kSegPrefix = "seg-";
constexpr std::string_view kSegSuffix = ".ndjson";
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kCountChunk = 64 * 1024;
constexpr int64_t kMaxCountedLine = 16 * 1024 * 1024;
// Append's reusable buffer is given back after an unusually large call.
constexpr size_t kScratchKeep = 8 * 1024 * 1024;

std::string segmentName(int64_t nanos) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "seg-%020lld.ndjson", static_cast<long long>(nanos));
  return buf;
}

// The creation time in a segment name made by segmentName, or -1 for any other name.
int64_t segmentNanos(std::string_view name) {
  if (name.size() != kSegPrefix.size() + 20 + kSegSuffix.size() || !IsSegmentName(name)) return -1;
  int64_t v = 0;
  for (char c : name.substr(kSegPrefix.size(), 20)) {
    if (c < '0' || c > '9') return -1;
    if (v > (INT64_MAX - (c - '0')) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Grows `s` by `n` bytes whose content the caller overwrites at once.
void growUninitialized(std::string& s, size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  // Not the operation's size argument: GCC 12's library passes the grown capacity there.
  const size_t size = s.size() + n;
  s.resize_and_overwrite(size, [size](char*, size_t) { return size; });
#else
  s.resize(s.size() + n);
#endif
}

}  // namespace

bool IsSegmentName(std::string_view name) {
  return name.size() >= kSegPrefix.size() + kSegSuffix.size() && name.starts_with(kSegPrefix) &&
         name.ends_with(kSegSuffix);
}

SpoolCursor DecodeSpoolCursor(std::string_view text) {
  SpoolCursor c;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return c;
  if (auto it = j.find("segment"); it != j.end() && it->is_string()) {
    c.Segment = it->get<std::string>();
  }
  auto integer = [&](const char* key) -> int64_t {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return 0;
  };
  c.Offset = std::max<int64_t>(integer("offset"), 0);
  c.Dropped = integer("dropped");
  return c;
}

std::string EncodeSpoolCursor(const SpoolCursor& c) {
  std::string out = "{\"segment\":";
  AppendJsonString(out, c.Segment);
  out += ",\"offset\":";
  out += std::to_string(c.Offset);
  out += ",\"dropped\":";
  out += std::to_string(c.Dropped);
  out += '}';
  return out;
}

int64_t countLines(const std::string& path, int64_t offset) {
  if (offset < 0) return 0;
  auto f = platform::File::OpenForRead(path);
  if (!f) return 0;
  std::string buf(kCountChunk, '\0');
  int64_t lines = 0;
  int64_t lineLen = 0;  // bytes of the line in progress
  int64_t pos = offset;
  for (;;) {
    auto n = f->ReadAt(pos, buf.data(), buf.size());
    if (!n || *n == 0) break;
    pos += static_cast<int64_t>(*n);
    const char* p = buf.data();
    const char* end = p + *n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        lineLen += end - p;
        if (lineLen > kMaxCountedLine) return lines;
        break;
      }
      lineLen += nl - p;
      if (lineLen > kMaxCountedLine) return lines;
      ++lines;
      lineLen = 0;
      p = nl + 1;
    }
  }
  if (lineLen > 0) ++lines;
  return lines;
}

Spool::Spool(std::string dir, int64_t maxBytes, RemoveFileFn remove)
    : dir_(std::move(dir)),
      maxBytes_(maxBytes),
      remove_(remove ? std::move(remove) : RemoveFileFn(platform::RemoveFile)) {}

Spool::~Spool() = default;

Result<std::unique_ptr<Spool>> OpenSpool(const std::string& dir, int64_t maxBytes,
                                         RemoveFileFn remove) {
  if (auto st = platform::MakeDirs(dir, 0700); !st) {
    return Fail(st.error().Wrap("creating spool dir"));
  }
  auto s = std::make_unique<Spool>(dir, maxBytes, std::move(remove));
  std::lock_guard lock(s->mu_);
  if (auto text = platform::ReadFile(s->cursorPath())) {
    s->cursor_ = DecodeSpoolCursor(*text);
    s->dropped_ = s->cursor_.Dropped;
  }
  // Keep the invariant even when the file was damaged or the process died between removing the
  // cursor's segment and saving the cleared cursor: a cursor that names no existing segment is
  // empty. The fix reaches the file with the next save.
  if (!s->cursor_.Segment.empty()) {
    auto names = s->segmentsLocked();
    if (!std::binary_search(names.begin(), names.end(), s->cursor_.Segment)) {
      s->cursor_.Segment.clear();
    }
  }
  if (s->cursor_.Segment.empty()) s->cursor_.Offset = 0;
  return s;
}

std::string Spool::cursorPath() const { return platform::JoinPath(dir_, kSpoolCursorFile); }

std::string Spool::segPath(std::string_view name) const { return platform::JoinPath(dir_, name); }

std::vector<std::string> Spool::segmentsLocked() {
  std::vector<std::string> names;
  auto all = platform::ListDir(dir_);
  if (!all) return names;
  for (std::string& n : *all) {
    if (IsSegmentName(n)) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status Spool::openActiveLocked() {
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set back (or two segments within one clock tick) must not give a name that sorts
  // before, or equals, an existing segment: name order is the order documents are read in.
  auto names = segmentsLocked();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    int64_t last = segmentNanos(*it);
    if (last < 0) continue;
    if (last >= nanos) nanos = last + 1;
    break;
  }
  std::string name = segmentName(nanos);
  auto f = platform::File::OpenForAppend(segPath(name), 0600);
  if (!f) return Fail(f.error());
  active_ = std::move(*f);
  actName_ = std::move(name);
  return Ok();
}

Status Spool::Append(std::span<const std::string> lines) {
  if (lines.empty()) return Ok();
  std::lock_guard lock(mu_);
  size_t total = 0;
  for (const std::string& l : lines) total += l.size() + 1;
  scratch_.clear();
  scratch_.reserve(total);
  for (const std::string& l : lines) {
    scratch_ += l;
    scratch_ += '\n';
  }
  Status st = appendLocked(scratch_);
  if (scratch_.capacity() > kScratchKeep) std::string().swap(scratch_);
  return st;
}

Status Spool::AppendBlock(std::string_view block) {
  if (block.empty()) return Ok();
  if (block.back() != '\n') {
    return Fail(errc::kInvalidArgument, "writing spool: block does not end with a line feed");
  }
  std::lock_guard lock(mu_);
  return appendLocked(block);
}

Status Spool::appendLocked(std::string_view block) {
  if (!active_.IsOpen()) {
    if (auto st = openActiveLocked(); !st) return Fail(st.error().Wrap("opening spool segment"));
  }
  if (auto st = active_.Write(block); !st) {
    // Part of the block may be on disk without its line feed. Later documents must not be glued
    // to that fragment, so they go to a new segment; Next never returns the fragment.
    (void)active_.Close();
    knownBytes_.reset();
    return Fail(st.error().Wrap("writing spool"));
  }
  if (knownBytes_) *knownBytes_ += static_cast<int64_t>(block.size());
  if (auto st = active_.Sync(); !st) return Fail(st.error().Wrap("syncing spool"));
  if (auto size = active_.Size(); size && *size >= kSpoolSegmentBytes) {
    // Everything is already synced; a late close error changes nothing on disk.
    (void)active_.Close();
  }
  enforceCapLocked();
  return Ok();
}

void Spool::enforceCapLocked() {
  if (knownBytes_ && *knownBytes_ <= maxBytes_) return;
  auto names = segmentsLocked();
  std::vector<int64_t> sizes(names.size(), 0);
  int64_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (handled_.contains(names[i])) continue;  // handled; only its removal is pending
    auto sz = platform::FileSize(segPath(names[i]));
    if (sz) sizes[i] = *sz;
    total += sizes[i];
  }
  knownBytes_ = total;
  // Oldest first, never the last one listed and never the open segment. A segment that cannot be
  // removed (another program holds it) ends the work for this call: its lines were not counted,
  // and the next Append tries again.
  for (size_t i = 0; i + 1 < names.size() && total > maxBytes_; ++i) {
    const std::string& first = names[i];
    if (handled_.contains(first)) continue;
    if (first == actName_ && active_.IsOpen()) return;
    const std::string path = segPath(first);
    int64_t offset = first == cursor_.Segment ? cursor_.Offset : 0;
    int64_t lost = countLines(path, offset);
    if (auto st = removeFile(first); !st && !st.error().Is(errc::kNotFound)) {
      knownBytes_.reset();
      return;
    }
    dropped_ += lost;
    total -= sizes[i];
    knownBytes_ = total;
    if (first == cursor_.Segment) {
      cursor_.Segment.clear();
      cursor_.Offset = 0;
    }
    (void)saveCursorLocked();
  }
}

Batch Spool::Next(size_t maxDocs, int64_t maxBytes) {
  Batch batch;
  Next(maxDocs, maxBytes, batch);
  return batch;
}

void Spool::Next(size_t maxDocs, int64_t maxBytes, Batch& batch) {
  batch.Data.clear();
  batch.Ends.clear();
  batch.Segment.clear();
  batch.Offset = 0;
  if (maxDocs == 0 || maxBytes <= 0) return;
  std::lock_guard lock(mu_);
  retryHandledLocked();
  for (const std::string& name : segmentsLocked()) {
    if (handled_.contains(name)) continue;
    const int64_t start = name == cursor_.Segment ? cursor_.Offset : 0;
    auto f = platform::File::OpenForRead(segPath(name));
    if (!f) continue;
    auto size = f->Size();
    if (!size) continue;
    if (start >= *size) {
      (void)f->Close();
      if (name != actName_) removeSegmentLocked(name);
      continue;
    }

    // The file is read straight into batch.Data. Accepted lines stay where they are unless an
    // empty line came before them, in which case they move down over the gap; whatever follows
    // the last accepted line is cut off at the end.
    std::string& d = batch.Data;
    d.clear();
    batch.Ends.clear();
    // Room for everything this call may read: the batch, at most one chunk past its end, and the
    // empty read that finds the end of the file.
    d.reserve(
        static_cast<size_t>(std::min<int64_t>(*size - start, maxBytes) + 2 * int64_t{kReadChunk}));
    size_t kept = 0;           // end in d of the accepted lines
    size_t line = 0;           // start in d of the next line, file offset `position`
    size_t scanned = 0;        // d[line, scanned) holds no line feed
    int64_t position = start;  // just past the last line consumed
    int64_t readPos = start;   // file offset of d.end()
    int64_t bytes = 0;
    bool atEnd = false, failed = false;
    while (batch.Ends.size() < maxDocs && bytes < maxBytes) {
      const void* nl = std::memchr(d.data() + scanned, '\n', d.size() - scanned);
      if (nl == nullptr) {
        if (atEnd) break;
        if (kept < line) {  // close the gap left by empty lines before reading on
          d.erase(kept, line - kept);
          line = kept;
        }
        scanned = d.size();
        size_t had = d.size();
        growUninitialized(d, kReadChunk);
        auto n = f->ReadAt(readPos, d.data() + had, kReadChunk);
        if (!n) {
          d.resize(had);
          failed = true;
          break;
        }
        d.resize(had + *n);
        readPos += static_cast<int64_t>(*n);
        if (*n == 0) atEnd = true;
        continue;
      }
      const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - d.data()) + 1;
      const size_t len = lineEnd - line;
      position += static_cast<int64_t>(len);
      if (len > 1) {  // an empty line is skipped
        if (kept != line) std::memmove(d.data() + kept, d.data() + line, len);
        kept += len;
        batch.Ends.push_back(kept);
        bytes += static_cast<int64_t>(len);
      }
      line = scanned = lineEnd;
    }
    d.resize(kept);
    (void)f->Close();
    if (!batch.Ends.empty()) {
      batch.Segment = name;
      batch.Offset = position;
      return;
    }
    if (atEnd && !failed && name != actName_) removeSegmentLocked(name);
  }
  batch.Data.clear();
}

Status Spool::removeFile(const std::string& name) { return remove_(segPath(name)); }

void Spool::retryHandledLocked() {
  for (auto it = handled_.begin(); it != handled_.end();) {
    auto st = removeFile(*it);
    if (!st && !st.error().Is(errc::kNotFound)) {
      ++it;
      continue;
    }
    if (cursor_.Segment == *it) {
      cursor_.Segment.clear();
      cursor_.Offset = 0;
      (void)saveCursorLocked();
    }
    it = handled_.erase(it);
  }
}

void Spool::removeSegmentLocked(const std::string& name) {
  knownBytes_.reset();
  auto st = removeFile(name);
  // While the file stays, so does the cursor into it (a restart then skips what was handled),
  // and the segment is remembered so that it is never read again in this run: otherwise, once
  // the cursor moves on to a newer segment, this one would be read again from its start.
  if (!st && !st.error().Is(errc::kNotFound)) {
    handled_.insert(name);
    return;
  }
  if (cursor_.Segment != name) return;
  cursor_.Segment.clear();
  cursor_.Offset = 0;
  (void)saveCursorLocked();
}

Status Spool::Commit(const Batch& batch) {
  if (batch.Segment.empty()) return Ok();
  std::lock_guard lock(mu_);
  cursor_.Segment = batch.Segment;
  cursor_.Offset = batch.Offset;
  const std::string path = segPath(batch.Segment);
  auto size = platform::FileSize(path);
  if (size && batch.Offset >= *size && batch.Segment != actName_) {
    auto st = removeFile(batch.Segment);
    if (st || st.error().Is(errc::kNotFound)) {
      cursor_.Segment.clear();
      cursor_.Offset = 0;
      if (knownBytes_) *knownBytes_ -= *size;
    } else {
      handled_.insert(batch.Segment);  // see removeSegmentLocked
      knownBytes_.reset();
    }
  } else if (!size && size.error().Is(errc::kNotFound)) {
    // Dropped by the cap while the batch was out: nothing of it is left to point at.
    cursor_.Segment.clear();
    cursor_.Offset = 0;
  }
  return saveCursorLocked();
}

Spool::Counts Spool::Stats() {
  std::lock_guard lock(mu_);
  int64_t total = 0, handled = 0;
  for (const std::string& name : segmentsLocked()) {
    if (handled_.contains(name)) continue;
    auto sz = platform::FileSize(segPath(name));
    if (!sz) continue;
    total += *sz;
    if (name == cursor_.Segment) handled = std::min(cursor_.Offset, *sz);
  }
  knownBytes_ = total;
  // A delivered head stays on disk until its segment is finished, so it counts towards the cap,
  // the open segment's too: once that one fills and closes, the cap can drop it.
  return Counts{.PendingBytes = total - handled, .StoredBytes = total, .Dropped = dropped_};
}

int64_t Spool::StoredBytes() {
  {
    std::lock_guard lock(mu_);
    if (knownBytes_) return *knownBytes_;
  }
  return Stats().StoredBytes;
}

Status Spool::Purge() {
  std::lock_guard lock(mu_);
  (void)active_.Close();
  handled_.clear();
  for (const std::string& name : segmentsLocked()) {
    // A purged segment that stays is as good as handled: it must not be delivered later.
    if (auto st = removeFile(name); !st && !st.error().Is(errc::kNotFound)) handled_.insert(name);
  }
  knownBytes_.reset();
  cursor_.Segment.clear();
  cursor_.Offset = 0;
  return saveCursorLocked();
}

Status Spool::Close() {
  std::lock_guard lock(mu_);
  if (!active_.IsOpen()) return Ok();
  return active_.Close();
}

Status Spool::saveCursorLocked() {
  cursor_.Dropped = dropped_;
  return platform::WriteFileAtomicUnsynced(cursorPath(), EncodeSpoolCursor(cursor_), 0600);
}

}  // namespace tarn::telemetry
