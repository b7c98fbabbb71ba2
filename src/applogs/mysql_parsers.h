// Parsers of the MySQL and MariaDB logs: the error log (current and older format), the slow query
// log (entries of several lines, assembled per file), the general query log and the MariaDB audit
// plugin's log. The error, general and audit parsers hold no state and are thread-safe; the slow
// parser locks its pending entries and is thread-safe too. The zone given to a constructor must
// outlive the parser.
#pragma once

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

// "tarn.mysql.error": "2026-12-15T09:05:03.123456Z 12 [Warning] [MY-010055] [Server] ..." or
// "2026-12-15  9:05:03 12 [Note] ..." (local time); any other non-blank line as a plain document.
class MySQLErrorParser final : public Parser {
 public:
  explicit MySQLErrorParser(const platform::LocalZone& zone = platform::SystemZone());
  ~MySQLErrorParser() override;
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;

 private:
  const platform::LocalZone& zone_;
  std::unique_ptr<re2::RE2> current_, older_;
};

// "tarn.mysql.slowlog": one document per entry (comment lines, then statement lines up to one
// ending in ";"), carrying the identifier of the entry's first line. Entries are kept per path;
// an entry whose statement reaches 1 MiB is emitted as it stands and its further lines dropped.
class MySQLSlowParser final : public Parser, public Flusher {
 public:
  explicit MySQLSlowParser(const platform::LocalZone& zone = platform::SystemZone());
  ~MySQLSlowParser() override;
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;
  // Entries wait for their statement's end or the next entry; nothing leaves on a poll.
  void Flush(std::string_view deviceID, std::vector<telemetry::Doc>& out) override;
  // Emits every pending entry that holds statement lines and forgets the others.
  void FlushPending(std::string_view deviceID, std::vector<telemetry::Doc>& out) override;

  static constexpr size_t kMaxStatement = 1 << 20;

 private:
  // The pending entry of one path. An entry that was emitted keeps its node and buffers for the
  // path's next entry (Flush frees them), so a busy log allocates nothing per entry.
  struct Entry {
    bool open = false;  // false: no entry, the node waits for reuse
    std::string fileID;
    int64_t offset = 0;
    // The header lines slowDoc reads ("# User@Host:" and statistics lines); `headerLines` of
    // them are in use, the strings beyond keep their buffers.
    std::vector<std::string> header;
    size_t headerLines = 0;
    // The statement lines other than "SET timestamp=" ones, joined with line feeds as they come.
    std::string statement;
    size_t queryLines = 0;  // every statement line, "SET timestamp=" ones included
    bool timed = false;     // a "SET timestamp=" line gave `seconds`; the last one wins
    int64_t seconds = 0;
    size_t querySize = 0;
  };
  bool isSetTimestamp(std::string_view line, int64_t* seconds) const;
  telemetry::Doc slowDoc(std::string_view path, const Entry& e, std::string_view deviceID) const;
  static bool hasUserHost(const Entry& e);

  std::unique_ptr<re2::RE2> setTimestamp_, userHost_, stats_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> pending_;
  std::map<std::string, Entry, std::less<>>::iterator last_ = pending_.end();  // last looked up
};

std::shared_ptr<MySQLSlowParser> NewMySQLSlowParser(
    const platform::LocalZone& zone = platform::SystemZone());

// "tarn.mysql.general": tab-separated time, thread id with command, argument.
class MySQLGeneralParser final : public Parser {
 public:
  explicit MySQLGeneralParser(const platform::LocalZone& zone = platform::SystemZone());
  ~MySQLGeneralParser() override;
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;

 private:
  const platform::LocalZone& zone_;
  std::unique_ptr<re2::RE2> column_;
};

// "tarn.mariadb.audit": timestamp,serverhost,user,host,connectionid,queryid,operation,database,
// object,retcode. Lines outside that shape give nothing.
class MariaDBAuditParser final : public Parser {
 public:
  explicit MariaDBAuditParser(const platform::LocalZone& zone = platform::SystemZone());
  void Parse(const tail::Line& line, std::string_view deviceID,
             std::vector<telemetry::Doc>& out) override;

 private:
  const platform::LocalZone& zone_;
};

}  // namespace tarn::applogs
