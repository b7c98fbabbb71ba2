// The parser of administrator-declared custom sources ("tarn.custom." + name): plain lines,
// JSON objects, syslog lines and lines read with the administrator's own expression, whose named
// groups become fields. Immutable once built, so thread-safe. The zone must outlive the parser.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "applogs/parser.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/local_time.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarn::applogs {

// A syslog time: RFC 3339, or "Mon D hh:mm:ss" in the local zone in the year of `now`; a result
// more than one day after `now` is moved to the year before (a December line read in January).
std::optional<SysNanos> parseSyslogTime(std::string_view text, const platform::LocalZone& zone,
                                        SysNanos now);
// The first of RFC 3339, "YYYY-MM-DD hh:mm:ss.fff", "... ,fff", "YYYY-MM-DD hh:mm:ss",
// "YYYY-MM-DDThh:mm:ss.fff", "YYYY-MM-DDThh:mm:ss", "DD/Mon/YYYY:hh:mm:ss ±hhmm" and a syslog
// time that fits; local time unless the text has a zone.
std::optional<SysNanos> parseAnyTime(std::string_view text, const platform::LocalZone& zone,
                                     SysNanos now);

class GenericParser final : public Parser {
 public:
  // `format` is "", "plain", "json", "syslog" or "regex"; `regex` is compiled for "regex" only.
  // Fails with kInvalidArgument, naming the pattern, when it does not compile.
  static Result<std::shared_ptr<GenericParser>> New(
      std::string name, std::string format, std::string_view regex = {},
      const platform::LocalZone& zone = platform::SystemZone());
  GenericParser(std::string name, std::string format, std::unique_ptr<re2::RE2> regex,
                const platform::LocalZone& zone);
  ~GenericParser() override;

  // Every non-blank line gives one document, with the line as message when its format does not
  // fit.
  // JSON lines are read as a stream of members (json_stream.h).
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;
  // The same documents, JSON lines read through a decoded tree: what Parse does for a line whose
  // objects repeat a key, and the reference Parse is checked against.
  void ParseWithTree(const tail::Line& line, std::string_view deviceID,
                     std::vector<telemetry::Doc>& out);

  const std::string Name, Format, Dataset;

 private:
  void parse(const tail::Line& line, std::string_view deviceID, std::vector<telemetry::Doc>& out,
             bool tree);
  void parseRegex(const tail::Line& line, std::string_view deviceID,
                  std::vector<telemetry::Doc>& out) const;
  // A JSON line read as a stream into `doc`; false when the line must be read through the tree.
  bool jsonStream(std::string_view text, telemetry::Doc& doc, bool& hasMessage) const;

  const std::string jsonPrefix_;  // "custom." + Name: where json members go
  const platform::LocalZone& zone_;
  std::unique_ptr<re2::RE2> regex_, syslog_;
  std::vector<std::pair<int, std::string>> groups_;  // named groups of regex_, in group order
  std::vector<std::string> fields_;                  // "custom." + Name + "." + group name
  // What each of groups_ fills: a field of its own, "message", the time or "log.level".
  enum class Role : uint8_t { kField, kMessage, kTimestamp, kLevel };
  std::vector<Role> roles_;
  int timestampGroup_ = 0;                           // the "timestamp" group, 0 for none
  // Whether no name on the fields' paths holds a dot: the fields then go straight into the
  // object custom.<Name> under their group names, without splitting their paths per line.
  bool fieldsFlat_ = false;
  // Which of the fixed time readers read the last timestamp group: tried first for the next line
  // (they accept disjoint texts, so the order in which they are tried changes no result).
  mutable std::atomic<uint8_t> timeReader_{0};
};

}  // namespace tarn::applogs
