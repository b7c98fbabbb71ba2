// Flat JSON records described by a table of fields, shared by the wire formats that spell the same
// kinds of records (control messages, vendor API bodies). A table lists each member once, with
// its key and whether an empty value is left out; the same table writes the record (keys in table
// order, compact, through AppendJsonString) and reads it back. Reading follows one rule: unknown
// keys are ignored, a missing or null key leaves the member as it was, and a value of the wrong
// type fails the whole record with kInvalidArgument; the first failure sticks. Each format keeps
// its own error wording (a Dialect). Stateless apart from the objects in use; thread-compatible.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tarn::jsonrec {

// The decoded form every reader works on; ordered so raw values keep the peer's key order.
using Json = nlohmann::ordered_json;

enum class Omit { kNever, kWhenEmpty };

template <typename T>
struct Field {
  using Member = std::variant<std::string T::*, bool T::*, int64_t T::*, int T::*, Time T::*,
                              std::vector<std::string> T::*>;
  std::string_view key;
  Member member;
  Omit omit = Omit::kNever;  // strings and lists only
};

// How a format words its reading errors and reads null list items.
struct Dialect {
  // What names the key in a message: "cannot read step", "field \"_id\"".
  std::string (*context)(std::string_view key);
  // The word before the wanted type: "want", "expected".
  std::string_view want;
  // True: a null item of a list of strings reads as ""; false: it fails the record.
  bool null_items_empty = false;
};

// Builds one compact object, keys in call order.
class ObjectWriter {
 public:
  // `value` is JSON text written as it stands.
  void Raw(std::string_view key, std::string_view value);
  void Str(std::string_view key, std::string_view value);
  void Boolean(std::string_view key, bool value);
  void Integer(std::string_view key, int64_t value);
  void Time(std::string_view key, const tarn::Time& value);  // RFC 3339
  void List(std::string_view key, const std::vector<std::string>& value);
  std::string Finish() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
  bool first_ = true;
};

// Reads the members of one decoded object (which must outlive the reader).
class ObjectReader {
 public:
  ObjectReader(const Json& object, const Dialect& dialect) : j_(object), dialect_(dialect) {}

  void Str(std::string_view key, std::string& dst);
  void Boolean(std::string_view key, bool& dst);
  void Integer(std::string_view key, int64_t& dst, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX);
  void Integer(std::string_view key, int& dst);
  void Time(std::string_view key, tarn::Time& dst);
  void List(std::string_view key, std::vector<std::string>& dst);
  // The value at `key`, or nullptr when it is missing, null, or an earlier read failed.
  const Json* Find(std::string_view key);
  // The object at `key` (nullptr as Find; a non-object fails the record).
  const Json* Object(std::string_view key);
  void TypeError(std::string_view key, std::string_view want);
  void SetError(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<Error>& error() const { return error_; }
  const Dialect& dialect() const { return dialect_; }

 private:
  const Json& j_;
  const Dialect& dialect_;
  std::optional<Error> error_;
};

template <typename T>
void WriteFields(ObjectWriter& w, const T& rec, std::span<const Field<T>> fields) {
  for (const Field<T>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& v = rec.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (f.omit == Omit::kNever || !v.empty()) w.Str(f.key, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            w.Boolean(f.key, v);
          } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, int>) {
            w.Integer(f.key, v);
          } else if constexpr (std::is_same_v<V, tarn::Time>) {
            w.Time(f.key, v);
          } else {
            if (f.omit == Omit::kNever || !v.empty()) w.List(f.key, v);
          }
        },
        f.member);
  }
}

template <typename T>
std::string EncodeFields(const T& rec, std::span<const Field<T>> fields) {
  ObjectWriter w;
  WriteFields(w, rec, fields);
  return w.Finish();
}

template <typename T>
void ReadFields(ObjectReader& r, T& rec, std::span<const Field<T>> fields) {
  for (const Field<T>& f : fields) {
    std::visit(
        [&](auto member) {
          auto& v = rec.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            r.Str(f.key, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            r.Boolean(f.key, v);
          } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, int>) {
            r.Integer(f.key, v);
          } else if constexpr (std::is_same_v<V, tarn::Time>) {
            r.Time(f.key, v);
          } else {
            r.List(f.key, v);
          }
        },
        f.member);
  }
}

}  // namespace tarn::jsonrec
