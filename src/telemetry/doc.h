// A telemetry document: a string-keyed tree of values addressed by dotted paths, in the shape of
// the Elastic Common Schema. Objects keep their keys sorted in byte order, which is also the order
// the canonical encoding writes them. A Doc is not thread-safe, not even for reading: a document
// stamped by StampAndEncode keeps the stamp aside and writes it into its tree on first access
// (const accessors included). One task builds a document and hands it on.
//
// Building documents cheaply (a busy collector builds hundreds of thousands a second):
// - Set takes its Value by value: pass strings the collector owns with std::move (a parser's
//   captured field, a formatted message) and they are moved in, not copied. Integers, floats and
//   strings of up to 40 bytes made from a literal, a string_view or a copied std::string (a time
//   text, an event id, a dataset, most parsed fields) are stored inside the value, without any
//   allocation; TimeValue gives a time text that way.
// - Many fields under one parent: take the parent once with ChildObject(doc.root(), "log") and
//   SetPath into it, instead of a dotted Set per field that walks the path each time.
// - A document whose fields are known up front: build the Object with its keys already in byte
//   order and hand it to Doc(Object) (or Set an Object value); a sorted object is only checked,
//   never re-sorted, and each member is placed without a search or a shift.
// - New reserves room for the usual top-level objects; root().reserve(n) gives a larger
//   document room before it is filled.
#pragma once

#include <chrono>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <new>
#include <vector>

#include "base/error.h"

namespace tarn::telemetry {

class Value;
using List = std::vector<Value>;
using StringList = std::vector<std::string>;

namespace detail {
// Storage for `count` members of `size` bytes each, from a small cache kept per thread.
void* AllocateMembers(size_t count, size_t size);
void FreeMembers(void* p, size_t count, size_t size) noexcept;
// Room for `n` bytes of text from the same cache (n at most Value::kBlockChars).
char* AllocateText(size_t n);
void FreeText(char* p, size_t n) noexcept;
}  // namespace detail

// Gives the calling thread's cached member arrays back to the heap, down to a small reserve.
// Collection loops call it after each step: the cache holds a whole chunk of documents while a
// step builds and drops chunk after chunk, and need not hold it between steps.
void ReleaseFreeMembers() noexcept;

// The allocator of an object's members. A document holds a dozen small objects and a collector
// builds and drops documents by the thousand: their member arrays are recycled through a
// cache per thread instead of a round trip through the heap each. Stateless, so objects move and
// swap freely between documents and threads.
template <typename T>
struct MemberAllocator {
  using value_type = T;
  MemberAllocator() noexcept = default;
  template <typename U>
  MemberAllocator(const MemberAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(detail::AllocateMembers(n, sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { detail::FreeMembers(p, n, sizeof(T)); }
  template <typename U>
  friend bool operator==(const MemberAllocator&, const MemberAllocator<U>&) noexcept {
    return true;
  }
};

// Sorted by key, unique keys.
using Object =
    std::vector<std::pair<std::string, Value>, MemberAllocator<std::pair<std::string, Value>>>;

// One value of a document: absent, a bool, an integer, a float, a string, a list of strings, a
// list of values or an object. A tagged union rather than std::variant: documents create, move
// and destroy millions of these, and scalars then need no dispatch through a table.
//
// A string is held as a std::string, or, when it is made from a view, inside the value itself
// (up to kInlineChars bytes: times, event ids, datasets, short fields) or in a block from the
// thread's member cache (up to kBlockChars: messages, user agents, paths, which collectors make
// and drop by the hundred at once, more than the heap's own per-thread cache holds). The forms
// are the same value: Is, == and the encoding do not tell them apart. Text() reads any form as it
// is; As<std::string>() first turns an inline or block string into a std::string in place, a
// write even through const (as with Doc, do not read one Value from two threads through
// As<std::string>(); Text() is safe).
class Value {
 public:
  static constexpr size_t kInlineChars = 40;
  static constexpr size_t kBlockChars = 2048;

  Value() noexcept {}  // absent: Set ignores it
  Value(std::nullptr_t) noexcept {}
  Value(bool v) noexcept : b_(v), kind_(Kind::kBool) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) noexcept : i_(static_cast<int64_t>(v)), kind_(Kind::kInt) {}
  Value(double v) noexcept : d_(v), kind_(Kind::kDouble) {}
  Value(float v) noexcept : d_(static_cast<double>(v)), kind_(Kind::kDouble) {}
  Value(const char* v) : Value(std::string_view(v)) {}
  Value(std::string_view v) {
    if (v.size() <= kInlineChars) {
      if (!v.empty()) std::memcpy(in_, v.data(), v.size());
      inLen_ = static_cast<uint8_t>(v.size());
      kind_ = Kind::kText;
    } else {
      setLong(v);
    }
  }
  // A copied string is stored like a view; a moved one keeps its buffer.
  Value(const std::string& v) : Value(std::string_view(v)) {}
  Value(std::string&& v) noexcept : s_(std::move(v)), kind_(Kind::kString) {}
  Value(StringList v) noexcept : sl_(std::move(v)), kind_(Kind::kStringList) {}
  Value(List v);
  // A caller's object is normalised like Doc(Object).
  Value(Object v);
  // An empty object, which needs no normalising.
  struct EmptyObject {};
  Value(EmptyObject) noexcept : o_(), kind_(Kind::kObject) {}

  Value(const Value& o) { copyFrom(o); }
  Value(Value&& o) noexcept { moveFrom(std::move(o)); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this == &o) return *this;
    if (kind_ == o.kind_ && kind_ == Kind::kString) {
      s_ = std::move(o.s_);
    } else {
      reset();
      moveFrom(std::move(o));
    }
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::kString) destroy();
  }

  bool IsAbsent() const { return kind_ == Kind::kAbsent; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  template <typename T>
  bool Is() const {
    if constexpr (std::same_as<T, std::string>) return isString();
    else return kind_ == kindOf<T>();
  }
  template <typename T>
  const T* As() const {
    if constexpr (std::same_as<T, std::string>) {
      if (kind_ == Kind::kText || kind_ == Kind::kBlock) {
        const_cast<Value*>(this)->textToString();
      }
    }
    return kind_ == kindOf<T>() ? member<T>() : nullptr;
  }
  template <typename T>
  T* As() {
    if constexpr (std::same_as<T, std::string>) {
      if (kind_ == Kind::kText || kind_ == Kind::kBlock) textToString();
    }
    return kind_ == kindOf<T>() ? const_cast<T*>(member<T>()) : nullptr;
  }
  // The text of a string value in either form, without changing it; "" for any other value.
  std::string_view Text() const {
    if (kind_ == Kind::kText) return std::string_view(in_, inLen_);
    if (kind_ == Kind::kBlock) return std::string_view(bl_.p, bl_.n);
    if (kind_ == Kind::kString) return s_;
    return {};
  }

  friend bool operator==(const Value& a, const Value& b);
  friend Status EncodeValue(std::string& out, const Value& v);

 private:
  // Kinds up to kText hold no resource: moving or copying one copies its bytes.
  enum class Kind : uint8_t {
    kAbsent,
    kBool,
    kInt,
    kDouble,
    kText,  // a string of up to kInlineChars bytes in in_
    kString,
    kBlock,  // a string of up to kBlockChars bytes in bl_
    kStringList,
    kList,
    kObject,
  };

  bool isString() const {
    return kind_ == Kind::kText || kind_ == Kind::kString || kind_ == Kind::kBlock;
  }
  // Turns an inline or block string into a std::string holding the same text.
  void textToString() {
    std::string s(Text());
    if (kind_ == Kind::kBlock) detail::FreeText(bl_.p, bl_.n);
    new (&s_) std::string(std::move(s));
    kind_ = Kind::kString;
  }

  template <typename T>
  static constexpr Kind kindOf() {
    if constexpr (std::same_as<T, bool>) return Kind::kBool;
    else if constexpr (std::same_as<T, int64_t>) return Kind::kInt;
    else if constexpr (std::same_as<T, double>) return Kind::kDouble;
    else if constexpr (std::same_as<T, std::string>) return Kind::kString;
    else if constexpr (std::same_as<T, StringList>) return Kind::kStringList;
    else if constexpr (std::same_as<T, List>) return Kind::kList;
    else if constexpr (std::same_as<T, Object>) return Kind::kObject;
    else static_assert(sizeof(T) == 0, "not a document value type");
  }
  template <typename T>
  const T* member() const {
    if constexpr (std::same_as<T, bool>) return &b_;
    else if constexpr (std::same_as<T, int64_t>) return &i_;
    else if constexpr (std::same_as<T, double>) return &d_;
    else if constexpr (std::same_as<T, std::string>) return &s_;
    else if constexpr (std::same_as<T, StringList>) return &sl_;
    else if constexpr (std::same_as<T, List>) return &l_;
    else return &o_;
  }

  // Destroys the held value and leaves the value absent. Most values of a document are scalars
  // and inline strings, which hold nothing to destroy: that test stays inline, the rest is a call.
  void reset() noexcept {
    if (kind_ >= Kind::kString) destroy();
    kind_ = Kind::kAbsent;
  }
  void destroy() noexcept;
  // Both expect this value absent, as after reset or in a constructor.
  void moveFrom(Value&& o) noexcept {
    if (o.kind_ < Kind::kString) {
      copyBytes(o);
    } else if (o.kind_ == Kind::kString) {
      new (&s_) std::string(std::move(o.s_));
    } else if (o.kind_ == Kind::kBlock) {
      // The block changes owner; the moved-from value is left an empty string, as a moved-from
      // std::string is.
      bl_ = o.bl_;
      kind_ = Kind::kBlock;
      o.inLen_ = 0;
      o.kind_ = Kind::kText;
      return;
    } else if (o.kind_ == Kind::kObject) {
      new (&o_) Object(std::move(o.o_));
    } else if (o.kind_ == Kind::kStringList) {
      new (&sl_) StringList(std::move(o.sl_));
    } else {
      new (&l_) List(std::move(o.l_));
    }
    kind_ = o.kind_;
  }
  // A value without resources, whichever member holds it (a scalar's eight bytes, or the inline
  // text and its length): all of its bytes, a fixed copy without a branch.
  void copyBytes(const Value& o) noexcept {
    std::memcpy(static_cast<void*>(in_), static_cast<const void*>(o.in_), sizeof in_);
    inLen_ = o.inLen_;
  }
  void copyFrom(const Value& o);
  // A string longer than kInlineChars: a block, or a std::string past kBlockChars.
  void setLong(std::string_view v);

  // A block string: its text and length (the block's size follows from the length).
  struct Block {
    char* p;
    uint32_t n;
  };

  union {
    bool b_;
    int64_t i_;
    double d_;
    std::string s_;
    StringList sl_;
    List l_;
    Object o_;
    Block bl_;
    char in_[kInlineChars];
  };
  uint8_t inLen_ = 0;
  Kind kind_ = Kind::kAbsent;
};

// Puts every object in `obj`, nested ones and those inside lists included, in canonical form:
// keys sorted by bytes and, of members with the same key, the last one kept. Objects already in
// that form are only checked.
void NormalizeObject(Object& obj);

struct Identity;
class Doc;
Status StampAndEncode(Doc& doc, std::chrono::system_clock::time_point now, const Identity& id,
                      std::string& out);

// A stamp that a document carries without having written it into its tree yet (see
// StampAndEncode). Apply writes it, with the event identifier already computed for it.
class DeferredStamp {
 public:
  virtual ~DeferredStamp() = default;
  virtual void Apply(Object& root, std::string_view eventId) const = 0;
};

class Doc {
 public:
  Doc() = default;
  // Takes a caller's tree, normalised by NormalizeObject, so the encoding stays canonical and
  // Get finds every member however the caller ordered them.
  explicit Doc(Object root) : root_(std::move(root)) { NormalizeObject(root_); }
  Doc(const Doc&) = default;
  Doc(Doc&&) noexcept = default;
  Doc& operator=(const Doc&) = default;
  Doc& operator=(Doc&&) noexcept = default;

  // Stores `v` at the dotted path. Absent values and empty strings are ignored; every other value
  // (false, 0, empty lists) is stored. A non-object on the way is replaced by a new object.
  void Set(std::string_view path, Value v);
  // The value at the path; nullptr when a segment is missing or crosses a non-object.
  const Value* Get(std::string_view path) const;
  // The string at the path, or "" when it is absent or not a string.
  std::string String(std::string_view path) const;

  // Canonical encoding: compact JSON with keys sorted at every level. Fails with
  // kInvalidArgument on NaN or infinity.
  Result<std::string> Encode() const;
  // Appends the encoding to `out`; on failure `out` is left as it was.
  Status EncodeTo(std::string& out) const;

  const Object& root() const {
    materialize();
    return root_;
  }
  Object& root() {
    materialize();
    return root_;
  }
  bool Empty() const { return root().empty(); }

  friend bool operator==(const Doc& a, const Doc& b) { return a.root() == b.root(); }

 private:
  friend Status StampAndEncode(Doc& doc, std::chrono::system_clock::time_point now,
                               const Identity& id, std::string& out);

  // Writes a deferred stamp into the tree; every access to the tree goes through here first.
  void materialize() const {
    if (deferred_ != nullptr) applyDeferred();
  }
  void applyDeferred() const;

  // Mutable so that the const accessors can write a deferred stamp before they read.
  mutable Object root_;
  mutable std::shared_ptr<const DeferredStamp> deferred_;
  std::array<char, 40> deferredId_{};  // the event identifier that goes with deferred_
};

// Path operations on any object of a document, with the semantics of Doc::Set and Doc::Get.
void SetPath(Object& root, std::string_view path, Value v);
const Value* GetPath(const Object& root, std::string_view path);
// The object under `key`, created (or replacing a non-object value) when needed. The reference is
// valid until `parent` is next changed.
Object& ChildObject(Object& parent, std::string_view key);

// Document time text: UTC RFC 3339 with up to nine fraction digits and "Z".
std::string TimeText(std::chrono::system_clock::time_point t);
// The same text as a string value, made without an allocation.
Value TimeValue(std::chrono::system_clock::time_point t);

// A new document with "@timestamp", "event.kind", "event.dataset" and "event.module" = "tarn".
Doc New(std::string_view kind, std::string_view dataset, std::chrono::system_clock::time_point t);

// Where a new "id" member goes in the top-level "event" object of an encoding.
enum class SpliceKind {
  kBeforeKey,  // before an existing member: insert "id":"..." followed by a comma
  kAfterLast,  // after the last member: insert a comma, then "id":"..."
  kOnly,       // into an empty object
};
// Encodes `doc` (whose "event" is an object without "id") to `out` and reports the byte offset in
// `out` where the "id" member belongs, keeping keys sorted.
Status EncodeWithEventIdSlot(const Doc& doc, std::string& out, size_t& at, SpliceKind& kind);

// Appends the canonical encoding of a value.
Status EncodeValue(std::string& out, const Value& v);

}  // namespace tarn::telemetry
