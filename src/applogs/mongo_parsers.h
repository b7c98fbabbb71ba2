// Parsers of the MongoDB server log (4.4+ structured JSON lines, "tarn.mongodb.log") and its JSON
// audit log ("tarn.mongodb.audit"). Stateless and thread-safe.
#pragma once

#include "applogs/parser.h"

namespace tarn::applogs {

// Lines that are not JSON objects become plain documents.
class MongoParser final : public Parser {
 public:
  // Reads the line as a stream of members (json_stream.h).
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;
  // The same documents through a decoded JSON tree: what Parse does for a line whose objects
  // repeat a key, and the reference Parse is checked against.
  void ParseWithTree(const tail::Line& line, std::string_view deviceID,
                     std::vector<telemetry::Doc>& out);
};

// Lines that are not JSON objects give nothing.
class MongoAuditParser final : public Parser {
 public:
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;
  // As MongoParser::ParseWithTree.
  void ParseWithTree(const tail::Line& line, std::string_view deviceID,
                     std::vector<telemetry::Doc>& out);
};

}  // namespace tarn::applogs
