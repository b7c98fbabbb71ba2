/*
 * Writes and reads the members of one flat JSON object, a typed method for each kind of value. On
 * the writing side the typed methods end in Raw, which alone places commas and keys. On the
 * reading side they start with Find, which returns nullptr once an error is held, so a caller can
 * read all its fields in a row and check error() once at the end. Members read before the failure
 * keep their new values.
 */
#include "base/json_record.h"

#include <climits>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace tarn::jsonrec {

void ObjectWriter::Raw(std::string_view key, std::string_view value) {
  out_ += first_ ? "" : ",";
  first_ = false;
  AppendJsonString(out_, key);
  out_ += ':';
  out_ += value;
}

void ObjectWriter::Str(std::string_view key, std::string_view value) {
  std::string text;
  AppendJsonString(text, value);
  Raw(key, text);
}

void ObjectWriter::Boolean(std::string_view key, bool value) { Raw(key, value ? "true" : "false"); }

void ObjectWriter::Integer(std::string_view key, int64_t value) { Raw(key, std::to_string(value)); }

// An unset time is not left out; it is written as the zero time text.
void ObjectWriter::Time(std::string_view key, const tarn::Time& value) {
  Str(key, FormatRfc3339(value));
}

void ObjectWriter::List(std::string_view key, const std::vector<std::string>& value) {
  std::string text = "[";
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0) text += ',';
    AppendJsonString(text, value[i]);
  }
  text += ']';
  Raw(key, text);
}

const Json* ObjectReader::Find(std::string_view key) {
  if (error_) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Joins the dialect's wording with the wanted type, for example: field "_id": expected a string.
// SetError drops it if an earlier error is held.
void ObjectReader::TypeError(std::string_view key, std::string_view want) {
  SetError(Error(errc::kInvalidArgument, dialect_.context(key) + ": " + std::string(dialect_.want) +
                                             " " + std::string(want)));
}

void ObjectReader::Str(std::string_view key, std::string& dst) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return TypeError(key, "a string");
  dst = v->get<std::string>();
}

void ObjectReader::Boolean(std::string_view key, bool& dst) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return TypeError(key, "a boolean");
  dst = v->get<bool>();
}

void ObjectReader::Integer(std::string_view key, int64_t& dst, int64_t lo, int64_t hi) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_number_integer()) return TypeError(key, "an integer");
  // Must come before the signed read: 9223372036854775808 would turn negative there and could pass
  // the range test.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return TypeError(key, "an integer in range");
  }
  const int64_t n = v->get<int64_t>();
  if (n < lo || n > hi) return TypeError(key, "an integer in range");
  dst = n;
}

void ObjectReader::Integer(std::string_view key, int& dst) {
  // Starting from dst means that a missing key or a failed read writes the old value back. The int
  // limits make the cast lossless.
  int64_t n = dst;
  Integer(key, n, INT_MIN, INT_MAX);
  dst = static_cast<int>(n);
}

void ObjectReader::Time(std::string_view key, tarn::Time& dst) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return TypeError(key, "a time string");
  auto t = ParseRfc3339(v->get<std::string>());
  if (!t) return SetError(t.error().Wrap(dialect_.context(key)));
  dst = *t;
}

void ObjectReader::List(std::string_view key, std::vector<std::string>& dst) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_array()) return TypeError(key, "a list of strings");
  // Items are gathered aside, so a bad item late in the list leaves dst untouched. An empty array
  // does clear dst.
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (e.is_null() && dialect_.null_items_empty) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return TypeError(key, "a list of strings");
    }
  }
  dst = std::move(out);
}

const Json* ObjectReader::Object(std::string_view key) {
  const Json* v = Find(key);
  if (v == nullptr) return nullptr;
  // nullptr can mean an absent key or a failure; only error() tells them apart.
  if (!v->is_object()) {
    TypeError(key, "an object");
    return nullptr;
  }
  return v;
}

}  // namespace tarn::jsonrec
