// The interface of every log-format parser, and the optional flushes of the parsers that keep
// records across lines.
#pragma once

#include <string_view>
#include <vector>

#include "tail/line.h"
#include "telemetry/doc.h"

namespace tarn::applogs {

class Parser {
 public:
  virtual ~Parser() = default;
  // Appends the documents `line` completes (possibly none) to `out`. State between lines of one
  // file is keyed by the line's Path. Never fails and never logs.
  virtual void Parse(const tail::Line& line, std::string_view deviceID,
                     std::vector<telemetry::Doc>& out) = 0;
};

// Implemented by parsers that hold records open across lines.
class Flusher {
 public:
  virtual ~Flusher() = default;
  // Appends the records that have waited long enough (the multi-line wrapper: a record whose file
  // brought no new line in this poll). Called once per parser object per poll, after its lines.
  virtual void Flush(std::string_view deviceID, std::vector<telemetry::Doc>& out) = 0;
  // At a clean stop: appends every record still pending whose lines were already committed
  // (multi-line records, touched or not; slow-log entries holding statement lines).
  virtual void FlushPending(std::string_view deviceID, std::vector<telemetry::Doc>& out) = 0;
};

}  // namespace tarn::applogs
