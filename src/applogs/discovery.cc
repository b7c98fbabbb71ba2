/*
 * Describes the built-in servers: where each one's logs lie, which parser reads them and which
 * logging settings deserve advice. BuiltInModules builds one Module per server, and each builder
 * creates its parsers once and captures them in the `sources` function, so repeated discovery
 * returns the same parser objects. `sources` and `inspect` read the server's configuration afresh
 * on each call and therefore follow edits made while the program runs. Configured log paths are
 * listed before the conventional install locations. A parser whose factory is absent is null, and
 * its patterns are still returned.
 */
#include "applogs/discovery.h"

#include <algorithm>

#include "base/format.h"
#include "platform/file_status.h"
#include "platform/glob.h"

namespace tarn::applogs {
namespace {

// Added to the advice of each MySQL and MariaDB check, because the checks judge files and never
// ask the running server.
constexpr std::string_view kMysqlSuffix =
    " (read from the option files; settings changed only at runtime are not visible)";

// Both overloads turn an empty factory into a null parser; calling an empty std::function would
// throw.
std::shared_ptr<Parser> make(const std::function<std::shared_ptr<Parser>()>& f) {
  return f ? f() : nullptr;
}
std::shared_ptr<Parser> make(const std::function<std::shared_ptr<Parser>(std::string)>& f,
                             std::string dataset) {
  return f ? f(std::move(dataset)) : nullptr;
}

// Accepts both separators whatever the platform. "C:\x" and "\x" are absolute; "C:x" is not, as it
// depends on the drive's current folder.
bool isAbs(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

bool isDir(const std::string& path) {
  auto st = platform::StatFile(path);
  return st && st->Directory;
}

// A missing option and an empty one look the same to the callers.
std::string opt(const Options& o, const std::string& k) {
  auto it = o.find(k);
  return it == o.end() ? std::string() : it->second;
}

Module nginxModule(const Parsers& p) {
  Module m;
  m.id = "nginx";
  m.procs = {"nginx"};
  // The module and its sources share this one parser object, so what it learns while reading
  // access logs can be seen through `access`.
  m.access = make(p.access, "tarn.nginx.access");
  m.durationHint =
      "append $request_time to the nginx log_format used by access_log so latency rules (73, 74) "
      "work";
  auto access = m.access;
  auto errors = make(p.nginxError);
  m.sources = [access, errors](const Env& env) {
    std::string folder = env.Root({"nginx*", "logs"});
    // With no system drive known there is no folder to search; joining onto the empty string would
    // give empty patterns.
    if (folder.empty()) return std::vector<Source>{};
    return std::vector<Source>{{env.Join(folder, {"*access*.log"}), access},
                               {env.Join(folder, {"*error*.log"}), errors}};
  };
  return m;
}

Module apacheModule(const Parsers& p) {
  Module m;
  m.id = "apache";
  m.procs = {"httpd", "apache2"};
  m.access = make(p.access, "tarn.apache.access");
  m.durationHint =
      "append %D to the Apache LogFormat used by CustomLog so latency rules (73, 74) work";
  auto access = m.access;
  auto errors = make(p.apacheError);
  m.sources = [access, errors](const Env& env) {
    std::vector<Source> out;
    // The two usual Windows layouts, the plain Apache24 folder and XAMPP, are both listed; whether
    // they exist is not tested here.
    for (const std::string& dir :
         {env.Root({"Apache24", "logs"}), env.Root({"xampp", "apache", "logs"})}) {
      if (dir.empty()) continue;
      out.push_back({env.Join(dir, {"access.log"}), access});
      out.push_back({env.Join(dir, {"error.log"}), errors});
    }
    return out;
  };
  return m;
}

// Sets no process names and no `access` parser, unlike the nginx and Apache modules. The "W3SVC*"
// wildcard covers the log folder of each site.
Module iisModule(const Parsers& p) {
  Module m;
  m.id = "iis";
  auto w3c = make(p.w3c, "tarn.iis.access");
  m.sources = [w3c](const Env& env) {
    std::string pat = env.Root({"inetpub", "logs", "LogFiles", "W3SVC*", "*.log"});
    if (pat.empty()) return std::vector<Source>{};
    return std::vector<Source>{{pat, w3c}};
  };
  return m;
}

Module mysqlModule(const Parsers& p) {
  Module m;
  m.id = "mysql";
  m.procs = {"mysqld", "mariadbd"};
  auto errors = make(p.mysqlError), slow = make(p.mysqlSlow), general = make(p.mysqlGeneral),
       audit = make(p.mariadbAudit);
  m.sources = [=](const Env& env) {
    MysqlInstall my = MysqlOptions(env);
    std::vector<Source> out;
    // Turns an option into a log path, or an empty string when it names no file. A bare
    // "log-error" line is stored as "1" and its skip form as "0", so switch values are not taken
    // for file names. A relative name is placed in the data directory: "db1.err" with "D:\db"
    // gives "D:\db\db1.err".
    auto path = [&](const std::string& key) -> std::string {
      std::string v = opt(my.opts, key);
      if (v.empty() || v == "0" || IsOn(v)) return {};
      if (isAbs(v) || my.dataDir.empty()) return v;
      return env.Join(my.dataDir, {v});
    };
    if (auto e = path("log_error"); !e.empty()) out.push_back({e, errors});
    if (auto s = path("slow_query_log_file"); !s.empty()) out.push_back({s, slow});
    if (auto a = path("server_audit_file_path"); !a.empty()) out.push_back({a, audit});
    // The file name can be configured while the log is switched off, so the switch is checked as
    // well.
    if (auto g = path("general_log_file"); !g.empty() && IsOn(opt(my.opts, "general_log"))) {
      out.push_back({g, general});
    }
    // Adds the servers' customary file names in one folder, for installations that set no paths.
    // An empty folder, from an unknown system folder or data directory, adds nothing.
    auto defaults = [&](const std::string& dir) {
      if (dir.empty()) return;
      out.push_back({env.Join(dir, {"*.err"}), errors});
      out.push_back({env.Join(dir, {"*-slow.log"}), slow});
      out.push_back({env.Join(dir, {"server_audit.log"}), audit});
    };
    defaults(env.Join(env.programData, {"MySQL", "MySQL Server *", "Data"}));
    defaults(env.Join(env.programFiles, {"MariaDB *", "data"}));
    defaults(my.dataDir);
    return out;
  };
  m.inspect = [](const Env& env, const CancelToken&) {
    Checks out;
    MysqlInstall my = MysqlOptions(env);
    // Without an installation there is no advice to give, and the result stays "not installed".
    if (!my.installed) return out;
    out.installed = true;
    // Decides which of the two product-specific checks is added below. One sign is enough: an
    // audit plugin option, an option file under a MariaDB path, or the MariaDB configuration
    // folder.
    bool mariadb = false;
    for (const auto& [k, v] : my.opts) {
      if (k.starts_with("server_audit")) mariadb = true;
    }
    for (const auto& f : MysqlConfigFiles(env)) {
      if (AsciiLower(f).find("mariadb") != std::string::npos) mariadb = true;
    }
    if (!env.mariadbConfDir.empty() && isDir(env.mariadbConfDir)) mariadb = true;
    auto add = [&](const char* id, const char* name, bool ok, std::string_view advice) {
      out.checks.push_back(
          health::Check{id, name, ok, std::string(advice) + std::string(kMysqlSuffix)});
    };
    add("mysql.slow_query_log", "MySQL slow query log", IsOn(opt(my.opts, "slow_query_log")),
        "set slow_query_log=ON and long_query_time for slow-query alerts (rule 85)");
    add("mysql.deadlock_logging", "MySQL deadlock logging",
        IsOn(opt(my.opts, "innodb_print_all_deadlocks")),
        "set innodb_print_all_deadlocks=ON so deadlocks reach the error log (rule 84)");
    if (!mariadb) {
      // Only the exact value "3" passes; an option that is not set fails too, since the server's
      // default is lower.
      add("mysql.log_error_verbosity", "MySQL error log verbosity",
          opt(my.opts, "log_error_verbosity") == "3",
          "set log_error_verbosity=3 so aborted connections and deadlock reports reach the error "
          "log (rules 83, 84)");
    } else {
      add("mariadb.server_audit", "MariaDB audit plugin",
          IsOn(opt(my.opts, "server_audit_logging")),
          "load the server_audit plugin and set server_audit_logging=ON "
          "(server_audit_events=CONNECT,QUERY_DDL,QUERY_DCL) for login and privilege auditing");
    }
    return out;
  };
  return m;
}

Module postgresModule(const Parsers& p) {
  Module m;
  m.id = "postgresql";
  m.procs = {"postgres", "postmaster"};
  auto text = make(p.postgres), csv = make(p.postgresCSV);
  m.sources = [=](const Env& env) {
    std::vector<Source> out;
    for (const auto& inst : PgInstances(env)) {
      // Without the collector the server writes no log files of its own, so the configured folder
      // is left out. The default folder further down is listed regardless.
      if (!IsOn(opt(inst.opts, "logging_collector"))) continue;
      std::string dir = opt(inst.opts, "log_directory");
      if (dir.empty()) dir = "log";
      // A relative log_directory is relative to the data directory: "log" under "E:\pg" becomes
      // "E:\pg\log".
      if (!isAbs(dir)) dir = env.Join(inst.dataDir, {dir});
      out.push_back({env.Join(dir, {"*.log"}), text});
      // JSON logs go to the same parser as the plain text ones; CSV has its own.
      out.push_back({env.Join(dir, {"*.json"}), text});
      out.push_back({env.Join(dir, {"*.csv"}), csv});
    }
    std::string def = env.Join(env.programFiles, {"PostgreSQL", "*", "data", "log"});
    if (!def.empty()) {
      out.push_back({env.Join(def, {"*.log"}), text});
      out.push_back({env.Join(def, {"*.csv"}), csv});
    }
    return out;
  };
  m.inspect = [](const Env& env, const CancelToken&) {
    Checks out;
    auto instances = PgInstances(env);
    if (instances.empty()) return out;
    out.installed = true;
    // Both start true and one instance can turn them false: with "1000" in one instance and no
    // setting in another, the slow-statement check fails for the host.
    bool conn = true, slow = true;
    for (const auto& inst : instances) {
      std::string c = AsciiLower(opt(inst.opts, "log_connections"));
      // Tests for the "off" spellings, not with IsOn, so that a value which is neither, such as a
      // list of connection stages, counts as logging.
      if (c.empty() || c == "off" || c == "false" || c == "0" || c == "no") conn = false;
      std::string d = opt(inst.opts, "log_min_duration_statement");
      while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.pop_back();
      while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.erase(0, 1);
      // The setting is a threshold: "-1" or nothing disables it, while "0" logs each statement and
      // therefore passes.
      if (d.empty() || d == "-1") slow = false;
    }
    out.checks.push_back(
        {"postgresql.log_connections", "PostgreSQL connection logging", conn,
         "set log_connections=on (and log_disconnections) so logins and their sources are "
         "recorded"});
    out.checks.push_back(
        {"postgresql.slow_statements", "PostgreSQL slow statement logging", slow,
         "set log_min_duration_statement (e.g. 1000 ms) to record slow statements with their "
         "duration"});
    return out;
  };
  return m;
}

Module mongoModule(const Parsers& p) {
  Module m;
  m.id = "mongodb";
  m.procs = {"mongod"};
  auto log = make(p.mongo), audit = make(p.mongoAudit);
  m.sources = [=](const Env& env) {
    std::vector<Source> out;
    for (const auto& f : MongoConfigFiles(env)) {
      auto [c, ok] = ReadMongoConf(f);
      if (!ok) continue;
      // The destination is checked too, because a path means nothing when the log goes to syslog
      // or the console.
      if (opt(c, "systemLog.destination") == "file" && !opt(c, "systemLog.path").empty()) {
        out.push_back({opt(c, "systemLog.path"), log});
      }
      // The audit log can also be written as BSON, which is not line text, so the format must be
      // JSON as well.
      if (opt(c, "auditLog.destination") == "file" &&
          AsciiLower(opt(c, "auditLog.format")) == "json" && !opt(c, "auditLog.path").empty()) {
        out.push_back({opt(c, "auditLog.path"), audit});
      }
    }
    std::string def = env.Join(env.programFiles, {"MongoDB", "Server", "*", "log", "mongod.log"});
    if (!def.empty()) out.push_back({def, log});
    return out;
  };
  m.inspect = [](const Env& env, const CancelToken&) {
    Checks out;
    for (const auto& f : MongoConfigFiles(env)) {
      auto [c, ok] = ReadMongoConf(f);
      if (!ok) continue;
      out.installed = true;
      out.checks.push_back({"mongodb.log_file", "MongoDB log file",
                            opt(c, "systemLog.destination") == "file",
                            "set systemLog.destination: file and systemLog.path in mongod.conf so "
                            "the log can be collected"});
      // The first readable configuration speaks for the host; with several versions installed the
      // check is still added once.
      break;
    }
    return out;
  };
  return m;
}

// Used for collecting as well as for detecting the installation, so both agree. The pattern ends
// in the bare name, which leaves out rotated files such as "ERRORLOG.1".
std::string errorlogPattern(const Env& env) {
  return env.Join(env.programFiles,
                  {"Microsoft SQL Server", "MSSQL*.*", "MSSQL", "Log", "ERRORLOG"});
}

Module mssqlModule(const Parsers& p, platform::Platform& os) {
  Module m;
  m.id = "mssql";
  m.procs = {"sqlservr"};
  auto errorlog = make(p.mssqlErrorlog);
  m.sources = [=](const Env& env) {
    std::string pat = errorlogPattern(env);
    if (pat.empty()) return std::vector<Source>{};
    return std::vector<Source>{{pat, errorlog}};
  };
  // Holds `os` by reference, so the platform object must outlive the module.
  m.inspect = [&os](const Env& env, const CancelToken& cancel) {
    Checks out;
    out.installed = !GlobAll({errorlogPattern(env)}).empty();
    // The audit events live in the Windows Application log; elsewhere there is nothing to ask.
    if (!out.installed || os.Flavor() != platform::PathFlavor::kWindows) return out;
    // Asks for one matching event, newest first, since its mere existence answers the question; a
    // large log need not be read out in full.
    platform::ToolRun run({"wevtutil", "qe", "Application", "/q:*[System[(EventID=33205)]]", "/c:1",
                           "/rd:true", "/f:text"});
    run.limit = std::chrono::seconds(30);
    run.cancel = cancel;
    std::string text;
    // A failed run or a non-zero exit leaves `text` empty and is reported like an empty answer:
    // the check does not pass.
    if (auto r = os.RunTool(run); r && r->exit_code == 0) text = r->out;
    bool any = text.find_first_not_of(" \t\r\n") != std::string::npos;
    out.checks.push_back(
        {"mssql.audit", "SQL Server Audit to the Application log", any,
         "create a SQL Server Audit with TO APPLICATION_LOG and an audit specification (e.g. "
         "SUCCESSFUL_LOGIN_GROUP, FAILED_LOGIN_GROUP, SERVER_ROLE_MEMBER_CHANGE_GROUP); no event "
         "33205 has been logged"});
    return out;
  };
  return m;
}

}  // namespace

// The order is fixed and carries over to callers that walk the list. `os` is kept by the SQL
// Server module alone.
std::vector<Module> BuiltInModules(const Parsers& parsers, platform::Platform& os) {
  std::vector<Module> out;
  out.push_back(nginxModule(parsers));
  out.push_back(apacheModule(parsers));
  out.push_back(iisModule(parsers));
  out.push_back(mysqlModule(parsers));
  out.push_back(postgresModule(parsers));
  out.push_back(mongoModule(parsers));
  out.push_back(mssqlModule(parsers, os));
  return out;
}

}  // namespace tarn::applogs
