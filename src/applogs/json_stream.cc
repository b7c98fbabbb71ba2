/*
 * Turns the SAX events of one JSON text into callbacks on a reader, building a tree only where the
 * reader asks for one. Read clears the working lists and runs the parse through JsonStreamEvents,
 * which keeps an open container in one of three states: walked (a frame in frames_), skipped
 * (counted in skip_) or taken as a tree (a pointer in treeStack_). While a walked value is
 * reported, frames_ and the key lists spell its path, which Key and FlatField read. Callbacks run
 * before the outcome is known, so what they wrote counts only if Read returns kObject.
 */
#include "applogs/json_stream.h"

#include <cmath>
#include <limits>

#include "platform/per_thread.h"

namespace tarn::applogs {

double JsonScalar::AsDouble() const {
  switch (kind) {
    case kInt:
      return static_cast<double>(i);
    case kUnsigned:
      return static_cast<double>(u);
    case kFloat:
      return d;
    default:
      return 0;
  }
}

bool JsonScalar::Integer(int64_t& out) const {
  switch (kind) {
    case kInt:
      out = i;
      return true;
    case kUnsigned:
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(u);
      return true;
    case kFloat: {
      double t = std::trunc(d);
      // Converting a double outside the int64_t range is undefined, so the bounds sit a little
      // inside 2^63 (about 9.223e18). The negated form also turns away NaN, for which both
      // comparisons are false.
      if (!(t > -9.2e18 && t < 9.2e18)) return false;
      out = static_cast<int64_t>(t);
      return true;
    }
    default:
      return false;
  }
}

// Writing JSON text back and flattening recurse per nesting level; no log line nests deeper than
// this, and a line of 256 KiB of "[" must not exhaust the stack.
constexpr size_t kMaxJsonDepth = 128;

bool jsonTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Passes over the escaped byte, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > static_cast<int>(kMaxJsonDepth)) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The SAX interface nlohmann's parser calls, forwarded to the stream. Returning false stops the
// parse.
struct JsonStreamEvents {
  JsonStream& s;

  // Adds a value to the tree being taken, as nlohmann's own tree builder does: appended to an
  // array, or stored at the pending member (a repeated key keeps its first place).
  Json* treeAdd(Json&& v) {
    // Growing an array moves its elements, yet the pointers in treeStack_ stay good: an element
    // that is still open is itself the top of the stack, so nothing is added to its parent until
    // it closes.
    Json* parent = s.treeStack_.back();
    if (parent->is_array()) {
      auto& a = parent->get_ref<Json::array_t&>();
      a.emplace_back(std::move(v));
      return &a.back();
    }
    *s.treeMember_ = std::move(v);
    return s.treeMember_;
  }

  bool scalar(const JsonScalar& v, Json&& asTree) {
    if (!s.started_) return false;  // not an object
    if (!s.treeStack_.empty()) {
      treeAdd(std::move(asTree));
      return true;
    }
    // A value inside a skipped container is dropped, but the parse goes on, as the rest of the
    // text must still prove valid.
    if (!s.beginValue()) return true;
    s.OnScalar(v);
    return true;
  }
  bool null() { return scalar(JsonScalar{}, Json(nullptr)); }
  bool boolean(bool b) {
    JsonScalar v;
    v.kind = JsonScalar::kBool;
    v.b = b;
    return scalar(v, Json(b));
  }
  bool number_integer(Json::number_integer_t n) {
    JsonScalar v;
    v.kind = JsonScalar::kInt;
    v.i = n;
    return scalar(v, s.treeStack_.empty() ? Json() : Json(n));
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    JsonScalar v;
    v.kind = JsonScalar::kUnsigned;
    v.u = n;
    return scalar(v, s.treeStack_.empty() ? Json() : Json(n));
  }
  bool number_float(Json::number_float_t n, const Json::string_t&) {
    JsonScalar v;
    v.kind = JsonScalar::kFloat;
    v.d = n;
    return scalar(v, s.treeStack_.empty() ? Json() : Json(n));
  }
  bool string(Json::string_t& text) {
    JsonScalar v;
    v.kind = JsonScalar::kString;
    v.s = text;
    // The text is copied into a Json only while a tree is being taken; otherwise scalar ignores
    // its second argument.
    return scalar(v, s.treeStack_.empty() ? Json() : Json(text));
  }
  bool binary(Json::binary_t&) { return false; }  // not in JSON text

  bool start(bool array) {
    // As jsonTooDeep, counted while reading: in valid JSON the open containers are the nesting
    // the scan would count.
    if (s.frames_.size() + s.skip_ + s.treeStack_.size() + 1 > kMaxJsonDepth) return false;
    if (!s.started_) {
      if (array) return false;
      s.started_ = true;
      // The top object is walked without asking OnEnter, so a reader meets its first values at
      // Depth() 1.
      s.frames_.push_back(JsonStream::Frame{false, 0, 0, s.keyIndex_.size()});
      return true;
    }
    if (!s.treeStack_.empty()) {
      s.treeStack_.push_back(treeAdd(array ? Json::array() : Json::object()));
      return true;
    }
    if (!s.beginValue()) {
      ++s.skip_;
      return true;
    }
    // Called before a frame is pushed, so Depth() and Key describe the container itself and not
    // its contents.
    switch (s.OnEnter(array)) {
      case JsonStream::Enter::kWalk:
        s.frames_.push_back(JsonStream::Frame{array, 0, 0, s.keyIndex_.size()});
        break;
      case JsonStream::Enter::kSkip:
        s.skip_ = 1;
        break;
      case JsonStream::Enter::kTree:
        s.tree_ = array ? Json::array() : Json::object();
        s.treeStack_.push_back(&s.tree_);
        break;
    }
    return true;
  }
  bool start_object(std::size_t) { return start(false); }
  bool start_array(std::size_t) { return start(true); }

  bool end() {
    if (!s.treeStack_.empty()) {
      s.treeStack_.pop_back();
      if (s.treeStack_.empty()) {
        // frames_ is as it was at OnEnter, so OnTree sees the path of the value it receives.
        s.OnTree(std::move(s.tree_));
        s.tree_ = Json();
      }
      return true;
    }
    if (s.skip_ > 0) {
      --s.skip_;
      return true;
    }
    const JsonStream::Frame& f = s.frames_.back();
    // Dropping the closed object's keys makes the parent's pending key the last one again, which
    // Key relies on. When the inner object of {"a":1,"bc":{"d":2}} ends, keys_ goes from "abcd"
    // back to "abc".
    if (!f.array && f.firstKey < s.keyIndex_.size()) {
      s.keys_.resize(s.keyIndex_[f.firstKey].first);
      s.keyIndex_.resize(f.firstKey);
    }
    s.frames_.pop_back();
    return true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(Json::string_t& k) {
    if (!s.treeStack_.empty()) {
      // operator[] finds an existing member or adds a null one, and the next value is stored
      // through this pointer before the object can change again.
      s.treeMember_ = &(*s.treeStack_.back())[k];
      return true;
    }
    // Repeats within a skipped value do not matter, since nothing of it is reported.
    if (s.skip_ > 0) return true;
    return s.addKey(k);
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }
};

JsonStream::JsonStream() = default;

JsonStream::~JsonStream() {
  // These lists are freed with own_, and the thread's busy flag belongs to the other stream that
  // set it.
  if (own_ != nullptr) return;
  // A 256 KiB line must not leave its lists that large for the thread's life.
  constexpr size_t kKeep = 64 * 1024;
  auto trim = [](auto& list, size_t bytes) {
    if (bytes > kKeep) std::remove_reference_t<decltype(list)>().swap(list);
  };
  trim(keys_, keys_.capacity());
  trim(keyIndex_, keyIndex_.capacity() * sizeof keyIndex_[0]);
  trim(frames_, frames_.capacity() * sizeof frames_[0]);
  trim(treeStack_, treeStack_.capacity() * sizeof treeStack_[0]);
  buffers_.busy = false;
}

JsonStream::Buffers& JsonStream::acquire(std::unique_ptr<Buffers>& own) {
  Buffers& mine = platform::PerThread<Buffers>();
  // The flag is held until the destructor, not just during Read, because the stream keeps
  // references into these lists for its whole life.
  if (!mine.busy) {
    mine.busy = true;
    return mine;
  }
  own = std::make_unique<Buffers>();
  return *own;
}

bool JsonStream::beginValue() {
  if (skip_ > 0) return false;
  Frame& f = frames_.back();
  if (f.array) f.current = f.next++;
  return true;
}

bool JsonStream::addKey(std::string_view key) {
  const Frame& f = frames_.back();
  // Starting at firstKey compares only the innermost open object's keys; the same name in an
  // enclosing object is no repeat.
  for (size_t k = f.firstKey; k < keyIndex_.size(); ++k) {
    if (std::string_view(keys_).substr(keyIndex_[k].first, keyIndex_[k].second) == key) {
      repeated_ = true;
      return false;
    }
  }
  keyIndex_.emplace_back(keys_.size(), key.size());
  keys_.append(key);
  return true;
}

// Needs step < Depth(). While {"attr":{"remote": is open, frames_[1].firstKey is 1, so Key(0) is
// entry 0, "attr", and Key(1) is the last entry, "remote".
std::string_view JsonStream::Key(size_t step) const {
  const Frame& f = frames_[step];
  if (f.array) return {};
  // The member being read is the object's last key so far.
  size_t last = step + 1 < frames_.size() ? frames_[step + 1].firstKey - 1 : keyIndex_.size() - 1;
  return std::string_view(keys_).substr(keyIndex_[last].first, keyIndex_[last].second);
}

void JsonStream::FlatField(std::string& out, std::string_view prefix, size_t from) const {
  out.assign(prefix);
  for (size_t step = from; step < frames_.size(); ++step) {
    out.push_back('.');
    for (char c : Key(step)) out.push_back(c == '.' ? '_' : c);
  }
}

JsonStream::Outcome JsonStream::Read(std::string_view text) {
  // The lists may hold what another line left, and a parse that stopped midway leaves frames and
  // keys behind.
  frames_.clear();
  keys_.clear();
  keyIndex_.clear();
  skip_ = 0;
  tree_ = Json();
  treeStack_.clear();
  treeMember_ = nullptr;
  started_ = repeated_ = false;
  JsonStreamEvents events{*this};
  // Text other than whitespace after the object also fails the parse, so two objects on one line
  // give kNotObject.
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &events);
  // Tested first, because stopping at a repeated key makes `ok` false as well.
  if (repeated_) return Outcome::kRepeatedKey;
  return ok && started_ ? Outcome::kObject : Outcome::kNotObject;
}

void setFlatScalar(telemetry::Doc& doc, std::string_view field, const JsonScalar& v) {
  switch (v.kind) {
    case JsonScalar::kString:
      doc.Set(field, v.s);
      break;
    case JsonScalar::kBool:
      doc.Set(field, v.b);
      break;
    case JsonScalar::kInt:
      doc.Set(field, v.i);
      break;
    case JsonScalar::kUnsigned:
      if (v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        doc.Set(field, static_cast<int64_t>(v.u));
      } else {
        // Above 9223372036854775807 the value has no int64_t form, so it is kept as a double,
        // rounded to about 16 digits.
        doc.Set(field, static_cast<double>(v.u));
      }
      break;
    case JsonScalar::kFloat:
      doc.Set(field, v.d);
      break;
    case JsonScalar::kNull:
      break;
  }
}

}  // namespace tarn::applogs
