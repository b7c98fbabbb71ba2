/*
 * Runs the config file readers and two text helpers against known input and compares the results.
 * Input is either a fixture copied or read from the test data, or a small text written into a
 * temporary directory. The readers are called with full paths and hand back option maps, so the
 * tests mostly look up keys after one call. Tables run many inputs through one test, with the
 * input in the failure trace.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "applogs/discovery.h"
#include "support/temp_dir.h"

namespace tarn::applogs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Names are appended with no separator in between, so the macro's value has to end with one.
const std::string kData = APPLOGS_TESTDATA;

// A file that cannot be opened gives an empty string, so a misspelt fixture name shows up later as
// failed option checks.
std::string fixture(const std::string& name) {
  std::ifstream in(kData + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies a fixture into `dst`, with "@DIR@" standing for `dir`.
void place(const std::string& name, const fs::path& dst, const std::string& dir) {
  std::string text = fixture(name);
  // The search starts from the beginning after every replacement, so `dir` must not contain the
  // marker itself or the loop would not end.
  for (size_t i; (i = text.find("@DIR@")) != std::string::npos;) text.replace(i, 5, dir);
  fs::create_directories(dst.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // reader opens the file.
  std::ofstream(dst, std::ios::binary) << text;
}

void put(const fs::path& dst, std::string_view text) {
  fs::create_directories(dst.parent_path());
  std::ofstream(dst, std::ios::binary) << text;
}

TEST(ReadMyCnf, DebianMariaDBWithIncludeDirs) {
  TempDir dir;
  const std::string d = dir.str();
  place("debian12/my.cnf", dir.path() / "mysql/my.cnf", d);
  place("debian12/50-server.cnf", dir.path() / "mysql/mariadb.conf.d/50-server.cnf", d);
  place("debian12/50-mysqld_safe.cnf", dir.path() / "mysql/mariadb.conf.d/50-mysqld_safe.cnf", d);
  // *.cnf and *.ini sorted together: 60-b.ini comes after 50-*.cnf and before 70-c.cnf.
  put(dir.path() / "mysql/conf.d/60-b.ini", "[mysqld]\norder=ini\n");
  put(dir.path() / "mysql/conf.d/70-c.cnf", "[mysqld]\norder=cnf\n");
  // This file includes my.cnf again, so the read has to cope with a cycle. The last value wins:
  // `order` goes from first to ini to cnf. Reading the *.cnf files before the *.ini ones would
  // leave "ini".
  put(dir.path() / "mysql/conf.d/10-a.cnf",
      "[mysqld]\norder=first\n!include " + d + "/mysql/my.cnf\n");
  auto [opts, found] = ReadMyCnf({dir.File("mysql/my.cnf")});
  EXPECT_TRUE(found);
  EXPECT_EQ(opts["bind_address"], "127.0.0.1");
  EXPECT_EQ(opts["log_error"], "0");  // skip_log_error in [mysqld_safe]
  EXPECT_EQ(opts["syslog"], "1");
  EXPECT_EQ(opts["order"], "cnf");
  // The count comes before the lookup because operator[] inserts a missing key and would make the
  // count 1 either way.
  EXPECT_EQ(opts.count("socket"), 1u);  // from [mysqld_safe], not from [client-server]
  EXPECT_EQ(opts["socket"], "/run/mysqld/mysqld.sock");
  EXPECT_EQ(opts.count("port"), 0u);
}

TEST(ReadMyCnf, Rules) {
  TempDir dir;
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  };
  // Dashes become underscores and a bare name means "1". In loose-skip-name-resolve the loose-
  // prefix is dropped and skip- turns the value into "0", giving name_resolve=0. Settings before
  // the first section, or under [client] or [embedded], are left out, while a byte order mark and
  // a section such as [MySQLD-8.0] are accepted.
  const Case cases[] = {
      {"[mysqld]\nlog-error = host.err\nslow-query-log\nloose-skip-name-resolve\ndatadir=C:/data\n",
       {{"log_error", "host.err"},
        {"slow_query_log", "1"},
        {"name_resolve", "0"},
        {"datadir", "C:/data"}}},
      {"[client]\nport=1\n[mysqld]\nport=2\n", {{"port", "2"}}},
      {"port=0\n[mysqld]\nx = 'quoted value' # comment\n", {{"x", "quoted value"}}},
      {"\xEF\xBB\xBF[MySQLD-8.0]\n  ; c\n# c\nA-B=\"v\"\n", {{"a_b", "v"}}},
      {"[mariadbd]\n[server]\ns=1\n[embedded]\ne=1\n", {{"s", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(dir.path() / "x.cnf", c.text);
    auto [opts, found] = ReadMyCnf({dir.File("x.cnf")});
    EXPECT_TRUE(found);
    // Comparing the whole map also catches keys leaking in from sections that should be skipped.
    EXPECT_EQ(opts, (Options(c.want.begin(), c.want.end())));
  }
  // Include cycles end; a missing file reads nothing.
  put(dir.path() / "a.cnf", "!include " + dir.File("b.cnf") + "\n[mysqld]\na=1\n");
  put(dir.path() / "b.cnf", "!include " + dir.File("a.cnf") + "\n[mysqld]\nb=1\n");
  // Two keys mean that both files still had their own setting read after the include line that
  // closes the cycle.
  EXPECT_EQ(ReadMyCnf({dir.File("a.cnf")}).first.size(), 2u);
  EXPECT_FALSE(ReadMyCnf({dir.File("missing.cnf")}).second);
}

TEST(ReadMysqldAuto, FlatAndNestedShapes) {
  for (const char* name : {"mysqld-auto-flat.cnf", "mysqld-auto-nested.cnf"}) {
    SCOPED_TRACE(name);
    // The map starts with the opposite value, so the test shows that the auto file overrides
    // options read earlier.
    Options opts{{"innodb_print_all_deadlocks", "OFF"}};
    ReadMysqldAuto(kData + name, opts);
    EXPECT_EQ(opts["innodb_print_all_deadlocks"], "ON");
    EXPECT_EQ(opts["log_error_verbosity"], "3");
  }
  Options untouched{{"a", "1"}};
  ReadMysqldAuto(kData + "postgresql-windows.conf", untouched);  // not JSON
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(ReadPGConf, Table) {
  TempDir dir;
  struct Case {
    std::string line, key, want;
  };
  // Quotes protect a hash, a doubled quote stands for one, names are lowercased, and the equals
  // sign may be missing.
  const Case cases[] = {
      {"log_directory = 'pg_log'\t\t# directory", "log_directory", "pg_log"},
      {"x = 'it''s'", "x", "it's"},
      {"Logging_Collector=on # yes", "logging_collector", "on"},
      {"port 5432", "port", "5432"},
      {"s = 'a # b' # c", "s", "a # b"},
      {"bare", "bare", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    put(dir.path() / "p.conf", "# comment\n\n" + c.line + "\n");
    auto opts = ReadPGConf({dir.File("p.conf")});
    EXPECT_EQ(opts[c.key], c.want);
  }
  auto deb = ReadPGConf({kData + "postgresql-debian12.conf"});
  EXPECT_EQ(deb["data_directory"], "/var/lib/postgresql/15/main");
  EXPECT_EQ(deb["log_line_prefix"], "%m [%p] %q%u@%d ");
  EXPECT_EQ(deb.count("logging_collector"), 0u);
}

TEST(ReadMongoConf, WindowsInstallerAndCommentAfterKey) {
  for (const char* name : {"mongod-windows.cfg", "mongod-comment.cfg"}) {
    SCOPED_TRACE(name);
    // Nested sections come back as dotted keys, so `path` under `systemLog` is found as
    // systemLog.path.
    auto [c, ok] = ReadMongoConf(kData + name);
    ASSERT_TRUE(ok);
    EXPECT_EQ(c["systemLog.destination"], "file");
    EXPECT_EQ(c["systemLog.path"], "C:\\Program Files\\MongoDB\\Server\\7.0\\log\\mongod.log");
    EXPECT_EQ(c["net.port"], "27017");
  }
  EXPECT_FALSE(ReadMongoConf(kData + "missing.cfg").second);
}

TEST(CleanPath, Table) {
  struct Case {
    std::string in;
    char sep;
    std::string want;
  };
  // In the first row the empty and "." parts vanish and ".." removes "c", leaving /a/b/d.log. With
  // a backslash as separator, forward slashes are converted too, and wildcards pass through
  // unchanged.
  const Case cases[] = {
      {"/a//b/./c/../d.log", '/', "/a/b/d.log"},
      {"C:/data\\x\\..\\host.err", '\\', "C:\\data\\host.err"},
      {"C:\\nginx*\\logs\\\\*access*.log", '\\', "C:\\nginx*\\logs\\*access*.log"},
      {"rel/../x", '/', "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in, c.sep), c.want);
  }
}

TEST(IsOn, Table) {
  // Case and surrounding blanks do not matter, but a number other than 1 does not count as on.
  for (const char* v : {"1", "ON", " yes ", "True", "force", "FORCE_PLUS_PERMANENT"})
    EXPECT_TRUE(IsOn(v)) << v;
  for (const char* v : {"", "0", "off", "no", "2"}) EXPECT_FALSE(IsOn(v)) << v;
}

}  // namespace
}  // namespace tarn::applogs
