// Reading a JSON log line member by member (nlohmann's SAX events) instead of decoding it into a
// tree: the JSON parsers want a few members and some flattened fields, and decoding the tree cost
// more than building the whole document. At each object or array it meets, a reader says whether
// to walk into it, skip it, or take it whole as a tree (arrays and deep objects that become JSON
// text). A key that repeats within one object is where a stream and tree decoding differ (the tree
// keeps the last value at the place of the first), so a repeated key in a walked object stops the
// stream and the caller reads the line through the tree instead, exactly as before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "applogs/parser_helpers.h"
#include "telemetry/doc.h"

namespace tarn::applogs {

// A scalar JSON value as the stream reports it; `s` is valid only during the call.
struct JsonScalar {
  enum Kind { kNull, kBool, kInt, kUnsigned, kFloat, kString };
  Kind kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;

  bool IsNumber() const { return kind == kInt || kind == kUnsigned || kind == kFloat; }
  // The number as a double (what the tree's get<double> gives).
  double AsDouble() const;
  // The number truncated to an integer, when it fits.
  bool Integer(int64_t& out) const;
};

// Whether a JSON text nests objects and arrays deeper than the parsers read (128 levels): such a
// line is treated as no JSON at all, by the stream and the tree alike.
bool jsonTooDeep(std::string_view text);

class JsonStream {
 public:
  enum class Enter { kWalk, kSkip, kTree };
  enum class Outcome {
    kObject,       // a valid JSON object, every event delivered
    kNotObject,    // not JSON, too deep, or not an object
    kRepeatedKey,  // stopped at a key that repeats in a walked object: read the tree instead
  };

  JsonStream();
  virtual ~JsonStream();
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;
  Outcome Read(std::string_view text);

 protected:
  // The path of the value being reported: Depth() steps below the top object, each a member key
  // or an array index.
  size_t Depth() const { return frames_.size(); }
  std::string_view Key(size_t step) const;  // "" for an array element
  bool InArray(size_t step) const { return frames_[step].array; }
  size_t Index(size_t step) const { return frames_[step].current; }
  // prefix + "." + each key from step `from` on, "." in a key replaced by "_".
  void FlatField(std::string& out, std::string_view prefix, size_t from) const;

  // An object or array value begins at the path.
  virtual Enter OnEnter(bool array) = 0;
  virtual void OnScalar(const JsonScalar& v) = 0;
  // A value taken whole (after kTree).
  virtual void OnTree(Json&& tree) = 0;

 private:
  friend struct JsonStreamEvents;
  struct Frame {
    bool array = false;
    size_t next = 0, current = 0;  // arrays: the element indices
    size_t firstKey = 0;           // objects: where this object's keys begin in keyIndex_
  };
  bool beginValue();  // false when the value is skipped or goes into the tree
  bool addKey(std::string_view key);

  // The reading's working lists, kept per thread: a stream is made for every line, and growing
  // them afresh cost several allocations per line. A stream made while another one of the thread
  // reads has lists of its own.
  struct Buffers {
    std::vector<Frame> frames;
    std::string keys;
    std::vector<std::pair<size_t, size_t>> keyIndex;
    std::vector<Json*> treeStack;
    bool busy = false;
  };
  static Buffers& acquire(std::unique_ptr<Buffers>& own);

  std::unique_ptr<Buffers> own_;
  Buffers& buffers_ = acquire(own_);
  std::vector<Frame>& frames_ = buffers_.frames;
  std::string& keys_ = buffers_.keys;  // keys of the walked objects, back to back
  std::vector<std::pair<size_t, size_t>>& keyIndex_ = buffers_.keyIndex;  // (offset, length)
  size_t skip_ = 0;  // levels inside a skipped value
  // The tree being taken: its nesting and the pending member.
  Json tree_;
  std::vector<Json*>& treeStack_ = buffers_.treeStack;
  Json* treeMember_ = nullptr;
  bool started_ = false, repeated_ = false;
};

// Sets a flattened scalar as flattenScalars does: strings and booleans as they are, integers that
// fit in 64 bits as integers, other numbers as floats, null skipped.
void setFlatScalar(telemetry::Doc& doc, std::string_view field, const JsonScalar& v);

// The enter rule of flattenScalars for a value `level` steps below the flattened object (1 for
// its members): objects at levels 1 and 2 are walked; arrays and deeper objects become text.
inline JsonStream::Enter flattenEnter(bool array, size_t level) {
  return !array && level <= 2 ? JsonStream::Enter::kWalk : JsonStream::Enter::kTree;
}

}  // namespace tarn::applogs
