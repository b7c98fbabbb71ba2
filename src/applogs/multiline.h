// The multi-line wrapper: joins the lines of one record (a line matching the start expression
// and the lines that follow it) and hands the record to the wrapped parser as one text with the
// identity of its first line. A record is cut at 500 lines or 1 MiB of text. Records are kept per
// path under a lock, so the wrapper is thread-safe; they leave at the next start line, at the
// first poll without a new line for their file (Flush), or at a clean stop (FlushPending).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "applogs/parser.h"
#include "base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarn::applogs {

class MultilineParser final : public Parser, public Flusher {
 public:
  // Fails with kInvalidArgument, naming the pattern, when `start` does not compile.
  static Result<std::shared_ptr<MultilineParser>> New(std::string_view start,
                                                      std::shared_ptr<Parser> inner);
  MultilineParser(std::unique_ptr<re2::RE2> start, std::shared_ptr<Parser> inner);
  ~MultilineParser() override;

  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;
  // Emits the records whose file brought no line since the previous Flush.
  void Flush(std::string_view deviceID, std::vector<telemetry::Doc>& out) override;
  // Emits every pending record.
  void FlushPending(std::string_view deviceID, std::vector<telemetry::Doc>& out) override;

  // Whether `line` begins a record: the start expression matches somewhere in it.
  bool StartsRecord(std::string_view line) const;

  static constexpr size_t kMaxLines = 500;
  static constexpr size_t kMaxText = 1 << 20;

 private:
  struct PendingEvent {
    std::string path, fileID;
    int64_t offset = 0;
    std::string text;  // the lines joined with line feeds
    size_t lines = 0;
    bool touched = false;
  };
  void emit(const PendingEvent& e, std::string_view deviceID, std::vector<telemetry::Doc>& out);

  std::unique_ptr<re2::RE2> start_;
  // For an expression that can only match at the start of a line: the bytes a match can begin
  // with. A line whose first byte is outside them is a continuation without a search, which is
  // most lines of a stack trace.
  bool firstKnown_ = false;
  unsigned char firstLo_ = 0, firstHi_ = 255;
  std::shared_ptr<Parser> inner_;
  std::mutex mu_;
  std::map<std::string, PendingEvent, std::less<>> pending_;
};

}  // namespace tarn::applogs
