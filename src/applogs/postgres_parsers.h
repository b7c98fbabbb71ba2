// Parsers of the PostgreSQL server log: text lines whose prefix starts with the time and the
// bracketed process ID, JSON lines (told apart line by line), and CSV records whose quoted fields
// may span several lines. All produce "tarn.postgresql.log". PostgresParser holds no state;
// PostgresCSVParser locks its pending records. Both are thread-safe. The zone given to a
// constructor must outlive the parser.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "applogs/parser.h"
#include "base/time.h"
#include "platform/local_time.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarn::applogs {

// Reads a PostgreSQL log time ("2026-12-15 09:05:03.123 CET", "... UTC", "... +03"); "UTC",
// "UT", "GMT" and "Z" are UTC, any other abbreviation is read in the local zone. The current time
// when nothing fits.
SysNanos parsePGTime(std::string_view text, const platform::LocalZone& zone);

class PostgresParser final : public Parser {
 public:
  explicit PostgresParser(const platform::LocalZone& zone = platform::SystemZone());
  ~PostgresParser() override;
  // JSON lines are read as a stream of members (json_stream.h).
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;
  // The same documents, JSON lines read through a decoded tree: what Parse does for a line whose
  // object repeats a key, and the reference Parse is checked against.
  void ParseWithTree(const tail::Line& line, std::string_view deviceID,
                     std::vector<telemetry::Doc>& out);

  // Adds the fields a message implies (duration, connection source, failed authentication).
  void pgMessageFields(telemetry::Doc& doc, std::string_view message) const;

 private:
  void parse(const tail::Line& line, std::string_view deviceID, std::vector<telemetry::Doc>& out,
             bool tree);
  void postgresJSON(const tail::Line& line, std::string_view deviceID,
                    std::vector<telemetry::Doc>& out, bool tree) const;

  const platform::LocalZone& zone_;
  std::unique_ptr<re2::RE2> line_, pair_, userAtDb_, duration_;
};

// CSV records, one pending per path. A record stays pending while its count of double quotes is
// odd, up to 1 MiB of text; it carries the identifier of its first line.
class PostgresCSVParser final : public Parser {
 public:
  explicit PostgresCSVParser(const platform::LocalZone& zone = platform::SystemZone());
  ~PostgresCSVParser() override;
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;

  static constexpr size_t kMaxRecord = 1 << 20;

 private:
  struct Record {
    std::string path, fileID, firstText;
    int64_t offset = 0;
    std::string text;
    size_t quotes = 0;  // double quotes in text so far, kept so a line is counted once
  };
  void parseRecord(const tail::Line& first, std::string_view text, std::string_view deviceID,
                   std::vector<telemetry::Doc>& out);

  const platform::LocalZone& zone_;
  PostgresParser messages_;
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> pending_;
};

std::shared_ptr<PostgresCSVParser> NewPostgresCSVParser(
    const platform::LocalZone& zone = platform::SystemZone());

}  // namespace tarn::applogs
