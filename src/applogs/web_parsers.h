// Parsers of the web servers' logs: access logs in the common or combined format (nginx, Apache,
// custom "combined"), nginx and Apache error logs, and the W3C extended format IIS writes. The
// access parser counts the lines it parsed, those with a request duration and those outside the
// format, for the collector's health checks. All parsers are thread-safe (the access and W3C
// parsers lock their state). The zone given to a constructor must outlive the parser.
#pragma once

#include <re2/stringpiece.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "applogs/parser.h"
#include "platform/local_time.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarn::applogs {

// "url.original", "url.path", "url.query" and "url.extension" of a request target.
void splitTarget(telemetry::Doc& doc, std::string_view target);
// The pieces splitTarget stores besides the whole target: the path before the first "?", the
// query after it, and the extension of the path's last segment ("" for a piece that is missing).
struct TargetParts {
  std::string_view path, query, extension;
};
TargetParts targetParts(std::string_view target);
// "event.outcome" of a status code: "failure" from 400, "success" below.
std::string_view outcomeOf(int64_t code);
// "http.response.status_code", "event.category" ["web"] and "event.outcome" (failure from 400).
void setStatus(telemetry::Doc& doc, int64_t code);

// The access expression's capture groups (12 pieces: the whole match and groups 1 to 11) of the
// lines servers mostly write, found without running the expression: no virtual-host prefix, spaces
// as the only white space. False whenever it is not sure (the expression then decides); where it
// returns true the groups are exactly those the expression gives.
bool ScanAccessLine(std::string_view line, re2::StringPiece* groups);

struct AccessStats {
  int64_t lines = 0;         // lines of the last interval that had any
  int64_t withDuration = 0;  // of those, lines with a readable duration
  int64_t unparsed = 0;      // lines outside the format since the previous stats
};

class AccessParser final : public Parser {
 public:
  explicit AccessParser(std::string dataset,
                        const platform::LocalZone& zone = platform::SystemZone());
  ~AccessParser() override;
  // Lines outside the format give no document and count as unparsed.
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;
  // The counts of the last interval with traffic, and the unparsed lines since the last call;
  // starts a new interval.
  AccessStats stats();

  const std::string Dataset;

 private:
  std::unique_ptr<re2::RE2> re_;
  std::mutex mu_;
  int64_t lines_ = 0, withDur_ = 0, unparsed_ = 0, lastLines_ = 0, lastDur_ = 0;
};

// "tarn.nginx.error": "2026/12/15 09:05:03 [error] 1234#1234: *5 message"; other lines give
// nothing.
class NginxErrorParser final : public Parser {
 public:
  explicit NginxErrorParser(const platform::LocalZone& zone = platform::SystemZone());
  ~NginxErrorParser() override;
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;

 private:
  const platform::LocalZone& zone_;
  std::unique_ptr<re2::RE2> re_, client_;
};

// "tarn.apache.error": "[Tue Dec 15 09:05:03.123456 2026] [core:error] [pid 1:tid 2] [client
// 10.0.0.1:5123] AH00128: ..."; other lines give nothing.
class ApacheErrorParser final : public Parser {
 public:
  explicit ApacheErrorParser(const platform::LocalZone& zone = platform::SystemZone());
  ~ApacheErrorParser() override;
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;

 private:
  const platform::LocalZone& zone_;
  std::unique_ptr<re2::RE2> re_, code_;
};

// The words after "#Fields:" on the last such line of the file (lines over 256 KiB end the scan),
// or an empty list when the file cannot be read or has none.
std::vector<std::string> readW3CFields(std::string_view path);

// W3C extended log lines, columns per file path from its latest "#Fields:" directive.
class W3CParser final : public Parser {
 public:
  explicit W3CParser(std::string dataset);
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;

  const std::string Dataset;

 private:
  struct Layout;  // the column names and where each field the parser reads is
  using Columns = std::shared_ptr<const Layout>;
  std::mutex mu_;
  std::map<std::string, Columns, std::less<>> fields_;
};

std::shared_ptr<W3CParser> NewW3CParser(std::string dataset);

}  // namespace tarn::applogs
