#include "tail/tailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tarn::tail {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

int64_t realNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Real statuses, unless a path is scripted; a clock the test sets. Wine reports a file's
// modification time as its creation time, so there a growing file would look replaced at every
// read: the Windows build pins the identity of real files (renames and copies are then told by
// size and head), and the identity rules are covered through scripted statuses.
class TestFiles final : public Files {
 public:
  int64_t now = realNowNs();
  std::map<std::string, platform::FileStatus> scripted;
#ifdef _WIN32
  bool pinIdentity = true;
#else
  bool pinIdentity = false;
#endif
  // Identities given to real files where they are pinned (see RenameWithinThePattern).
  std::map<std::string, int64_t> identity;
  Result<platform::FileStatus> Status(const std::string& path) override {
    if (auto it = scripted.find(path); it != scripted.end()) return it->second;
    auto st = platform::StatFile(path);
    if (st && pinIdentity) {
      auto id = identity.find(path);
      st->Identity = id != identity.end() ? id->second : 1;
    }
    return st;
  }
  int64_t NowNs() override { return now; }
};

struct Got {
  std::string path, text, fileID;
  int64_t offset;
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Got& g) {
  return o << "{" << g.path << " " << ::testing::PrintToString(g.text) << " " << g.fileID << " "
           << g.offset << "}";
}

std::vector<std::string> texts(const std::vector<Got>& g) {
  std::vector<std::string> out;
  for (const auto& x : g) out.push_back(x.text);
  return out;
}

class TailerTest : public ::testing::Test {
 public:
  void SetUp() override { reload(); }

  void reload() {
    auto s = telemetry::LoadCheckpoints(dir_.File("state"));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  std::unique_ptr<Tailer> tailer(const std::string& glob) { return New(glob, *store_, files_); }
  std::vector<Got> read(Tailer& t, int64_t budget = kCollectorBudget) {
    std::vector<Got> out;
    for (const Line& l : t.Read(budget)) {
      out.push_back(Got{std::string(l.Path), std::string(l.Text), std::string(l.FileID), l.Offset});
    }
    return out;
  }
  void append(const std::string& name, std::string_view data) {
    std::ofstream(dir_.path() / name, std::ios::binary | std::ios::app) << data;
  }
  void write(const std::string& name, std::string_view data) {
    std::ofstream(dir_.path() / name, std::ios::binary | std::ios::trunc) << data;
  }
  std::optional<Position> pos(const std::string& name) {
    return DecodePosition(store_->Get("tail:" + dir_.File(name)));
  }
  void setMTime(const std::string& name, std::chrono::system_clock::time_point t) {
    fs::last_write_time(dir_.path() / name, std::chrono::file_clock::from_sys(t));
  }

  TempDir dir_;
  std::shared_ptr<TestFiles> files_ = std::make_shared<TestFiles>();
  std::unique_ptr<telemetry::Checkpoints> store_;
};

TEST(Position, CompactJSONInItsOrderAndLenientDecoding) {
  Position p{.id = "17", .offset = 5, .first = 99, .head = "", .head_len = 0, .mtime = 0};
  EXPECT_EQ(EncodePosition(p), R"({"id":"17","offset":5,"first":99})");
  p.head = "0123456789abcdef";
  p.head_len = 12;
  p.mtime = 7;
  EXPECT_EQ(
      EncodePosition(p),
      R"({"id":"17","offset":5,"first":99,"head":"0123456789abcdef","head_len":12,"mtime":7})");
  auto back = DecodePosition(EncodePosition(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodePosition(*back), EncodePosition(p));
  EXPECT_EQ(back->Incarnation(), "17@99");
  for (std::string_view bad : {"", "[1]", "{\"id\":\"\"}", "{\"offset\":1}", "{\"id\":1}", "x"}) {
    EXPECT_FALSE(DecodePosition(bad)) << bad;
  }
  EXPECT_EQ(Fingerprint(""), "e3b0c44298fc1c14");  // SHA-256 of nothing
}

TEST_F(TailerTest, Splitting) {
  std::string utf16;  // FF FE, "A" CR LF, U+4E0A U+040A CR LF, "B" CR LF, in UTF-16LE
  for (uint16_t u : std::initializer_list<uint16_t>{0xFEFF, 'A', '\r', '\n', 0x4E0A, 0x040A, '\r',
                                                    '\n', 'B', '\r', '\n'}) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  }
  using std::string_literals::operator""s;
  const std::string longLine(kMaxLineText + 10, 'x');
  struct Case {
    std::string name, content;
    int64_t budget;
    std::vector<std::pair<std::string, int64_t>> want, wantNext;
    std::string appendNext;
  };
  const Case cases[] = {
      {"crlf", "a\r\nb\n\nc", kCollectorBudget, {{"a", 0}, {"b", 3}}, {{"c", 6}}, "\n"},
      {"long",
       longLine + "\nnext\n",
       kCollectorBudget,
       {{std::string(kMaxLineText, 'x'), 0}, {"next", kMaxLineText + 11}},
       {},
       ""},
      {"budget",
       "1234567\nabcdefg\nABCDEFG\n",
       10,
       {{"1234567", 0}, {"abcdefg", 8}},
       {{"ABCDEFG", 16}},
       ""},
      {"bom", "\xEF\xBB\xBFhello\n", kCollectorBudget, {{"\xEF\xBB\xBFhello", 0}}, {}, ""},
      // Split only at 0A 00 on even offsets; the pieces are otherwise as for
      // any file.
      {"utf16",
       utf16,
       kCollectorBudget,
       {{"\xFF\xFE"
         "A\0\r\0"s,
         0},
        {"\0\x0A\x4E\x0A\x04\r\0"s, 7},
        {"\0B\0\r\0"s, 15}},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name + ".log", c.content);
    auto t = tailer(dir_.File(c.name + ".log"));
    t->FromStart = true;
    auto toPairs = [](const std::vector<Got>& g) {
      std::vector<std::pair<std::string, int64_t>> out;
      for (const auto& x : g) out.emplace_back(x.text, x.offset);
      return out;
    };
    EXPECT_EQ(toPairs(read(*t, c.budget)), c.want);
    append(c.name + ".log", c.appendNext);
    EXPECT_EQ(toPairs(read(*t, c.budget)), c.wantNext);
  }
}

TEST_F(TailerTest, FirstReadStartsAtTheEndThenFollowsAppends) {
  write("a.log", "old 1\nold 2\n");
  write("b.log", "old b\n");
  const std::string glob = dir_.File("*.log");
  auto t = tailer(glob);
  EXPECT_TRUE(read(*t).empty());
  EXPECT_EQ(store_->Get("tailglob:" + glob), "1");
  EXPECT_EQ(pos("a.log")->offset, 12);
  append("a.log", "new 1\n");
  append("b.log", "new b\npartial");
  auto got = read(*t);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, dir_.File("a.log"));
  EXPECT_EQ(got[0].text, "new 1");
  EXPECT_EQ(got[0].offset, 12);
  EXPECT_EQ(got[0].fileID, pos("a.log")->Incarnation());
  EXPECT_EQ(got[1].text, "new b");
  // Nothing changed: no store write at all (a save replaces the store's file).
  auto inode = [&] { return platform::StatFile(store_->Path())->Identity; };
  read(*t);  // settles "partial"-free state
  auto id1 = inode();
  EXPECT_TRUE(read(*t).empty());
  EXPECT_EQ(inode(), id1);
}

TEST_F(TailerTest, FileLife) {
  const std::string glob = dir_.File("*.log");
  struct Case {
    std::string name;
    std::function<void(TailerTest&)> change;
    std::vector<std::string> want;
    bool oldIDFirst;  // the first lines carry the previous incarnation
    int oldCount;
  };
  auto ren = [](TailerTest& f, const char* a, const char* b) {
    fs::rename(f.dir_.path() / a, f.dir_.path() / b);
  };
  const Case cases[] = {
      {"rename rotation",
       [&](TailerTest& f) {
         f.append("x.log", "a\nb\n");
         ren(f, "x.log", "x.log.1");
         f.write("x.log", "c\n");
       },
       {"a", "b", "c"},
       true,
       2},
      {"copy-truncate",
       [&](TailerTest& f) {
         f.append("x.log", "a\nb\n");
         fs::copy_file(f.dir_.path() / "x.log", f.dir_.path() / "x.log.1");
         fs::resize_file(f.dir_.path() / "x.log", 0);
         f.append("x.log", "c\n");
       },
       {"a", "b", "c"},
       true,
       2},
      {"truncate to one line", [&](TailerTest& f) { f.write("x.log", "c\n"); }, {"c"}, false, 0},
      {"same size rewritten at the head",
       [&](TailerTest& f) {
         std::fstream io(f.dir_.path() / "x.log", std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(0);
         io << "HEAD";
         io.close();
         f.setMTime("x.log", std::chrono::system_clock::now() + std::chrono::seconds(5));
       },
       {"HEAD 1", "line 2"},
       false,
       0},
      {"rotated last line without a line feed",
       [&](TailerTest& f) {
         f.append("x.log", "a\nlast");
         ren(f, "x.log", "x.log.1");
         f.write("x.log", "c\n");
       },
       {"a", "last", "c"},
       true,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "x.log.1");
    write("x.log", "head 1\nline 2\n");
    ASSERT_TRUE(store_->SetMany({{"tail:" + dir_.File("x.log"), ""}, {"tailglob:" + glob, ""}}));
    auto t = tailer(glob);
    ASSERT_TRUE(read(*t).empty());
    const std::string oldID = pos("x.log")->Incarnation();
    files_->now += 1000;
    c.change(*this);
    auto got = read(*t);
    EXPECT_EQ(texts(got), c.want);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, dir_.File("x.log"));
      bool old = c.oldIDFirst && static_cast<int>(i) < c.oldCount;
      EXPECT_EQ(got[i].fileID == oldID, old) << i;
    }
    EXPECT_TRUE(read(*t).empty());
  }
}

TEST_F(TailerTest, RenameWithTheNewFileCreatedOnlyLater) {
  write("x.log", "first\n");
  auto t = tailer(dir_.File("x.log"));
  read(*t);
  const std::string oldID = pos("x.log")->Incarnation();
  append("x.log", "a\nb\n");
  fs::rename(dir_.path() / "x.log", dir_.path() / "x.log.1");
  EXPECT_TRUE(read(*t).empty());
  ASSERT_TRUE(pos("x.log")) << "the position of a file rotated to .1 is kept";
  write("x.log", "c\n");
  auto got = read(*t);
  EXPECT_EQ(texts(got), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(got[0].fileID, oldID);
  // Once the ".1" is gone as well as the file, the position goes.
  fs::remove(dir_.path() / "x.log");
  fs::remove(dir_.path() / "x.log.1");
  read(*t);
  EXPECT_FALSE(pos("x.log"));
}

// A file renamed to another name of the same pattern continues its position under the new name:
// its unread end arrives once, under its old incarnation, and nothing before it again.
TEST_F(TailerTest, RenameWithinThePattern) {
  struct Step {
    std::string from, to;  // a rename, or with `from` empty a new file `to` with `data`
    std::string data;
  };
  struct Case {
    std::string name, glob;
    std::vector<std::string> files;   // created with "old <name>\n" before the first read
    std::vector<Step> steps;          // after "new" lines were appended to every file
    std::vector<std::string> want;    // "path text" of the next read, in order
    std::vector<std::string> oldIDs;  // paths whose lines carry a first read's incarnation
  };
  const Case cases[] = {
      {"dated name, new file after",
       "*access*.log",
       {"access.log"},
       {{"access.log", "access-20261216.log", ""}, {"", "access.log", "fresh\n"}},
       {"access-20261216.log new access.log", "access.log fresh"},
       {"access-20261216.log"}},
      {"dated name, no new file yet",
       "*access*.log",
       {"access.log"},
       {{"access.log", "access-20261216.log", ""}},
       {"access-20261216.log new access.log"},
       {"access-20261216.log"}},
      {"numbered chain",
       "x.log*",
       {"x.log", "x.log.1"},
       {{"x.log.1", "x.log.2", ""}, {"x.log", "x.log.1", ""}, {"", "x.log", "fresh\n"}},
       {"x.log fresh", "x.log.1 new x.log", "x.log.2 new x.log.1"},
       {"x.log.1", "x.log.2"}},
      {"into another folder of the pattern",
       "*/app.log",
       {"a/app.log"},
       {{"a/app.log", "b/app.log", ""}},
       {"b/app.log new a/app.log"},
       {"b/app.log"}},
  };
  int64_t nextID = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = [&](const std::string& n) { return (dir.path() / n).string(); };
    auto put = [&](const std::string& n, std::string_view data, std::ios::openmode mode) {
      fs::create_directories(fs::path(path(n)).parent_path());
      std::ofstream(path(n), std::ios::binary | mode) << data;
    };
    // Where identities are pinned, new files get their own and renames carry them along.
    auto fresh = [&](const std::string& n, std::string_view data) {
      // Birth times come from a coarse clock: files made in the same tick share their identity.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fs::remove(path(n));
      put(n, data, std::ios::trunc);
      files_->identity[path(n)] = ++nextID;
    };
    std::map<std::string, std::string> firstIDs;  // path -> incarnation after the first read
    for (const auto& f : c.files) fresh(f, "old " + f + "\n");
    auto t = tailer(path(c.glob));
    ASSERT_TRUE(read(*t).empty());
    for (const auto& f : c.files) {
      firstIDs[f] = DecodePosition(store_->Get("tail:" + path(f)))->Incarnation();
      put(f, "new " + f + "\n", std::ios::app);
    }
    std::map<std::string, std::string> origin;  // new name -> first name of its file
    for (const auto& f : c.files) origin[f] = f;
    files_->now += 1000;
    for (const Step& s : c.steps) {
      if (s.from.empty()) {
        fresh(s.to, s.data);
        origin.erase(s.to);
        continue;
      }
      fs::create_directories(fs::path(path(s.to)).parent_path());
      fs::rename(path(s.from), path(s.to));
      files_->identity[path(s.to)] = files_->identity[path(s.from)];
      origin[s.to] = origin[s.from];
      origin.erase(s.from);
    }
    std::vector<std::string> got;
    for (const Got& g : read(*t)) {
      std::string name = fs::relative(g.path, dir.path()).generic_string();
      got.push_back(name + " " + g.text);
      bool old = std::find(c.oldIDs.begin(), c.oldIDs.end(), name) != c.oldIDs.end();
      EXPECT_EQ(old, origin.count(name) && g.fileID == firstIDs[origin[name]]) << name;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(read(*t).empty()) << "nothing is read twice";
    for (const auto& [name, first] : origin) {
      ASSERT_TRUE(DecodePosition(store_->Get("tail:" + path(name)))) << name;
    }
    for (const auto& f : c.files) {
      if (!fs::exists(path(f))) {
        EXPECT_EQ(store_->Get("tail:" + path(f)), "") << f;
      }
    }
    files_->identity.clear();
  }
}

// Only the same file continues a position: another file with the identity of a vanished one but
// other first bytes (an identity reused) is a new file, and a smaller one too.
TEST_F(TailerTest, RenameNeedsTheSameHeadAndSize) {
  const std::string glob = dir_.File("*.log");
  write("a.log", "aaaa 1\naaaa 2\n");
  const int64_t t0 = 1700000000LL * 1000000000;
  files_->now = t0;
  files_->scripted[dir_.File("a.log")] = {.Size = 14, .ModTimeNs = t0, .Identity = 7};
  auto t = tailer(glob);
  read(*t);
  files_->scripted.clear();
  fs::remove(dir_.path() / "a.log");
  write("b.log", "bbbb 1\nbbbb 2\nbbbb 3\n");
  write("c.log", "aaaa 1\n");
  files_->scripted[dir_.File("b.log")] = {.Size = 21, .ModTimeNs = t0, .Identity = 7};
  files_->scripted[dir_.File("c.log")] = {.Size = 7, .ModTimeNs = t0, .Identity = 7};
  EXPECT_EQ(texts(read(*t)), (std::vector<std::string>{"bbbb 1", "bbbb 2", "bbbb 3", "aaaa 1"}));
  EXPECT_FALSE(pos("a.log"));
}

TEST_F(TailerTest, LaterFilesFromTheirStartOnlyWhenRecentAndSmall) {
  const std::string glob = dir_.File("*.log");
  write("a.log", "x\n");
  auto t = tailer(glob);
  read(*t);
  std::string mb;
  while (mb.size() < 1000000) mb += "a line of about forty bytes in the file\n";
  write("recent.log", mb);
  write("big.log", "");
  fs::resize_file(dir_.path() / "big.log", 20 * 1000 * 1000);
  write("old.log", "old line\n");
  setMTime("old.log", std::chrono::system_clock::now() - std::chrono::hours(2));
  auto got = read(*t);
  EXPECT_EQ(static_cast<int64_t>(got.size()), static_cast<int64_t>(mb.size() / 40));
  EXPECT_EQ(pos("big.log")->offset, 20 * 1000 * 1000);
  EXPECT_EQ(pos("old.log")->offset, 9);
  EXPECT_EQ(pos("recent.log")->offset, static_cast<int64_t>(mb.size()));
}

TEST_F(TailerTest, DeletionForgetsTheKeyButSkipKeepsIt) {
  const std::string glob = dir_.File("*.log");
  write("a.log", "a\n");
  write("b.log", "b\n");
  write("other.txt", "o\n");
  ASSERT_TRUE(
      store_->SetMany({{"tail:" + dir_.File("gone.txt"), R"({"id":"1","offset":0,"first":1})"}}));
  auto t = tailer(glob);
  t->Skip = [&](std::string_view p) { return p == dir_.File("b.log"); };
  read(*t);
  EXPECT_TRUE(pos("a.log"));
  EXPECT_FALSE(pos("b.log"));  // skipped: never read
  t->Skip = nullptr;
  read(*t);
  ASSERT_TRUE(pos("b.log"));
  t->Skip = [&](std::string_view p) { return p == dir_.File("b.log"); };
  fs::remove(dir_.path() / "a.log");
  read(*t);
  EXPECT_FALSE(pos("a.log"));
  EXPECT_TRUE(pos("b.log"));
  EXPECT_NE(store_->Get("tail:" + dir_.File("gone.txt")), "") << "not matched by the pattern";
}

TEST_F(TailerTest, RestartContinuesAndAFailedSaveRepeatsTheSameKeys) {
  const std::string glob = dir_.File("x.log");
  write("x.log", "");
  read(*tailer(glob));
  append("x.log", "one\ntwo\n");
  EXPECT_EQ(texts(read(*tailer(glob))), (std::vector<std::string>{"one", "two"}));
  reload();
  append("x.log", "three\n");
  EXPECT_EQ(texts(read(*tailer(glob))), (std::vector<std::string>{"three"}));

  // A folder in the way of the store's temporary file makes every save fail.
  fs::create_directory(store_->Path() + ".tmp");
  append("x.log", "four\nfive\n");
  auto first = read(*tailer(glob));
  reload();
  auto again = read(*tailer(glob));
  EXPECT_EQ(texts(again), (std::vector<std::string>{"four", "five"}));
  EXPECT_EQ(first, again);
  fs::remove(store_->Path() + ".tmp");
}

TEST_F(TailerTest, IdentityAndTimeRulesThroughTheScriptedLayer) {
  const std::string path = dir_.File("s.log");
  write("s.log", "a\n");
  const int64_t t0 = 1700000000LL * 1000000000;
  files_->now = t0;
  files_->scripted[path] = {.Size = 2, .ModTimeNs = t0, .Identity = 111, .Directory = false};
  auto t = tailer(dir_.File("*.log"));
  read(*t);
  EXPECT_EQ(pos("s.log")->Incarnation(), "111@" + std::to_string(t0));
  EXPECT_EQ(pos("s.log")->mtime, t0);
  // Same identity, grown: continues.
  append("s.log", "b\n");
  files_->scripted[path] = {.Size = 4, .ModTimeNs = t0 + 5, .Identity = 111, .Directory = false};
  EXPECT_EQ(texts(read(*t)), std::vector<std::string>{"b"});
  // Another identity: a new incarnation read from its start.
  files_->now = t0 + 10;
  files_->scripted[path] = {.Size = 4, .ModTimeNs = t0 + 10, .Identity = 222, .Directory = false};
  auto got = read(*t);
  EXPECT_EQ(texts(got), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[0].fileID, "222@" + std::to_string(t0 + 10));
  // A new file of the initialised pattern: recent reads from the start, an hour
  // old does not.
  write("n.log", "n\n");
  write("m.log", "m\n");
  files_->scripted[dir_.File("n.log")] = {
      .Size = 2, .ModTimeNs = t0 + 10 - kRecentNs + 1, .Identity = 5, .Directory = false};
  files_->scripted[dir_.File("m.log")] = {
      .Size = 2, .ModTimeNs = t0 + 10 - kRecentNs, .Identity = 6, .Directory = false};
  EXPECT_EQ(texts(read(*t)), std::vector<std::string>{"n"});
}

TEST_F(TailerTest, ReadHandleLetsTheWriterRenameAndDelete) {
  write("w.log", "a\n");
  auto f = platform::File::OpenForRead(dir_.File("w.log"));
  ASSERT_TRUE(f);
  std::error_code ec;
  fs::rename(dir_.path() / "w.log", dir_.path() / "w.log.1", ec);
  EXPECT_FALSE(ec) << ec.message();
  fs::remove(dir_.path() / "w.log.1", ec);
  EXPECT_FALSE(ec) << ec.message();
  write("w.log", "b\n");
  EXPECT_TRUE(fs::exists(dir_.path() / "w.log"));
#ifdef _WIN32
  // The C runtime opens without delete sharing: with such a handle the rename
  // must fail, which shows that sharing is enforced at all.
  {
    std::ifstream control(dir_.path() / "w.log");
    ASSERT_TRUE(control.is_open());
    fs::rename(dir_.path() / "w.log", dir_.path() / "w2.log", ec);
    EXPECT_TRUE(ec);
  }
#endif
}

}  // namespace
}  // namespace tarn::tail
