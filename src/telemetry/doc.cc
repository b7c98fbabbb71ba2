#include "telemetry/doc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>

#include "base/json_writer.h"
#include "base/time.h"
#include "platform/per_thread.h"
#include "telemetry/doc_internal.h"

namespace tarn::telemetry {
namespace {

// The first member whose key is not less than `key`.
template <typename It>
It lowerBound(It first, It last, std::string_view key) {
  auto n = last - first;
  while (n > 0) {
    const auto half = n / 2;
    if (CompareKeys(first[half].first, key) < 0) {
      first += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return first;
}

const Value* find(const Object& obj, std::string_view key) {
  auto it = lowerBound(obj.begin(), obj.end(), key);
  if (it == obj.end() || CompareKeys(it->first, key) != 0) return nullptr;
  return &it->second;
}

// The slot for `key` in `obj`. A missing member is inserted holding `value` and `inserted`
// set, so that a new member is built in place rather than assigned after.
template <typename V>
Value& slot(Object& obj, std::string_view key, bool& inserted, V&& value) {
  // Members are often set in key order: a new last member needs no search and no shift, nor does
  // the last member again (the object that the previous path went through).
  const int toLast = obj.empty() ? -1 : CompareKeys(obj.back().first, key);
  if (toLast == 0) {
    inserted = false;
    return obj.back().second;
  }
  auto it = toLast < 0 ? obj.end() : lowerBound(obj.begin(), obj.end() - 1, key);
  inserted = it == obj.end() || CompareKeys(it->first, key) != 0;
  if (!inserted) return it->second;
  if (obj.size() == obj.capacity()) {
    // Documents grow a few members at a time: skip the 1-2-4 steps of regrowth.
    const auto pos = it - obj.begin();
    obj.reserve(obj.empty() ? 4 : obj.size() * 2);
    it = obj.begin() + pos;
  }
  if (it == obj.end()) {
    return obj.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<V>(value)))
        .second;
  }
  // Within the array: shift the tail up one place and move the new member into the freed place,
  // without the temporary member that vector::emplace makes first.
  std::string newKey(key);  // the only step that can fail, taken before anything moves
  const auto pos = it - obj.begin();
  obj.emplace_back(std::move(obj.back()));
  it = obj.begin() + pos;
  std::move_backward(it, obj.end() - 2, obj.end() - 1);
  // Moved from by the shift: made anew, which costs less than an assignment.
  std::destroy_at(&it->first);
  std::construct_at(&it->first, std::move(newKey));
  it->second = std::forward<V>(value);
  return it->second;
}

// Marks the high bit of each zero byte of `w`, exactly (no carry from one byte into the next).
inline uint64_t zeroBytes(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fu;
  return ~(((w & kLow7) + kLow7) | w | kLow7);
}

// The next '.' of a path from `start`, eight bytes at a time: a path is scanned once per Set, and
// a call into memchr per segment costs more than the few bytes it reads.
inline size_t findDot(std::string_view path, size_t start) {
  const char* p = path.data();
  const size_t n = path.size();
  size_t i = start;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kDots = 0x2e2e2e2e2e2e2e2eu;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (const uint64_t dots = zeroBytes(w ^ kDots); dots != 0) {
        return i + static_cast<size_t>(std::countr_zero(dots) / 8);
      }
    }
    if (i < n && n >= 8) {
      // The last few bytes: the path's last eight, without those before `i`.
      uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      const size_t skip = i - (n - 8);
      const uint64_t dots = zeroBytes(w ^ kDots) & (~uint64_t{0} << (skip * 8));
      return dots != 0 ? n - 8 + static_cast<size_t>(std::countr_zero(dots) / 8)
                       : std::string_view::npos;
    }
  }
  for (; i < n; ++i) {
    if (p[i] == '.') return i;
  }
  return std::string_view::npos;
}

// Bytes a key cannot hold for the plain path of appendKey: controls, non-ASCII, " \ < > &.
constexpr std::array<bool, 256> kKeyEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  for (int c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

Status encodeObject(std::string& out, const Object& obj) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : obj) {
    if (v.IsAbsent()) continue;
    if (!first) out += ',';
    first = false;
    AppendKey(out, k);
    if (auto st = EncodeValue(out, v); !st) return st;
  }
  out += '}';
  return Ok();
}

void normalizeValue(Value& v) {
  if (Object* o = v.As<Object>()) {
    NormalizeObject(*o);
  } else if (List* l = v.As<List>()) {
    for (Value& item : *l) normalizeValue(item);
  }
}

// Member arrays of 1, 2, 4, 8, 16 or 32 members, the sizes that objects grow through, are kept
// per thread when freed and handed out again before the heap is asked. Collectors build documents
// in chunks (up to a thousand) and drop a chunk once it is spooled: tens of thousands of arrays
// freed together, which glibc's own per-thread cache (seven per size) cannot hold, so each went
// through the heap's slow paths, and a chunk of tightly packed arrays freed at once could even be
// trimmed off the heap's top and faulted in again for the next chunk. Each class keeps up to
// kCacheBytes (a chunk's worth); ReleaseFreeMembers gives all but kKeepBytes of each back after a
// collection step, so a thread holds at most 192 KiB between bursts. Copies take the size they
// copy and any other count goes to the heap directly. A thread that only frees (documents built on
// one thread and dropped on another) fills its cache and hands the rest to the heap.
constexpr size_t kMemberClasses = 6;
constexpr size_t kMaxMembers = size_t{1} << (kMemberClasses - 1);
constexpr size_t kCacheBytes = 1024 * 1024;
constexpr size_t kKeepBytes = 32 * 1024;
constexpr size_t kMemberSize = sizeof(std::pair<std::string, Value>);

struct FreeArray {
  FreeArray* next;
};

struct MemberCache {
  FreeArray* head[kMemberClasses] = {};
  size_t count[kMemberClasses] = {};
};

// The thread's cache, for the fast path: a plain pointer, which needs no teardown. The cache
// itself is a per-thread object, which the thread's exit destroys; that leaves kCacheGone here,
// so that documents dropped later in the exit (held by another per-thread object) go straight
// to the heap rather than make a new cache that Windows would never destroy.
thread_local constinit MemberCache* threadCache = nullptr;
MemberCache cacheGoneMark;
MemberCache* const kCacheGone = &cacheGoneMark;

struct CacheOwner {
  MemberCache cache;
  CacheOwner() = default;
  CacheOwner(const CacheOwner&) = delete;
  CacheOwner& operator=(const CacheOwner&) = delete;
  ~CacheOwner() {
    threadCache = kCacheGone;
    for (FreeArray* a : cache.head) {
      while (a != nullptr) {
        FreeArray* next = a->next;
        ::operator delete(a);
        a = next;
      }
    }
  }
};

// The class of an array of `count` members, or kMemberClasses when it is not cached (another
// count or element size, or under AddressSanitizer, which must see every array freed).
inline size_t memberClass(size_t count, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  (void)count;
  (void)size;
  return kMemberClasses;
#else
  // A power of two tested by hand: std::has_single_bit is a library call to popcount on the
  // baseline x86-64 target.
  if (size != kMemberSize || count == 0 || (count & (count - 1)) != 0 || count > kMaxMembers) {
    return kMemberClasses;
  }
  return static_cast<size_t>(std::countr_zero(count));
#endif
}

// The thread's cache, or null once the thread's exit has destroyed it.
inline MemberCache* memberCache() {
  MemberCache* c = threadCache;
  if (c == nullptr) {
    c = &platform::PerThread<CacheOwner>().cache;
    threadCache = c;
  }
  return c == kCacheGone ? nullptr : c;
}

}  // namespace

namespace detail {

void* AllocateMembers(size_t count, size_t size) {
  const size_t c = memberClass(count, size);
  if (c == kMemberClasses) return ::operator new(count * size);
  if (MemberCache* cache = memberCache()) {
    if (FreeArray* a = cache->head[c]) {
      cache->head[c] = a->next;
      --cache->count[c];
      return a;
    }
  }
  return ::operator new(count * size);
}

void FreeMembers(void* p, size_t count, size_t size) noexcept {
  const size_t c = memberClass(count, size);
  if (c != kMemberClasses) {
    MemberCache* cache = memberCache();
    if (cache != nullptr && cache->count[c] < kCacheBytes / ((size_t{1} << c) * size)) {
      auto* a = static_cast<FreeArray*>(p);
      a->next = cache->head[c];
      cache->head[c] = a;
      ++cache->count[c];
      return;
    }
  }
  ::operator delete(p);
}

// A block of text is the smallest cached member array that holds it.
inline size_t textMembers(size_t n) {
  const size_t count = n <= kMemberSize ? 1 : (n + kMemberSize - 1) / kMemberSize;
  return std::bit_ceil(count);
}
static_assert(Value::kBlockChars <= kMaxMembers * kMemberSize);

char* AllocateText(size_t n) {
  return static_cast<char*>(AllocateMembers(textMembers(n), kMemberSize));
}

void FreeText(char* p, size_t n) noexcept { FreeMembers(p, textMembers(n), kMemberSize); }

}  // namespace detail

void ReleaseFreeMembers() noexcept {
  MemberCache* cache = threadCache;
  if (cache == nullptr || cache == kCacheGone) return;
  for (size_t c = 0; c < kMemberClasses; ++c) {
    const size_t keep = kKeepBytes / ((size_t{1} << c) * kMemberSize);
    while (cache->count[c] > keep) {
      FreeArray* a = cache->head[c];
      cache->head[c] = a->next;
      --cache->count[c];
      ::operator delete(a);
    }
  }
}

// Appends `"key":`. Keys are nearly always short plain ASCII, written with one append; any other
// key goes through the full string writer.
void AppendKey(std::string& out, std::string_view k) {
  for (unsigned char c : k) {
    if (kKeyEscape[c]) {
      AppendJsonString(out, k);
      out += ':';
      return;
    }
  }
  // The operation's size argument is not used: GCC 12's library passes the grown capacity there.
  const size_t at = out.size(), n = k.size(), total = at + n + 3;
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    buf[at] = '"';
    if (n != 0) std::memcpy(buf + at + 1, k.data(), n);
    buf[total - 2] = '"';
    buf[total - 1] = ':';
    return total;
  });
}

void NormalizeObject(Object& obj) {
  bool sorted = true;
  for (size_t i = 1; i < obj.size() && sorted; ++i) sorted = obj[i - 1].first < obj[i].first;
  if (!sorted) {
    std::stable_sort(obj.begin(), obj.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of each run of equal keys keep the last, which a stable sort leaves at the run's end.
    size_t w = 0;
    for (size_t r = 0; r < obj.size(); ++r) {
      if (r + 1 < obj.size() && obj[r + 1].first == obj[r].first) continue;
      if (w != r) obj[w] = std::move(obj[r]);
      ++w;
    }
    obj.erase(obj.begin() + static_cast<std::ptrdiff_t>(w), obj.end());
  }
  for (auto& kv : obj) normalizeValue(kv.second);
}

Value::Value(List v) : l_(std::move(v)), kind_(Kind::kList) {
  for (Value& item : l_) normalizeValue(item);
}

Value::Value(Object v) : o_(std::move(v)), kind_(Kind::kObject) { NormalizeObject(o_); }

Status EncodeWithEventIdSlot(const Doc& doc, std::string& out, size_t& at, SpliceKind& kind) {
  const size_t mark = out.size();
  auto fail = [&](Status st) {
    out.resize(mark);
    return st;
  };
  out += '{';
  bool first = true;
  for (const auto& [k, v] : doc.root()) {
    if (v.IsAbsent()) continue;
    if (!first) out += ',';
    first = false;
    AppendKey(out, k);
    const Object* obj = v.As<Object>();
    if (k != "event" || obj == nullptr) {
      if (auto st = EncodeValue(out, v); !st) return fail(st);
      continue;
    }
    out += '{';
    bool innerFirst = true, placed = false;
    for (const auto& [ik, iv] : *obj) {
      if (iv.IsAbsent()) continue;
      if (!placed && ik > "id") {
        placed = true;
        at = out.size() + (innerFirst ? 0 : 1);  // after the comma that follows
        kind = SpliceKind::kBeforeKey;
      }
      if (!innerFirst) out += ',';
      innerFirst = false;
      AppendKey(out, ik);
      if (auto st = EncodeValue(out, iv); !st) return fail(st);
    }
    if (!placed) {
      at = out.size();
      kind = innerFirst ? SpliceKind::kOnly : SpliceKind::kAfterLast;
    }
    out += '}';
  }
  out += '}';
  return Ok();
}

Status EncodeValue(std::string& out, const Value& v) {
  switch (v.kind_) {
    case Value::Kind::kAbsent:
      out += "null";
      return Ok();
    case Value::Kind::kBool:
      out += v.b_ ? "true" : "false";
      return Ok();
    case Value::Kind::kInt: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.i_);
      out.append(buf, static_cast<size_t>(res.ptr - buf));
      return Ok();
    }
    case Value::Kind::kDouble:
      return AppendJsonDouble(out, v.d_);
    case Value::Kind::kText:
      AppendJsonString(out, std::string_view(v.in_, v.inLen_));
      return Ok();
    case Value::Kind::kString:
      AppendJsonString(out, v.s_);
      return Ok();
    case Value::Kind::kBlock:
      AppendJsonString(out, std::string_view(v.bl_.p, v.bl_.n));
      return Ok();
    case Value::Kind::kStringList:
      out += '[';
      for (size_t i = 0; i < v.sl_.size(); ++i) {
        if (i) out += ',';
        AppendJsonString(out, v.sl_[i]);
      }
      out += ']';
      return Ok();
    case Value::Kind::kList:
      out += '[';
      for (size_t i = 0; i < v.l_.size(); ++i) {
        if (i) out += ',';
        if (auto st = EncodeValue(out, v.l_[i]); !st) return st;
      }
      out += ']';
      return Ok();
    case Value::Kind::kObject:
      return encodeObject(out, v.o_);
  }
  return Ok();
}

void Value::destroy() noexcept {
  // Strings first: the most common kind that holds memory.
  if (kind_ == Kind::kString) {
    s_.~basic_string();
  } else if (kind_ == Kind::kBlock) {
    detail::FreeText(bl_.p, bl_.n);
  } else if (kind_ == Kind::kObject) {
    o_.~Object();
  } else if (kind_ == Kind::kStringList) {
    sl_.~StringList();
  } else {
    l_.~List();
  }
}

// Out of line, also for the compiler: inlined where a caller's view is known to be short
// (TimeValue), GCC warns of a copy past that caller's buffer on a path it cannot rule out.
[[gnu::noinline]] void Value::setLong(std::string_view v) {
  if (v.size() <= kBlockChars) {
    bl_.p = detail::AllocateText(v.size());
    std::memcpy(bl_.p, v.data(), v.size());
    bl_.n = static_cast<uint32_t>(v.size());
    kind_ = Kind::kBlock;
  } else {
    new (&s_) std::string(v);
    kind_ = Kind::kString;
  }
}

void Value::copyFrom(const Value& o) {
  switch (o.kind_) {
    case Kind::kAbsent: break;
    case Kind::kBool: b_ = o.b_; break;
    case Kind::kInt: i_ = o.i_; break;
    case Kind::kDouble: d_ = o.d_; break;
    case Kind::kText: copyBytes(o); break;
    case Kind::kString: new (&s_) std::string(o.s_); break;
    case Kind::kBlock:
      bl_.p = detail::AllocateText(o.bl_.n);
      std::memcpy(bl_.p, o.bl_.p, o.bl_.n);
      bl_.n = o.bl_.n;
      break;
    case Kind::kStringList: new (&sl_) StringList(o.sl_); break;
    case Kind::kList: new (&l_) List(o.l_); break;
    case Kind::kObject: new (&o_) Object(o.o_); break;
  }
  kind_ = o.kind_;
}

bool operator==(const Value& a, const Value& b) {
  // A string is the same value in either form.
  if (a.isString()) return b.isString() && a.Text() == b.Text();
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kAbsent: return true;
    case Value::Kind::kBool: return a.b_ == b.b_;
    case Value::Kind::kInt: return a.i_ == b.i_;
    case Value::Kind::kDouble: return a.d_ == b.d_;
    case Value::Kind::kText:
    case Value::Kind::kString:
    case Value::Kind::kBlock: return false;  // compared above
    case Value::Kind::kStringList: return a.sl_ == b.sl_;
    case Value::Kind::kList: return a.l_ == b.l_;
    case Value::Kind::kObject: return a.o_ == b.o_;
  }
  return false;
}

Object& ChildObject(Object& parent, std::string_view key) {
  bool inserted;
  Value& next = slot(parent, key, inserted, Value::EmptyObject{});
  if (!next.IsObject()) next = Value(Value::EmptyObject{});
  return *next.As<Object>();
}

namespace {

// SetPath on a value the caller keeps alive: one move fewer on every Set.
void setPath(Object& root, std::string_view path, Value&& v) {
  if (v.IsAbsent()) return;
  if (v.Is<std::string>() && v.Text().empty()) return;
  Object* cur = &root;
  size_t start = 0;
  for (;;) {
    const size_t dot = findDot(path, start);
    if (dot == std::string_view::npos) break;
    cur = &ChildObject(*cur, path.substr(start, dot - start));
    start = dot + 1;
  }
  bool inserted;
  Value& leaf = slot(*cur, path.substr(start), inserted, std::move(v));
  if (!inserted) leaf = std::move(v);
}

}  // namespace

void SetPath(Object& root, std::string_view path, Value v) { setPath(root, path, std::move(v)); }

const Value* GetPath(const Object& root, std::string_view path) {
  const Object* cur = &root;
  size_t start = 0;
  for (;;) {
    const size_t dot = findDot(path, start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    const Value* v = find(*cur, seg);
    if (v == nullptr || v->IsAbsent()) return nullptr;
    if (dot == std::string_view::npos) return v;
    cur = v->As<Object>();
    if (cur == nullptr) return nullptr;
    start = dot + 1;
  }
}

void Doc::Set(std::string_view path, Value v) { setPath(root(), path, std::move(v)); }

const Value* Doc::Get(std::string_view path) const { return GetPath(root(), path); }

void Doc::applyDeferred() const {
  // Taken first, so that Apply, which reaches the tree only through `root_`, cannot recurse here.
  std::shared_ptr<const DeferredStamp> stamp = std::move(deferred_);
  deferred_ = nullptr;
  stamp->Apply(root_, std::string_view(deferredId_.data(), deferredId_.size()));
}

std::string Doc::String(std::string_view path) const {
  const Value* v = Get(path);
  return v != nullptr ? std::string(v->Text()) : std::string();
}

Status Doc::EncodeTo(std::string& out) const {
  const size_t mark = out.size();
  if (auto st = encodeObject(out, root()); !st) {
    out.resize(mark);
    return st;
  }
  return Ok();
}

Result<std::string> Doc::Encode() const {
  std::string out;
  out.reserve(512);
  if (auto st = EncodeTo(out); !st) return Fail(st.error());
  return out;
}

namespace {

// Writes TimeText(t) to `out` (room for 40 bytes) and returns its length; 0 when the text would
// not fit there, which TimeText then leaves to the full formatter.
size_t formatTime(std::chrono::system_clock::time_point t, char* out) {
  // Whole seconds and days rounded down, by hand: the chrono floors cost a few divisions more.
  const int64_t n = std::chrono::time_point_cast<std::chrono::nanoseconds>(t).time_since_epoch().count();
  int64_t secs = n / 1'000'000'000, frac = n % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t day = secs / 86'400, inDay = secs % 86'400;
  if (inDay < 0) {
    inDay += 86'400;
    --day;
  }
  // Collectors write many documents within one day, often each in another second (one per log
  // line): the date is formatted once per day on each thread, the time of day and the fraction
  // for each document.
  struct Prefix {
    int64_t day;
    uint8_t len;
    char text[21];
  };
  thread_local constinit Prefix prefix{INT64_MIN, 0, {}};
  if (prefix.day != day) {
    // The date and "T" as the full formatter writes them: its text of the day's first second.
    const std::string whole = FormatUtc(std::chrono::sys_days(std::chrono::days(day)));
    constexpr std::string_view kMidnight = "T00:00:00Z";
    if (whole.size() > sizeof prefix.text + kMidnight.size() - 1 ||
        !whole.ends_with(kMidnight)) {
      return 0;
    }
    prefix.len = static_cast<uint8_t>(whole.size() - kMidnight.size() + 1);
    std::memcpy(prefix.text, whole.data(), prefix.len);
    prefix.day = day;
  }
  // At most 21 + 8 + 10 + 1 = 40 bytes.
  char* p = out;
  std::memcpy(p, prefix.text, sizeof prefix.text);
  p += prefix.len;
  const auto sod = static_cast<unsigned>(inDay);  // below 86,400
  const unsigned h = sod / 3600, m = sod / 60 % 60, sec = sod % 60;
  const char tod[8] = {static_cast<char>('0' + h / 10),   static_cast<char>('0' + h % 10),  ':',
                       static_cast<char>('0' + m / 10),   static_cast<char>('0' + m % 10),  ':',
                       static_cast<char>('0' + sec / 10), static_cast<char>('0' + sec % 10)};
  std::memcpy(p, tod, sizeof tod);
  p += sizeof tod;
  // As FormatUtc writes it: nine digits without their trailing zeros, none when zero.
  if (frac != 0) {
    char digits[10];
    digits[0] = '.';
    auto f = static_cast<uint32_t>(frac);
    for (int i = 9; i > 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int width = 9;
    while (digits[width] == '0') --width;
    std::memcpy(p, digits, sizeof digits);
    p += width + 1;
  }
  *p++ = 'Z';
  return static_cast<size_t>(p - out);
}

}  // namespace

std::string TimeText(std::chrono::system_clock::time_point t) {
  char buf[40];
  const size_t n = formatTime(t, buf);
  if (n == 0) return FormatUtc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  return std::string(buf, n);
}

Value TimeValue(std::chrono::system_clock::time_point t) {
  char buf[40];
  const size_t n = formatTime(t, buf);
  if (n == 0) return Value(TimeText(t));
  return Value(std::string_view(buf, n));
}

Doc New(std::string_view kind, std::string_view dataset, std::chrono::system_clock::time_point t) {
  Doc d;
  // Room for the usual top-level objects and "event" members without regrowing.
  d.root().reserve(16);
  d.Set("@timestamp", TimeValue(t));
  ChildObject(d.root(), "event").reserve(8);
  d.Set("event.kind", kind);
  d.Set("event.dataset", dataset);
  d.Set("event.module", "tarn");
  return d;
}

}  // namespace tarn::telemetry
