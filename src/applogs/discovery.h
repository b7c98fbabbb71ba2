// Where the servers' logs are: the platform locations discovery depends on, the readers of the
// servers' own configuration files (MySQL/MariaDB option files and persisted variables,
// postgresql.conf, the YAML subset of mongod.cfg) and the built-in module table with each
// module's log sources and configuration checks. Nothing here reports an error: unreadable or
// missing files, bad JSON, invalid patterns and failing tools yield fewer sources or checks.
// Thread-safe (no shared state).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applogs/parser.h"
#include "base/cancel.h"
#include "health/check.h"
#include "platform/platform.h"

namespace tarn::applogs {

// Platform locations, fixed when the collector is made. Paths are joined with `sep` ("\" on
// Windows, "/" elsewhere, so a folder laid out like a Windows machine is found the same way). An
// empty location contributes nothing.
struct Env {
  std::string systemDrive;
  std::string programFiles;
  std::string programData;
  char sep = '\\';
  // Where Debian-style MariaDB installs keep their option files; a location of its own so tests
  // do not depend on the build machine.
  std::string mariadbConfDir = "/etc/mysql/mariadb.conf.d";

  // `base` joined with `parts`; "" when base is empty.
  std::string Join(std::string_view base, std::initializer_list<std::string_view> parts) const;
  // The parts under the system drive's root directory.
  std::string Root(std::initializer_list<std::string_view> parts) const;
};

// On Windows "SystemDrive", "ProgramFiles" and "ProgramData" with their defaults ("C:",
// "C:\Program Files", "C:\ProgramData"); elsewhere the same variables, unset ones left empty.
Env DefaultEnv(platform::Platform& os);

// Every match of each pattern, pattern by pattern; empty and invalid patterns contribute nothing.
std::vector<std::string> GlobAll(const std::vector<std::string>& patterns);

using Options = std::map<std::string, std::string>;

// "1", "on", "yes", "true", "force", "force_plus_permanent" (trimmed, any case).
bool IsOn(std::string_view v);
bool IsServerGroup(std::string_view section);
std::vector<std::string> MysqlConfigFiles(const Env& env);
// The server groups' options of all files (with their includes), and whether any file was read.
std::pair<Options, bool> ReadMyCnf(const std::vector<std::string>& paths);
// Adds the persisted variables of mysqld-auto.cnf at `path` to `opts`.
void ReadMysqldAuto(const std::string& path, Options& opts);
struct MysqlInstall {
  Options opts;
  std::string dataDir;
  bool installed = false;
};
MysqlInstall MysqlOptions(const Env& env);

Options ReadPGConf(const std::vector<std::string>& paths);
struct PgInstance {
  Options opts;
  std::string dataDir;
};
std::vector<PgInstance> PgInstances(const Env& env);

std::vector<std::string> MongoConfigFiles(const Env& env);
// Dotted keys of the scalar entries; false when the file cannot be read.
std::pair<Options, bool> ReadMongoConf(const std::string& path);

// Lexical clean of a pattern: repeated separators, "." and ".." resolved (both separators
// count, and become `sep`, when `sep` is "\").
std::string CleanPath(std::string_view p, char sep);

// One log-file pattern and the parser of its lines. A null parser means the format has no parser
// in this build: the pattern is then not tailed at all.
struct Source {
  std::string glob;
  std::shared_ptr<Parser> parser;
};

// The request counters of an access-log parser, read and reset by Health.
struct AccessCounts {
  int64_t lines = 0;         // lines of the last interval that had any
  int64_t withDuration = 0;  // of those, lines that carried a request duration
  int64_t unparsed = 0;      // lines not in the access format since the previous call
};
class AccessCounters {
 public:
  virtual ~AccessCounters() = default;
  virtual AccessCounts TakeCounts() = 0;
};

struct Checks {
  std::vector<health::Check> checks;
  bool installed = false;
};

// One kind of server (or a custom source).
struct Module {
  std::string id;
  std::vector<std::string> procs;  // image names, lower case without ".exe"; empty: not watched
  std::function<std::vector<Source>(const Env&)> sources;
  std::function<Checks(const Env&, const CancelToken&)> inspect;  // may be empty
  std::shared_ptr<Parser> access;                                 // its counters feed Health
  std::string durationHint;
  bool custom = false;
};

// Builders of the format parsers. A builder left empty leaves its slot without a parser (its
// patterns are not tailed). Stateful parsers are built once per module.
struct Parsers {
  std::function<std::shared_ptr<Parser>(std::string dataset)> access;  // combined/common
  std::function<std::shared_ptr<Parser>(std::string dataset)> w3c;
  std::function<std::shared_ptr<Parser>()> nginxError, apacheError;
  std::function<std::shared_ptr<Parser>()> mysqlError, mysqlSlow, mysqlGeneral, mariadbAudit;
  std::function<std::shared_ptr<Parser>()> postgres, postgresCSV;
  std::function<std::shared_ptr<Parser>()> mongo, mongoAudit, mssqlErrorlog;
  // Custom sources: "" / "plain", "json", "syslog" or "regex" (with its compiled pattern's text).
  std::function<std::shared_ptr<Parser>(std::string name, std::string format, std::string pattern)>
      generic;
  // Wraps `inner` so that records span lines, each starting with a line matching `start`.
  std::function<std::shared_ptr<Parser>(std::shared_ptr<Parser> inner, std::string start)>
      multiline;
};

// The parsers of this build (parsers_table.cc: the one place they are plugged in).
Parsers BuiltInParsers();

// The built-in table, in order: nginx, apache, iis, mysql, postgresql, mongodb, mssql. `os` runs
// the SQL Server audit query (Windows only).
std::vector<Module> BuiltInModules(const Parsers& parsers, platform::Platform& os);

}  // namespace tarn::applogs
