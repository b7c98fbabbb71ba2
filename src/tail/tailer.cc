#include "tail/tailer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/glob.h"

namespace tarn::tail {
namespace {

constexpr std::string_view kKeyPrefix = "tail:";
constexpr std::string_view kRotatedSuffix = ".1";

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

bool isUTF16LE(const platform::File& f) {
  char bom[2];
  auto n = f.ReadAt(0, bom, 2);
  return n && *n == 2 && static_cast<unsigned char>(bom[0]) == 0xFF &&
         static_cast<unsigned char>(bom[1]) == 0xFE;
}

std::string readHead(const platform::File& f, int64_t n) {
  std::string head(static_cast<size_t>(n), '\0');
  auto got = f.ReadAt(0, head.data(), head.size());
  if (!got) return {};
  head.resize(*got);
  return head;
}

}  // namespace

Result<platform::FileStatus> NativeFiles::Status(const std::string& path) {
  return platform::StatFile(path);
}

int64_t NativeFiles::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(os_.Now().time_since_epoch()).count();
}

// Position format, one compact JSON object per file:
//   {"id":"1700000000123456789","offset":1234,"first":1700000000987654321,
//    "head":"0123456789abcdef","head_len":256,"mtime":1700000001000000000}
// "head", "head_len" and "mtime" are left out when empty or zero. The text is
// compared with the stored one, so it must be produced the same way every time.
std::string EncodePosition(const Position& p) {
  std::string out = "{\"id\":";
  appendJSONString(out, p.id);
  out += ",\"offset\":" + std::to_string(p.offset);
  out += ",\"first\":" + std::to_string(p.first);
  if (!p.head.empty()) {
    out += ",\"head\":";
    appendJSONString(out, p.head);
  }
  if (p.head_len != 0) out += ",\"head_len\":" + std::to_string(p.head_len);
  if (p.mtime != 0) out += ",\"mtime\":" + std::to_string(p.mtime);
  out += "}";
  return out;
}

std::optional<Position> DecodePosition(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Position p;
  auto str = [&](const char* k, std::string& v) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    v = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int64_t& v) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) return false;
    v = it->get<int64_t>();
    return true;
  };
  if (!str("id", p.id) || !num("offset", p.offset) || !num("first", p.first) ||
      !str("head", p.head) || !num("head_len", p.head_len) || !num("mtime", p.mtime)) {
    return std::nullopt;
  }
  if (p.id.empty() || p.offset < 0) return std::nullopt;
  return p;
}

std::string Fingerprint(std::string_view bytes) {
  auto d = platform::Sha256(bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

Tailer::Tailer(std::string glob, telemetry::Checkpoints& store, std::shared_ptr<Files> files)
    : glob_(std::move(glob)), store_(store), files_(std::move(files)) {}

std::unique_ptr<Tailer> New(std::string glob, telemetry::Checkpoints& store,
                            std::shared_ptr<Files> files) {
  return std::make_unique<Tailer>(std::move(glob), store, std::move(files));
}

std::vector<Line> Tailer::Read(int64_t budget, size_t maxLines) {
  maxLines_ = maxLines;
  // A burst grows the text buffer up to the whole budget: keep it while the file stays busy,
  // give it back once reads are small again.
  if (text_.capacity() > (1u << 20) && text_.size() < text_.capacity() / 4) {
    std::string().swap(text_);
  }
  text_.clear();
  names_.clear();
  pend_.clear();
  updates_.clear();

  std::vector<std::string> paths;
  if (auto expanded = platform::ExpandGlob(glob_)) paths = std::move(*expanded);
  std::sort(paths.begin(), paths.end());
  initialized_ = initialized();
  adopted_.clear();
  moved_.clear();

  std::vector<std::optional<platform::FileStatus>> stats(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (Skip && Skip(paths[i])) continue;
    auto st = files_->Status(paths[i]);
    if (st && !st->Directory) stats[i] = *st;
  }
  adoptRenamed(paths, stats);

  consumed_ = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (budget <= 0 || pend_.size() >= maxLines_) break;
    if (!stats[i]) continue;
    int64_t n = readFile(paths[i], *stats[i], budget);
    budget -= n;
    consumed_ += n;
  }

  // Forget files that are gone. A file renamed to ".1" whose successor does not
  // exist yet keeps its position, so the unread end of the ".1" file is read
  // once the new file appears.
  for (const std::string& k : store_.Keys(kKeyPrefix)) {
    std::string path = k.substr(kKeyPrefix.size());
    auto match = platform::MatchGlob(glob_, path);
    if (!match || !*match) continue;
    if (std::binary_search(paths.begin(), paths.end(), path)) continue;
    auto st = files_->Status(path);
    if (st || !st.error().Is(errc::kNotFound)) continue;
    if (auto pos = DecodePosition(store_.Get(k))) {
      auto rotated = files_->Status(path + std::string(kRotatedSuffix));
      if (rotated && std::to_string(rotated->Identity) == pos->id) continue;
    }
    updates_[k] = "";
  }

  if (!initialized_) updates_[globKey()] = "1";
  if (!updates_.empty()) (void)store_.SetMany(updates_);

  std::vector<Line> lines;
  lines.reserve(pend_.size());
  for (const pending& p : pend_) {
    lines.push_back(Line{names_[p.name], std::string_view(text_.data() + p.text, p.len),
                         names_[p.name + 1], p.offset});
  }
  return lines;
}

void Tailer::nameLines(size_t from, const std::string& path, const std::string& fileID) {
  if (from == pend_.size()) return;
  auto idx = static_cast<uint32_t>(names_.size());
  names_.push_back(path);
  names_.push_back(fileID);
  for (size_t i = from; i < pend_.size(); ++i) pend_[i].name = idx;
}

void Tailer::adoptRenamed(const std::vector<std::string>& paths,
                          const std::vector<std::optional<platform::FileStatus>>& stats) {
  // Paths whose file has no position yet, or another one than the file now there.
  std::vector<size_t> fresh;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!stats[i]) continue;
    auto known = DecodePosition(store_.Get(key(paths[i])));
    if (!known || known->id != std::to_string(stats[i]->Identity)) fresh.push_back(i);
  }
  if (fresh.empty()) return;

  struct left {
    std::string path;
    Position pos;
    bool taken = false;
  };
  std::vector<left> gone;
  for (const std::string& k : store_.Keys(kKeyPrefix)) {
    std::string path = k.substr(kKeyPrefix.size());
    auto match = platform::MatchGlob(glob_, path);
    if (!match || !*match) continue;
    auto pos = DecodePosition(store_.Get(k));
    if (!pos) continue;
    auto at = std::lower_bound(paths.begin(), paths.end(), path);
    if (at != paths.end() && *at == path) {
      // Still there: left only when another file took the name. Skipped and unreadable paths
      // keep their files.
      const auto& st = stats[static_cast<size_t>(at - paths.begin())];
      if (!st || std::to_string(st->Identity) == pos->id) continue;
    } else {
      auto st = files_->Status(path);
      if (st || !st.error().Is(errc::kNotFound)) continue;
    }
    gone.push_back(left{std::move(path), std::move(*pos)});
  }

  for (size_t i : fresh) {
    const platform::FileStatus& st = *stats[i];
    const std::string id = std::to_string(st.Identity);
    for (left& g : gone) {
      if (g.taken || g.pos.id != id || st.Size < g.pos.offset) continue;
      if (g.pos.head_len > 0) {
        auto f = platform::File::OpenForRead(paths[i]);
        if (!f) continue;
        std::string head = readHead(*f, g.pos.head_len);
        if (static_cast<int64_t>(head.size()) != g.pos.head_len ||
            Fingerprint(head) != g.pos.head) {
          continue;
        }
      }
      g.taken = true;
      std::string enc = EncodePosition(g.pos);
      // Stored at once, so the file keeps its place even when the budget ends this Read first.
      updates_[key(paths[i])] = enc;
      adopted_[paths[i]] = std::move(enc);
      // The old name forgets the position unless a file read under it stores a new one (or the
      // old name itself took over another file's position).
      updates_.try_emplace(key(g.path), "");
      moved_.insert(g.path);
      break;
    }
  }
}

int64_t Tailer::readFile(const std::string& path, const platform::FileStatus& st, int64_t budget) {
  const std::string id = std::to_string(st.Identity);
  const std::string k = key(path);
  auto adopted = adopted_.find(path);
  const std::string stored = adopted != adopted_.end() ? adopted->second : store_.Get(k);
  std::optional<Position> known = DecodePosition(stored);

  if (known && known->id == id && st.Size == known->offset && st.ModTimeNs == known->mtime) {
    return 0;  // unchanged: no open, no store write
  }

  auto file = platform::File::OpenForRead(path);
  std::string head = file ? readHead(*file, kHeadLen) : std::string();

  const int64_t now = files_->NowNs();
  Position pos;
  int64_t consumed = 0;
  if (known) {
    bool headChanged =
        known->head_len > 0 && (static_cast<int64_t>(head.size()) < known->head_len ||
                                Fingerprint(std::string_view(head).substr(
                                    0, static_cast<size_t>(known->head_len))) != known->head);
    bool replaced = known->id != id || st.Size < known->offset;
    if (replaced || headChanged) {
      // The unread end of the previous incarnation, if it was rotated to ".1":
      // renamed (same identity) or copied before a truncation (same head, the
      // copy being a new file).
      const std::string rotatedPath = path + std::string(kRotatedSuffix);
      auto rst = files_->Status(rotatedPath);
      // A position that moved on with its file under a new name is read there, not here.
      if (rst && !rst->Directory && rst->Size > known->offset && !moved_.contains(path)) {
        auto rf = platform::File::OpenForRead(rotatedPath);
        bool same = std::to_string(rst->Identity) == known->id;
        if (!same && rf && known->head_len > 0) {
          std::string rh = readHead(*rf, known->head_len);
          same =
              static_cast<int64_t>(rh.size()) == known->head_len && Fingerprint(rh) == known->head;
        }
        if (same && rf) {
          size_t from = pend_.size();
          consumed += readLines(*rf, known->offset, budget, /*final=*/true);
          nameLines(from, path, known->Incarnation());
        }
      }
      pos.id = id;
      pos.first = now;
    } else {
      pos = *known;
    }
  } else {
    pos.id = id;
    pos.first = now;
    bool recent = initialized_ && now - st.ModTimeNs < kRecentNs && st.Size <= kRecentMaxSize;
    if (!FromStart && !recent) pos.offset = st.Size;
  }
  pos.head = Fingerprint(head);
  pos.head_len = static_cast<int64_t>(head.size());

  if (file) {
    size_t from = pend_.size();
    // One allocation for what this read can take, instead of doubling through it.
    int64_t want = std::min(budget - consumed, st.Size - pos.offset);
    if (want > 0) text_.reserve(text_.size() + static_cast<size_t>(want) + kReadBuffer);
    int64_t got = readLines(*file, pos.offset, budget - consumed, /*final=*/false);
    consumed += got;
    pos.offset += got;
    nameLines(from, path, pos.Incarnation());
  }
  pos.mtime = pos.offset == st.Size ? st.ModTimeNs : 0;
  std::string enc = EncodePosition(pos);
  if (enc != stored) updates_[k] = std::move(enc);
  return consumed;
}

int64_t Tailer::readLines(const platform::File& f, int64_t start, int64_t budget, bool final) {
  // In UTF-16LE (the file starts with FF FE) a 0x0A byte is also half of many
  // characters; only 0A 00 at an even offset is a line feed there. The split
  // itself stays at the 0x0A byte.
  const bool utf16 = isUTF16LE(f);
  buf_.resize(kReadBuffer);
  char* buf = buf_.data();
  int64_t bufOff = start;  // file offset of buf[0]
  size_t len = 0, at = 0;  // bytes in buf, next unread byte
  bool eof = false;
  int64_t consumed = 0;

  auto fill = [&]() {
    bufOff += static_cast<int64_t>(len);
    len = at = 0;
    auto n = f.ReadAt(bufOff, buf, kReadBuffer);
    if (!n || *n == 0) {
      eof = true;
      return false;
    }
    len = *n;
    return true;
  };
  // Whether the 0x0A at buf[i] ends a line; nullopt when that depends on a byte
  // not written yet.
  auto isEnd = [&](size_t i) -> std::optional<bool> {
    if (!utf16) return true;
    if ((bufOff + static_cast<int64_t>(i)) % 2 != 0) return false;
    if (i + 1 < len) return buf[i + 1] == 0;
    char next;
    auto n = f.ReadAt(bufOff + static_cast<int64_t>(i) + 1, &next, 1);
    if (!n || *n == 0) return std::nullopt;
    return next == 0;
  };

  while (consumed < budget && !eof && pend_.size() < maxLines_) {
    const size_t textStart = text_.size();
    int64_t lineLen = 0;  // bytes before the terminator
    char last = 0;
    bool complete = false;
    while (!complete) {
      if (at == len && !fill()) break;
      size_t scan = at;
      size_t end = len;
      bool partialAtEnd = false;
      while (scan < len) {
        auto* p = static_cast<char*>(std::memchr(buf + scan, '\n', len - scan));
        if (p == nullptr) break;
        size_t i = static_cast<size_t>(p - buf);
        auto e = isEnd(i);
        if (!e) {  // the byte after it decides, and it is not there yet
          partialAtEnd = true;
          break;
        }
        if (*e) {
          end = i;
          complete = true;
          break;
        }
        scan = i + 1;
      }
      size_t n = end - at;
      if (n > 0) {
        size_t kept = text_.size() - textStart;
        if (kept < kMaxLineText) text_.append(buf + at, std::min(n, kMaxLineText - kept));
        lineLen += static_cast<int64_t>(n);
        last = buf[end - 1];
      }
      if (complete) {
        at = end + 1;
      } else {
        at = len;
        if (partialAtEnd) {
          eof = true;
          break;
        }
      }
    }
    if (!complete && !(final && eof && lineLen > 0)) {
      text_.resize(textStart);  // a partial last line waits for its line feed
      break;
    }
    // The text drops one CR before the line feed, then is cut to kMaxLineText.
    int64_t textLen = lineLen - (last == '\r' ? 1 : 0);
    size_t keep = static_cast<size_t>(std::min<int64_t>(textLen, kMaxLineText));
    text_.resize(textStart + keep);
    if (keep > 0) {
      pend_.push_back(pending{textStart, static_cast<uint32_t>(keep), 0, start + consumed});
    }
    consumed += lineLen + (complete ? 1 : 0);
  }
  return consumed;
}

}  // namespace tarn::tail
