/*
 * Finds and parses the configuration files of MySQL, MariaDB, PostgreSQL and MongoDB into flat
 * maps of option name to text, and holds the path helpers that build the search patterns. An Env
 * carries the system folders; Join and Root turn them into patterns, GlobAll expands these into
 * existing files, and a reader for each format fills the map. Later assignments overwrite earlier
 * ones, so the order in which files are read decides which setting counts. The readers return no
 * errors: an unreadable file adds nothing. No state outlives a call, so each call sees the files
 * as they are now.
 */
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "applogs/discovery.h"
#include "base/format.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/glob.h"

namespace tarn::applogs {
namespace {

// Returns a view into the caller's text, not a copy; input made of blanks alone gives an empty
// view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// Strips whole runs of either quote character from each end without matching them up, so both
// "'a'" and a lone leading quote come down to the bare text.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The returned views point into `text`, which must outlive them. A final newline yields one more,
// empty line ("a\n" gives "a" and ""), which the readers skip; a "\r" stays on the line until it
// is trimmed.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string dirOf(const std::string& path) {
  size_t i = path.find_last_of("/\\");
  if (i == std::string::npos) return ".";
  if (i == 0) return path.substr(0, 1);
  return path.substr(0, i);
}

bool isDir(const std::string& path) {
  auto st = platform::StatFile(path);
  return st && st->Directory;
}

// Merges the server groups of one option file into `opts` and follows its include lines at the
// point where they stand, so settings after an include override the included ones. `section` is
// local to the call: an included file starts outside any group, and the including file is back in
// its own group afterwards.
void readMyCnfFile(const std::string& path, int depth, Options& opts, std::set<std::string>& seen,
                   bool& found) {
  // `seen` ends include cycles and keeps a file from being merged twice; the depth limit bounds
  // chains of different files (the top file is depth 0, so nine levels are read).
  if (depth > 8 || seen.count(path)) return;
  auto text = platform::ReadFile(path);
  if (!text) return;
  seen.insert(path);
  found = true;
  std::string section;
  for (std::string_view line : lines(*text)) {
    if (startsWith(line, "\xEF\xBB\xBF")) line.remove_prefix(3);
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // This test has to come before the one for "!include", which is a prefix of it.
    if (startsWith(line, "!includedir")) {
      std::string dir(trim(line.substr(11)));
      std::vector<std::string> files;
      for (const char* pat : {"*.cnf", "*.ini"}) {
        if (auto m = platform::ExpandGlob(platform::JoinPath(dir, pat))) {
          files.insert(files.end(), m->begin(), m->end());
        }
      }
      // The two patterns were expanded one after the other; sorting mixes their results, so that
      // "a.ini" is read before "b.cnf" and the last name wins whatever its extension.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) readMyCnfFile(f, depth + 1, opts, seen, found);
    } else if (startsWith(line, "!include")) {
      readMyCnfFile(std::string(trim(line.substr(8))), depth + 1, opts, seen, found);
    } else if (line[0] == '[') {
      std::string_view s = line;
      auto strip = [](char c) { return c == '[' || c == ']' || c == ' ' || c == '\t'; };
      while (!s.empty() && strip(s.front())) s.remove_prefix(1);
      while (!s.empty() && strip(s.back())) s.remove_suffix(1);
      section = AsciiLower(s);
    } else if (IsServerGroup(section)) {
      size_t eq = line.find('=');
      std::string key = AsciiLower(trim(line.substr(0, eq)));
      // Dashes and underscores are interchangeable in option names, so one spelling is stored:
      // "loose-Slow-Query-Log" ends up as "slow_query_log".
      std::replace(key.begin(), key.end(), '-', '_');
      if (startsWith(key, "loose_")) key.erase(0, 6);
      // An option without "=" is a switch: "slow-query-log" is stored as slow_query_log = "1", and
      // "skip-log-bin" as log_bin = "0".
      std::string value(1, '1');
      if (eq == std::string_view::npos) {
        if (startsWith(key, "skip_")) {
          key.erase(0, 5);
          value[0] = '0';
        }
      } else {
        std::string_view v = trim(line.substr(eq + 1));
        // A "#" begins a comment here only after a space: "D:/a#b.log # main" keeps "D:/a#b.log".
        if (size_t h = v.find(" #"); h != std::string_view::npos) v = trim(v.substr(0, h));
        value = std::string(trimQuotes(v));
      }
      opts[key] = value;
    }
  }
}

// Descends through the grouping objects until one has a string "Value" and stores that under the
// object's own key. The group names on the way are dropped, so the result has the same flat names
// as the option files.
void walkAuto(const nlohmann::json& obj, Options& opts) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it->is_object()) continue;
    auto v = it->find("Value");
    if (v != it->end() && v->is_string()) {
      opts[AsciiLower(it.key())] = v->get<std::string>();
    } else {
      walkAuto(*it, opts);
    }
  }
}

}  // namespace

// An empty base gives an empty result instead of a relative path. Callers rely on this: an unknown
// system folder makes the whole pattern empty, and it is then skipped.
std::string Env::Join(std::string_view base, std::initializer_list<std::string_view> parts) const {
  if (base.empty()) return {};
  std::string out(base);
  for (std::string_view p : parts) {
    // A base that already ends in a separator gets no second one; with a backslash separator a
    // trailing "/" counts too.
    if (!out.empty() && out.back() != sep && !(sep == '\\' && out.back() == '/')) out += sep;
    out += p;
  }
  return out;
}

std::string Env::Root(std::initializer_list<std::string_view> parts) const {
  if (systemDrive.empty()) return {};
  // The separator is added first because "C:" alone names the drive's current folder; "C:" with
  // "inetpub" becomes "C:\inetpub".
  return Join(systemDrive + sep, parts);
}

Env DefaultEnv(platform::Platform& os) {
  Env env;
  bool windows = os.Flavor() == platform::PathFlavor::kWindows;
  env.sep = windows ? '\\' : '/';
  // An unset and an empty variable are treated alike. Outside Windows there is no default, so the
  // folder stays empty and the patterns built on it vanish.
  auto var = [&](const char* name, const char* def) {
    auto v = os.Getenv(name);
    if (v && !v->empty()) return *v;
    return windows ? std::string(def) : std::string();
  };
  env.systemDrive = var("SystemDrive", "C:");
  env.programFiles = var("ProgramFiles", "C:\\Program Files");
  env.programData = var("ProgramData", "C:\\ProgramData");
  return env;
}

// Keeps the order of the patterns, which the option readers turn into precedence. Empty patterns
// and those that fail to expand are skipped, and a file matched by two patterns is listed twice.
std::vector<std::string> GlobAll(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    if (auto m = platform::ExpandGlob(p)) out.insert(out.end(), m->begin(), m->end());
  }
  return out;
}

bool IsOn(std::string_view v) {
  std::string s = AsciiLower(trim(v));
  return s == "1" || s == "on" || s == "yes" || s == "true" || s == "force" ||
         s == "force_plus_permanent";
}

// Expects the name in lower case, without brackets. The prefix tests accept groups for a
// particular server version, such as "mysqld-8.0", whichever version is installed.
bool IsServerGroup(std::string_view s) {
  return s == "mysqld" || s == "server" || s == "mariadb" || s == "mariadbd" ||
         s == "mysqld_safe" || startsWith(s, "mysqld-") || startsWith(s, "mariadb-") ||
         startsWith(s, "mariadbd-");
}

std::vector<std::string> MysqlConfigFiles(const Env& env) {
  return GlobAll({env.Join(env.programData, {"MySQL", "MySQL Server *", "my.ini"}),
                  env.Join(env.programFiles, {"MariaDB *", "data", "my.ini"})});
}

// All paths share one map and one `seen` set: a later file overrides an earlier one, and `found`
// is true as soon as one file could be read.
std::pair<Options, bool> ReadMyCnf(const std::vector<std::string>& paths) {
  Options opts;
  std::set<std::string> seen;
  bool found = false;
  for (const auto& p : paths) readMyCnfFile(p, 0, opts, seen, found);
  return {std::move(opts), found};
}

void ReadMysqldAuto(const std::string& path, Options& opts) {
  // A missing file or one that is not the expected JSON leaves `opts` as it was; parsing is asked
  // to report failure by a discarded value instead of an exception.
  auto text = platform::ReadFile(path);
  if (!text) return;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto it = j.find("mysql_server");
  if (it == j.end() || !it->is_object()) return;
  walkAuto(*it, opts);
}

MysqlInstall MysqlOptions(const Env& env) {
  MysqlInstall m;
  auto [opts, found] = ReadMyCnf(MysqlConfigFiles(env));
  m.opts = std::move(opts);
  m.installed = found;
  if (auto it = m.opts.find("datadir"); it != m.opts.end()) m.dataDir = it->second;
  if (!m.dataDir.empty()) {
    // Read after the option files because the server applies its persisted settings last; a value
    // here replaces the one from "my.ini". The data directory has to be known first, as the file
    // lies in it.
    ReadMysqldAuto(platform::JoinPath(m.dataDir, "mysqld-auto.cnf"), m.opts);
    if (isDir(m.dataDir)) m.installed = true;
  }
  return m;
}

Options ReadPGConf(const std::vector<std::string>& paths) {
  Options opts;
  for (const auto& path : paths) {
    auto text = platform::ReadFile(path);
    if (!text) continue;
    for (std::string_view line : lines(*text)) {
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      // The name ends at a blank or "=", since the equals sign is optional: "port 5432" and
      // "port=5432" give the same entry.
      size_t k = line.find_first_of(" \t=");
      std::string key = AsciiLower(line.substr(0, k));
      std::string_view raw;
      if (k != std::string_view::npos) {
        raw = trim(line.substr(k));
        if (!raw.empty() && raw[0] == '=') raw = trim(raw.substr(1));
      }
      std::string value;
      if (!raw.empty() && raw[0] == '\'') {
        for (size_t i = 1; i < raw.size(); ++i) {
          if (raw[i] == '\'') {
            // Two quotes in a row stand for one quote inside the value, a single one ends it:
            // 'it''s' # x gives it's, and the rest of the line is ignored.
            if (i + 1 < raw.size() && raw[i + 1] == '\'') {
              value += '\'';
              ++i;
              continue;
            }
            break;
          }
          value += raw[i];
        }
      } else {
        if (size_t h = raw.find('#'); h != std::string_view::npos) raw = raw.substr(0, h);
        value = std::string(trim(raw));
      }
      opts[key] = value;
    }
  }
  return opts;
}

std::vector<PgInstance> PgInstances(const Env& env) {
  std::vector<PgInstance> out;
  for (const auto& conf :
       GlobAll({env.Join(env.programFiles, {"PostgreSQL", "*", "data", "postgresql.conf"})})) {
    PgInstance inst;
    inst.opts = ReadPGConf({conf});
    auto it = inst.opts.find("data_directory");
    // The configuration file may lie apart from the data, so data_directory comes first and the
    // file's own folder is the fallback.
    inst.dataDir = it != inst.opts.end() && !it->second.empty() ? it->second : dirOf(conf);
    // Settings made with ALTER SYSTEM are kept in this file and override postgresql.conf, hence
    // the second pass over the same map.
    for (auto& [k, v] : ReadPGConf({platform::JoinPath(inst.dataDir, "postgresql.auto.conf")})) {
      inst.opts[k] = v;
    }
    out.push_back(std::move(inst));
  }
  return out;
}

std::vector<std::string> MongoConfigFiles(const Env& env) {
  return GlobAll({env.Join(env.programFiles, {"MongoDB", "Server", "*", "bin", "mongod.cfg"})});
}

// Reads the plain nested "key: value" part of YAML into dotted names. `stack` holds the open
// parent keys with their indents: "systemLog:" is pushed at indent 0, then "  path: x" at indent 2
// is stored as "systemLog.path". The bool is false when the file can't be read.
std::pair<Options, bool> ReadMongoConf(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return {{}, false};
  struct Level {
    size_t indent;
    std::string key;
  };
  std::vector<Level> stack;
  Options out;
  for (std::string_view line : lines(*text)) {
    std::string_view t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') indent++;
    // The first colon splits the line, so the one in a value such as "C:\data" survives. Lines
    // without a colon, such as simple list items, are skipped.
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    while (!stack.empty() && stack.back().indent >= indent) stack.pop_back();
    std::string_view value = trim(t.substr(colon + 1));
    if (size_t h = value.find(" #"); h != std::string_view::npos) value = trim(value.substr(0, h));
    // A comment right after the key ("systemLog:  # logging") leaves the value empty.
    if (!value.empty() && value[0] == '#') value = {};
    std::string key(trim(t.substr(0, colon)));
    std::string dotted;
    for (const auto& l : stack) dotted += l.key + ".";
    dotted += key;
    if (!value.empty()) {
      out[dotted] = std::string(trimQuotes(value));
    } else {
      stack.push_back(Level{indent, key});
    }
  }
  return {std::move(out), true};
}

// Works on the text alone, without asking the file system. With a backslash separator,
// "C:/a/./b/../c" becomes "C:\a\c"; an empty path becomes ".".
std::string CleanPath(std::string_view p, char sep) {
  auto isSep = [&](char c) { return c == '/' || (sep == '\\' && c == '\\'); };
  std::string prefix;  // volume and root, kept as they are
  size_t i = 0;
  if (sep == '\\' && p.size() >= 2 && p[1] == ':') {
    prefix = std::string(p.substr(0, 2));
    i = 2;
  }
  bool rooted = i < p.size() && isSep(p[i]);
  if (rooted) prefix += sep;
  std::vector<std::string_view> parts;
  while (i < p.size()) {
    while (i < p.size() && isSep(p[i])) i++;
    size_t j = i;
    while (j < p.size() && !isSep(p[j])) j++;
    std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it. With nothing left to cancel it is dropped below a root
      // and kept in a relative path, so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tarn::applogs
