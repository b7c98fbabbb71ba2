#include "telemetry/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "telemetry/checkpoints.h"
#include "telemetry/spool_internal.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarn::telemetry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int64_t kBig = int64_t{1} << 40;
constexpr int64_t kMiB = 1024 * 1024;

std::vector<std::string> segmentNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (IsSegmentName(n)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<Spool> open(const std::string& dir, int64_t cap = kBig) {
  auto s = OpenSpool(dir, cap);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

std::vector<std::string> lines(const Batch& b) {
  std::vector<std::string> out;
  for (auto v : b.Lines()) out.emplace_back(v);
  return out;
}

void writeRaw(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string readRaw(const std::string& path) {
  auto t = platform::ReadFile(path);
  return t.value_or("<unreadable>");
}

// `n` documents of exactly `len` bytes (line feed excluded), numbered from `first`.
std::vector<std::string> docs(int first, int n, size_t len = 40) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) {
    std::string d = "{\"n\":" + std::to_string(i) + ",\"p\":\"";
    if (d.size() + 2 > len) ADD_FAILURE() << "document " << i << " needs more than " << len;
    d.append(len - d.size() - 2, 'x');
    d += "\"}";
    out.push_back(std::move(d));
  }
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  std::string seg(const std::string& name) { return platform::JoinPath(dir_, name); }
  std::string cursorFile() { return readRaw(platform::JoinPath(dir_, "cursor.json")); }

  testing::TempDir tmp_;
  std::string dir_ = tmp_.File("state/spool");
};

TEST_F(SpoolTest, AppendCreatesOneSegmentAndNextReadsItBack) {
  auto s = open(dir_);
  ASSERT_TRUE(s);
  std::vector<std::string> d = {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};
  ASSERT_TRUE(s->Append(d));
  ASSERT_TRUE(s->AppendBlock("{\"d\":4}\n{\"e\":5}\n"));
  auto segs = segmentNames(dir_);
  ASSERT_EQ(segs.size(), 1u);
  // "seg-" + 20 digits + ".ndjson"
  ASSERT_EQ(segs[0].size(), 31u);
  EXPECT_TRUE(segs[0].starts_with("seg-") && segs[0].ends_with(".ndjson")) << segs[0];
  EXPECT_TRUE(std::all_of(segs[0].begin() + 4, segs[0].begin() + 24, [](char c) {
    return c >= '0' && c <= '9';
  })) << segs[0];
  EXPECT_EQ(readRaw(seg(segs[0])), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n{\"d\":4}\n{\"e\":5}\n");
  EXPECT_EQ(s->Stats().PendingBytes, 40);

  Batch b = s->Next(10, 4194304);
  EXPECT_THAT(lines(b),
              ElementsAre("{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}", "{\"e\":5}"));
  EXPECT_EQ(b.Segment, segs[0]);
  EXPECT_EQ(b.Offset, 40);
  EXPECT_EQ(b.Data, readRaw(seg(segs[0])));
  EXPECT_EQ(b.Body(1, 3), "{\"b\":2}\n{\"c\":3}\n");
  ASSERT_TRUE(s->Commit(b));
  // The end of the current segment: file and cursor stay.
  EXPECT_EQ(cursorFile(), "{\"segment\":\"" + segs[0] + "\",\"offset\":40,\"dropped\":0}");
  EXPECT_EQ(segmentNames(dir_), segs);
  EXPECT_TRUE(s->Next(10, 4194304).Empty());
  EXPECT_EQ(s->Stats().PendingBytes, 0);
}

TEST_F(SpoolTest, RejectsBlockWithoutFinalLineFeedAndIgnoresEmptyInput) {
  auto s = open(dir_);
  ASSERT_TRUE(s);
  auto st = s->AppendBlock("{\"a\":1}\n{\"b\"");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errc::kInvalidArgument));
  ASSERT_TRUE(s->AppendBlock(""));
  ASSERT_TRUE(s->Append(std::vector<std::string>{}));
  EXPECT_TRUE(segmentNames(dir_).empty());
}

TEST_F(SpoolTest, SegmentClosesAt4MiBAndTheNextAppendStartsANewOne) {
  auto s = open(dir_);
  ASSERT_TRUE(s);
  // 4095 lines of 1024 bytes: one line short of 4 MiB.
  ASSERT_TRUE(s->Append(docs(0, 4095, 1023)));
  ASSERT_TRUE(s->Append(docs(4095, 1, 1023)));
  ASSERT_EQ(segmentNames(dir_).size(), 1u);
  ASSERT_TRUE(s->Append(docs(4096, 1)));
  auto segs = segmentNames(dir_);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_LT(segs[0], segs[1]);
  EXPECT_EQ(fs::file_size(seg(segs[0])), 4194304u);

  // Batches never span segments; the byte limit is checked before each line.
  Batch b = s->Next(5000, 4194304);
  EXPECT_EQ(b.Size(), 4096u);
  EXPECT_EQ(b.Segment, segs[0]);
  ASSERT_TRUE(s->Commit(b));
  EXPECT_THAT(segmentNames(dir_), ElementsAre(segs[1]));  // handled to its end: removed
  EXPECT_EQ(cursorFile(), "{\"segment\":\"\",\"offset\":0,\"dropped\":0}");
  b = s->Next(5000, 4194304);
  EXPECT_THAT(lines(b), ElementsAreArray(docs(4096, 1)));
}

TEST_F(SpoolTest, NextHonoursBothLimits) {
  auto s = open(dir_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(docs(0, 5, 19)));  // 20 bytes per line
  struct Case {
    size_t maxDocs;
    int64_t maxBytes;
    size_t want;
  };
  const Case cases[] = {{2, 4194304, 2}, {5, 20, 1},      {5, 21, 2},      {5, 40, 2},
                        {5, 41, 3},      {9, 4194304, 5}, {0, 4194304, 0}, {5, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxDocs) + "/" + std::to_string(c.maxBytes));
    Batch b = s->Next(c.maxDocs, c.maxBytes);
    EXPECT_EQ(b.Size(), c.want);
    EXPECT_EQ(b.Offset, static_cast<int64_t>(20 * c.want));
  }
}

TEST_F(SpoolTest, CommitMovesTheCursorAndNextContinuesThere) {
  auto s = open(dir_);
  ASSERT_TRUE(s);
  auto d = docs(0, 5, 19);
  ASSERT_TRUE(s->Append(d));
  Batch b = s->Next(2, 4194304);
  EXPECT_THAT(lines(b), ElementsAre(d[0], d[1]));
  // Not committed: the same lines again.
  EXPECT_EQ(s->Next(2, 4194304).Data, b.Data);
  ASSERT_TRUE(s->Commit(b));
  EXPECT_EQ(cursorFile(), "{\"segment\":\"" + b.Segment + "\",\"offset\":40,\"dropped\":0}");
  EXPECT_EQ(s->Stats().PendingBytes, 60);
  // The delivered head stays on disk until the segment is finished: the cap counts it.
  EXPECT_EQ(s->Stats().StoredBytes, 100);
  // Reading into a used batch replaces all of it.
  Batch reused = s->Next(2, 4194304);
  EXPECT_THAT(lines(reused), ElementsAre(d[2], d[3]));
  s->Next(1, 4194304, reused);
  EXPECT_THAT(lines(reused), ElementsAre(d[2]));
  EXPECT_EQ(reused.Data, d[2] + "\n");
  EXPECT_EQ(reused.Offset, 60);
  s->Next(0, 4194304, reused);
  EXPECT_TRUE(reused.Empty());
  EXPECT_EQ(reused.Data, "");
  EXPECT_EQ(reused.Segment, "");
  // An empty batch commits nothing.
  ASSERT_TRUE(s->Commit(Batch{}));
  EXPECT_EQ(s->Stats().PendingBytes, 60);
}

TEST_F(SpoolTest, SkipsEmptyLinesAndNeverReturnsAFragment) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  const std::string old = "seg-00000000000000000001.ndjson";
  writeRaw(seg(old), "\n{\"a\":1}\n\n\n{\"b\":2}\n{\"torn");
  auto s = open(dir_);
  ASSERT_TRUE(s);
  EXPECT_EQ(countLines(seg(old), 0), 6);

  Batch b = s->Next(10, 4194304);
  EXPECT_THAT(lines(b), ElementsAre("{\"a\":1}", "{\"b\":2}"));
  EXPECT_EQ(b.Data, "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(b.Offset, 19);  // before the fragment, skipped empty lines included
  ASSERT_TRUE(s->Commit(b));
  // Only the fragment is left: the segment is not current, so it goes and the cursor clears.
  EXPECT_TRUE(s->Next(10, 4194304).Empty());
  EXPECT_TRUE(segmentNames(dir_).empty());
  EXPECT_EQ(cursorFile(), "{\"segment\":\"\",\"offset\":0,\"dropped\":0}");
  EXPECT_EQ(s->Stats().PendingBytes, 0);
}

TEST_F(SpoolTest, ReadsAnyMixOfLinesAcrossBufferBoundaries) {
  // Lines from empty to longer than the read buffer, runs of empty lines, and a final fragment,
  // drained with random limits; compared with a plain split of the file.
  std::mt19937 rng(7);
  std::string file;
  std::vector<std::string> want;
  std::vector<int64_t> ends;  // file offset after each wanted line
  for (int i = 0; i < 3000; ++i) {
    size_t len = rng() % 10 == 0 ? 0 : rng() % 2000;
    if (i == 1500) len = 700 * 1024;
    if (i % 97 == 0) len = 0;
    std::string l(len, static_cast<char>('a' + i % 26));
    file += l + "\n";
    if (!l.empty()) {
      want.push_back(l);
      ends.push_back(static_cast<int64_t>(file.size()));
    }
  }
  file += std::string(300 * 1024, 'z');  // a fragment without its line feed
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  const std::string name = "seg-00000000000000000001.ndjson";
  writeRaw(seg(name), file);
  auto s = open(dir_);
  ASSERT_TRUE(s);
  size_t got = 0;
  Batch b;
  for (s->Next(1 + rng() % 400, 1 + rng() % (2 << 20), b); !b.Empty();
       s->Next(1 + rng() % 400, 1 + rng() % (2 << 20), b)) {
    for (size_t i = 0; i < b.Size(); ++i) {
      ASSERT_LT(got + i, want.size());
      ASSERT_EQ(b.Line(i), want[got + i]) << "line " << got + i;
    }
    got += b.Size();
    EXPECT_EQ(b.Offset, ends[got - 1]);
    ASSERT_TRUE(s->Commit(b));
  }
  EXPECT_EQ(got, want.size());
  EXPECT_FALSE(fs::exists(seg(name)));  // only the fragment was left

  // A file of nothing but line feeds is consumed and removed.
  writeRaw(seg(name), std::string(kMiB, '\n'));
  EXPECT_TRUE(s->Next(10, 4194304).Empty());
  EXPECT_FALSE(fs::exists(seg(name)));
}

TEST_F(SpoolTest, NextRemovesExhaustedSegmentsAndClearsTheCursorNamingThem) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  const std::string a = "seg-00000000000000000001.ndjson", b = "seg-00000000000000000002.ndjson";
  writeRaw(seg(a), "{\"a\":1}\n");
  writeRaw(seg(b), "{\"b\":1}\n");
  writeRaw(platform::JoinPath(dir_, "cursor.json"),
           "{\"segment\":\"" + a + "\",\"offset\":8,\"dropped\":3}");
  auto s = open(dir_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Stats().PendingBytes, 8);
  Batch got = s->Next(10, 4194304);
  EXPECT_THAT(lines(got), ElementsAre("{\"b\":1}"));
  EXPECT_THAT(segmentNames(dir_), ElementsAre(b));
  EXPECT_EQ(cursorFile(), "{\"segment\":\"\",\"offset\":0,\"dropped\":3}");
  auto st = s->Stats();
  EXPECT_EQ(st.PendingBytes, 8);  // nothing subtracted for the removed file
  EXPECT_EQ(st.Dropped, 3);
}

TEST_F(SpoolTest, SkipsAnUnreadableSegmentAndLeavesIt) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  // A directory in place of the oldest segment: opening or reading it fails on every system.
  const std::string bad = "seg-00000000000000000001.ndjson",
                    good = "seg-00000000000000000002.ndjson";
  fs::create_directory(seg(bad));
  writeRaw(seg(good), "{\"g\":1}\n");
  auto s = open(dir_);
  ASSERT_TRUE(s);
  Batch b = s->Next(10, 4194304);
  EXPECT_THAT(lines(b), ElementsAre("{\"g\":1}"));
  EXPECT_EQ(b.Segment, good);
  ASSERT_TRUE(s->Commit(b));
  EXPECT_TRUE(s->Next(10, 4194304).Empty());
  EXPECT_TRUE(fs::exists(seg(bad)));
}

TEST_F(SpoolTest, DamagedCursorReadsEverySegmentFromTheStart) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  const std::string a = "seg-00000000000000000001.ndjson";
  struct Case {
    std::string text;
    int64_t dropped;
  };
  const Case cases[] = {
      {"", 0},
      {"{\"segment\":\"" + a + "\",\"offs", 0},  // truncated
      {"[1,2]", 0},
      {"\x01\x02garbage", 0},
      {"{\"segment\":\"" + a + "\",\"offset\":\"4\",\"dropped\":7}", 7},  // wrong type: from 0
      {"{\"segment\":\"" + a + "\",\"offset\":-4,\"dropped\":2}", 2},
      {"{\"segment\":\"seg-00000000000000000009.ndjson\",\"offset\":4,\"dropped\":1}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeRaw(seg(a), "{\"a\":1}\n{\"a\":2}\n");
    writeRaw(platform::JoinPath(dir_, "cursor.json"), c.text);
    auto s = open(dir_);
    ASSERT_TRUE(s);
    auto st = s->Stats();
    EXPECT_EQ(st.PendingBytes, 16);
    EXPECT_EQ(st.Dropped, c.dropped);
    Batch b = s->Next(10, 4194304);
    EXPECT_THAT(lines(b), ElementsAre("{\"a\":1}", "{\"a\":2}"));
    ASSERT_TRUE(s->Commit(b));
    EXPECT_EQ(cursorFile(),
              "{\"segment\":\"\",\"offset\":0,\"dropped\":" + std::to_string(c.dropped) + "}");
  }
}

TEST_F(SpoolTest, RestartReadsOldSegmentsFirstFromTheSavedCursor) {
  auto first = docs(0, 6), second = docs(6, 3);
  {
    auto s = open(dir_);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Append(first));
    Batch b = s->Next(4, 4194304);
    ASSERT_TRUE(s->Commit(b));
    ASSERT_TRUE(s->Close());
  }
  auto s = open(dir_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(second));
  EXPECT_EQ(segmentNames(dir_).size(), 2u);  // a new run never appends to an old segment
  std::vector<std::string> got;
  for (Batch b = s->Next(100, 4194304); !b.Empty(); b = s->Next(100, 4194304)) {
    for (auto& l : lines(b)) got.push_back(l);
    ASSERT_TRUE(s->Commit(b));
  }
  std::vector<std::string> want(first.begin() + 4, first.end());
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(segmentNames(dir_).size(), 1u);  // the current one stays
}

TEST_F(SpoolTest, NewSegmentsSortAfterExistingOnesWhateverTheClock) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  // A segment from a clock that ran far ahead (year 2255).
  const std::string future = "seg-09000000000000000000.ndjson";
  writeRaw(seg(future), "{\"old\":1}\n");
  auto s = open(dir_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(std::vector<std::string>{"{\"new\":1}"}));
  EXPECT_THAT(segmentNames(dir_), ElementsAre(future, "seg-09000000000000000001.ndjson"));
  EXPECT_THAT(lines(s->Next(10, 4194304)), ElementsAre("{\"old\":1}"));
}

// Three segments of exactly 4 MiB under a 10 MiB cap.
class SpoolCapTest : public SpoolTest {
 protected:
  static std::vector<std::string> fullSegment(int first) { return docs(first, 4096, 1023); }
};

TEST_F(SpoolCapTest, DropsTheOldestSegmentCountingOnlyUnhandledLines) {
  auto s = open(dir_, 10 * kMiB);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(fullSegment(0)));
  ASSERT_TRUE(s->Append(fullSegment(4096)));
  auto segs = segmentNames(dir_);
  ASSERT_EQ(segs.size(), 2u);
  // Half of the oldest is handled; a batch from the rest is out for delivery.
  Batch half = s->Next(2048, 4194304);
  ASSERT_TRUE(s->Commit(half));
  Batch out = s->Next(100, 4194304);
  EXPECT_EQ(out.Segment, segs[0]);

  ASSERT_TRUE(s->Append(fullSegment(8192)));  // 12 MiB > 10 MiB
  EXPECT_EQ(segmentNames(dir_).size(), 2u);
  EXPECT_FALSE(fs::exists(seg(segs[0])));
  auto st = s->Stats();
  EXPECT_EQ(st.Dropped, 2048);
  EXPECT_EQ(st.PendingBytes, 8 * kMiB);
  EXPECT_EQ(cursorFile(), "{\"segment\":\"\",\"offset\":0,\"dropped\":2048}");

  // The batch that was out commits into a segment that is gone: the cursor stays empty.
  ASSERT_TRUE(s->Commit(out));
  EXPECT_EQ(cursorFile(), "{\"segment\":\"\",\"offset\":0,\"dropped\":2048}");
  EXPECT_EQ(s->Stats().PendingBytes, 8 * kMiB);
  EXPECT_THAT(lines(s->Next(1, 4194304)), ElementsAreArray(docs(4096, 1, 1023)));

  // The count survives a restart.
  s.reset();
  s = open(dir_, 10 * kMiB);
  EXPECT_EQ(s->Stats().Dropped, 2048);
}

// The running total that answers StoredBytes without a listing must stay what the folder holds
// through appends, deliveries that finish a segment, drops by the cap and a restart.
TEST_F(SpoolCapTest, StoredBytesWithoutAListingMatchesTheFolder) {
  auto onDisk = [&] {
    int64_t total = 0;
    for (const auto& n : segmentNames(dir_)) total += static_cast<int64_t>(fs::file_size(seg(n)));
    return total;
  };
  auto s = open(dir_, 10 * kMiB);
  ASSERT_TRUE(s);
  auto expectTotal = [&](const char* step) {
    const int64_t fast = s->StoredBytes();  // before Stats, which would refresh the total
    EXPECT_EQ(fast, onDisk()) << step;
    EXPECT_EQ(fast, s->Stats().StoredBytes) << step;
  };
  expectTotal("empty");
  ASSERT_TRUE(s->Append(fullSegment(0)));
  ASSERT_TRUE(s->Append(docs(4096, 10)));
  expectTotal("appended");
  Batch half = s->Next(2048, 4194304);
  ASSERT_TRUE(s->Commit(half));
  expectTotal("half of the first segment delivered");
  Batch rest = s->Next(4096, 4194304);
  ASSERT_EQ(rest.Segment, half.Segment);
  ASSERT_TRUE(s->Commit(rest));
  ASSERT_EQ(segmentNames(dir_).size(), 1u);
  expectTotal("first segment finished and removed");
  ASSERT_TRUE(s->Append(fullSegment(5000)));
  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Append(fullSegment(10000)));
  ASSERT_TRUE(s->Append(fullSegment(15000)));  // over the cap: the oldest goes
  expectTotal("dropped by the cap");
  EXPECT_GT(s->Stats().Dropped, 0);
  s.reset();
  s = open(dir_, 10 * kMiB);
  ASSERT_TRUE(s);
  expectTotal("reopened");
}

TEST_F(SpoolCapTest, NeverDropsTheOpenSegment) {
  auto s = open(dir_, 1024);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(docs(0, 100)));  // 4100 bytes, one open segment
  ASSERT_TRUE(s->Append(docs(100, 100)));
  EXPECT_EQ(segmentNames(dir_).size(), 1u);
  EXPECT_EQ(s->Stats().Dropped, 0);
  // Once it is closed and a newer one exists, it goes.
  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Append(docs(200, 1)));
  EXPECT_EQ(segmentNames(dir_).size(), 1u);
  EXPECT_EQ(s->Stats().Dropped, 200);
}

TEST_F(SpoolCapTest, GivesUpOnASegmentItCannotRemoveAndTriesAgainLater) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  const std::string stuck = "seg-00000000000000000001.ndjson";
  fs::create_directory(seg(stuck));
  fs::create_directory(seg(stuck) + "/held");  // a non-empty directory cannot be removed as a file
  const std::string old = "seg-00000000000000000002.ndjson";
  writeRaw(seg(old), "{\"o\":1}\n{\"o\":2}\n");
  auto s = open(dir_, 1);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(docs(0, 1)));
  ASSERT_TRUE(s->Append(docs(1, 1)));
  EXPECT_TRUE(fs::exists(seg(old)));
  EXPECT_EQ(s->Stats().Dropped, 0);

  fs::remove_all(seg(stuck));
  ASSERT_TRUE(s->Append(docs(2, 1)));
  EXPECT_FALSE(fs::exists(seg(old)));
  EXPECT_EQ(s->Stats().Dropped, 2);
}

// Regression: a handled segment whose removal failed was read again from its start once the cursor
// moved on to a newer segment, and the two alternated for ever (hundreds of duplicate requests).
TEST_F(SpoolTest, HandledSegmentThatCannotBeRemovedIsNeverReadAgain) {
  std::set<std::string> refused;  // file names whose removal fails
  int removals = 0;
  auto remove = [&](const std::string& path) -> Status {
    ++removals;
    if (refused.contains(fs::path(path).filename().string())) {
      return Fail(errc::kPermissionDenied, "remove " + path + ": in use");
    }
    return platform::RemoveFile(path);
  };
  std::string old;
  {
    auto first = open(dir_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Append(docs(0, 3)));
    old = segmentNames(dir_).at(0);
    ASSERT_TRUE(first->Close());
  }
  refused.insert(old);
  auto opened = OpenSpool(dir_, kBig, remove);
  ASSERT_TRUE(opened) << opened.error().Message();
  Spool& s = **opened;
  ASSERT_TRUE(s.Append(docs(3, 2)));  // a newer, current segment

  std::vector<std::string> delivered;
  for (int round = 0; round < 10; ++round) {
    Batch b = s.Next(100, kBig);
    if (b.Empty()) continue;
    for (auto& l : lines(b)) delivered.push_back(l);
    ASSERT_TRUE(s.Commit(b));
  }
  EXPECT_THAT(delivered, ElementsAreArray(docs(0, 5)));
  EXPECT_TRUE(fs::exists(seg(old)));
  EXPECT_EQ(s.Stats().PendingBytes, 0);  // the stuck segment counts as handled

  // Only the removal is retried, and once it succeeds the file is gone.
  const int before = removals;
  EXPECT_TRUE(s.Next(100, kBig).Empty());
  EXPECT_GT(removals, before);
  refused.clear();
  EXPECT_TRUE(s.Next(100, kBig).Empty());
  EXPECT_FALSE(fs::exists(seg(old)));
  ASSERT_TRUE(s.Append(docs(5, 1)));
  EXPECT_THAT(lines(s.Next(100, kBig)), ElementsAreArray(docs(5, 1)));
}

TEST_F(SpoolTest, PurgeRemovesEverythingButKeepsTheDropCount) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  writeRaw(platform::JoinPath(dir_, "cursor.json"),
           "{\"segment\":\"\",\"offset\":0,\"dropped\":5}");
  auto s = open(dir_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append(docs(0, 3)));
  ASSERT_TRUE(s->Commit(s->Next(1, 4194304)));
  ASSERT_TRUE(s->Purge());
  EXPECT_TRUE(segmentNames(dir_).empty());
  auto st = s->Stats();
  EXPECT_EQ(st.PendingBytes, 0);
  EXPECT_EQ(st.Dropped, 5);
  EXPECT_EQ(cursorFile(), "{\"segment\":\"\",\"offset\":0,\"dropped\":5}");
  ASSERT_TRUE(s->Append(docs(3, 1)));  // a new segment after the purge
  EXPECT_THAT(lines(s->Next(10, 4194304)), ElementsAreArray(docs(3, 1)));
}

TEST_F(SpoolTest, ConcurrentAppendersAndOneReaderSeeEveryDocumentOnce) {
  auto s = open(dir_);
  ASSERT_TRUE(s);
  constexpr int kWriters = 4, kCalls = 50, kPerCall = 20;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int c = 0; c < kCalls; ++c) {
        std::vector<std::string> batch;
        for (int i = 0; i < kPerCall; ++i) {
          batch.push_back("{\"w\":" + std::to_string(w) +
                          ",\"i\":" + std::to_string(c * kPerCall + i) + "}");
        }
        EXPECT_TRUE(s->Append(batch));
      }
      ++done;
    });
  }
  std::map<int, int> next;  // writer -> next expected index
  int seen = 0;
  for (;;) {
    bool finished = done.load() == kWriters;
    Batch b = s->Next(37, 4194304);
    if (b.Empty()) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    for (auto line : b.Lines()) {
      int w = 0, i = 0;
      ASSERT_EQ(std::sscanf(std::string(line).c_str(), "{\"w\":%d,\"i\":%d}", &w, &i), 2) << line;
      EXPECT_EQ(i, next[w]) << "writer " << w;
      next[w] = i + 1;
      ++seen;
    }
    ASSERT_TRUE(s->Commit(b));
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(seen, kWriters * kCalls * kPerCall);
}

TEST(SpoolCursor, EncodesMembersInOrderAndDecodesWhatItCan) {
  EXPECT_EQ(EncodeSpoolCursor({"seg-1.ndjson", 12, 3}),
            "{\"segment\":\"seg-1.ndjson\",\"offset\":12,\"dropped\":3}");
  EXPECT_EQ(EncodeSpoolCursor({}), "{\"segment\":\"\",\"offset\":0,\"dropped\":0}");
  auto c = DecodeSpoolCursor("{\"dropped\":9,\"offset\":12,\"segment\":\"s\"}");
  EXPECT_EQ(c.Segment, "s");
  EXPECT_EQ(c.Offset, 12);
  EXPECT_EQ(c.Dropped, 9);
  c = DecodeSpoolCursor("{\"segment\":7,\"offset\":1.5,\"dropped\":4}");
  EXPECT_EQ(c.Segment, "");
  EXPECT_EQ(c.Offset, 0);
  EXPECT_EQ(c.Dropped, 4);
}

TEST(CountLines, CountsFromTheOffset) {
  testing::TempDir tmp;
  struct Case {
    std::string data;
    int64_t offset;
    int64_t want;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"a\n", 0, 1},
      {"a\n\nb", 0, 3},
      {"\n\n", 0, 2},
      {"aa\nbb\ncc\n", 3, 2},
      {"aa\nbb\n", 4, 1},
      {"aa\n", 9, 0},
      {"aa\n", -1, 0},
      {"a\n" + std::string(17 * kMiB, 'x') + "\nb\n", 0, 1},  // stops at the over-long line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 16) + " @" + std::to_string(c.offset));
    writeRaw(tmp.File("f"), c.data);
    EXPECT_EQ(countLines(tmp.File("f"), c.offset), c.want);
  }
  EXPECT_EQ(countLines(tmp.File("missing"), 0), 0);
}

#ifndef _WIN32

// A child process appends numbered documents and rewrites a checkpoint map in a loop, reporting
// each finished iteration through a pipe; it is killed with SIGKILL at a random moment. The
// parent then checks what a reopened spool and checkpoint store hold.
class CrashTest : public ::testing::Test {
 protected:
  static constexpr int kDocsPerIteration = 2000;
  static constexpr int kKeys = 50;
  static constexpr int kRounds = 8;

  static std::string doc(int64_t seq) {
    std::string d = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
    d.append(static_cast<size_t>(200 + seq % 300), 'p');
    return d + "\"}";
  }

  // What the child reports through the pipe: iteration * 4 + one of these.
  enum Phase : int64_t { kAppending = 0, kSaving = 1, kDone = 2 };

  static void report(int fd, int64_t it, Phase p) {
    int64_t v = it * 4 + p;
    if (::write(fd, &v, sizeof v) != sizeof v) _exit(5);
  }

  // Runs iterations starting at `firstIteration` until killed. Never returns.
  [[noreturn]] void child(int64_t firstIteration, int fd) {
    auto s = OpenSpool(spoolDir_, kBig);
    auto c = LoadCheckpoints(stateDir_);
    if (!s || !c) _exit(2);
    for (int64_t it = firstIteration;; ++it) {
      std::string block;
      for (int i = 0; i < kDocsPerIteration; ++i) {
        block += doc(it * kDocsPerIteration + i);
        block += '\n';
      }
      Checkpoints::Updates u;
      for (int k = 0; k < kKeys; ++k) u["k" + std::to_string(k)] = "gen-" + std::to_string(it);
      report(fd, it, kAppending);
      if (!(*s)->AppendBlock(block)) _exit(3);
      report(fd, it, kSaving);
      if (!(*c)->SetMany(u)) _exit(4);
      report(fd, it, kDone);
    }
  }

  testing::TempDir tmp_;
  std::string stateDir_ = tmp_.File("state");
  std::string spoolDir_ = tmp_.File("state/spool");
};

TEST_F(CrashTest, KilledWriterLeavesWholeDocumentsInOrderAndAnUntornCheckpointMap) {
  std::mt19937 rng(20250301);
  int64_t nextIteration = 0;
  int64_t nextSeq = 0;  // every document below this was returned and committed
  int64_t lastAcked = -1;
  std::set<int64_t> torn;  // iterations a kill may have cut short
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(nextIteration, fds[1]);
    }
    ::close(fds[1]);
    // Let a few iterations finish, then aim the kill at a random point shortly after the child
    // starts an append or a checkpoint save.
    const int64_t doneBeforeKill = std::uniform_int_distribution<int>(1, 8)(rng);
    const Phase target = rng() % 3 == 0 ? kSaving : kAppending;
    int64_t done = 0;
    auto readReport = [&](int64_t& v) { return ::read(fds[0], &v, sizeof v) == sizeof v; };
    for (int64_t v = 0;;) {
      ASSERT_TRUE(readReport(v)) << "child died";
      if (v % 4 == kDone) {
        lastAcked = v / 4;
        ++done;
      }
      if (done >= doneBeforeKill && v % 4 == target) break;
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    for (int64_t v = 0; readReport(v);) {
      if (v % 4 == kDone) lastAcked = v / 4;
    }
    ::close(fds[0]);

    // The checkpoint map is one whole generation: the last acknowledged one or the one after.
    auto c = LoadCheckpoints(stateDir_);
    ASSERT_TRUE(c) << c.error().Message();
    auto keys = (*c)->Keys("");
    ASSERT_EQ(keys.size(), static_cast<size_t>(kKeys));
    std::set<std::string> gens;
    for (const auto& k : keys) gens.insert((*c)->Get(k));
    ASSERT_EQ(gens.size(), 1u);
    EXPECT_THAT(*gens.begin(), ::testing::AnyOf("gen-" + std::to_string(lastAcked),
                                                "gen-" + std::to_string(lastAcked + 1)));

    // The spool returns whole documents, in order, each once across Next/Commit, including every
    // acknowledged one. Some rounds leave part of the spool for the next run, and some batches are
    // read twice without a commit in between, as after a failed delivery.
    auto s = OpenSpool(spoolDir_, kBig);
    ASSERT_TRUE(s) << s.error().Message();
    const int64_t mustReach = (lastAcked + 1) * kDocsPerIteration;
    const bool drainAll = round % 2 == 1 || round == kRounds - 1;
    for (;;) {
      size_t maxDocs = std::uniform_int_distribution<size_t>(1, 3000)(rng);
      Batch b = (*s)->Next(maxDocs, 4194304);
      if (b.Empty()) break;
      int64_t prev = nextSeq - 1;
      for (auto line : b.Lines()) {
        long long seq = -1;
        ASSERT_EQ(std::sscanf(std::string(line).c_str(), "{\"seq\":%lld,", &seq), 1) << line;
        ASSERT_EQ(line, doc(seq));
        ASSERT_GT(seq, prev) << "duplicate or out of order";
        // A gap is allowed only where a killed append lost the tail of its iteration: the next
        // run starts with the iteration after it.
        if (seq != prev + 1) {
          const int64_t t = (prev + 1) / kDocsPerIteration;
          ASSERT_TRUE(torn.count(t) && seq == (t + 1) * kDocsPerIteration)
              << "lost documents " << prev + 1 << " to " << seq - 1;
        }
        prev = seq;
      }
      if (rng() % 4 == 0) continue;  // not committed: must come again
      ASSERT_TRUE((*s)->Commit(b));
      nextSeq = prev + 1;
      if (!drainAll && nextSeq >= mustReach / 2) break;
    }
    if (drainAll) {
      EXPECT_GE(nextSeq, mustReach);
      EXPECT_EQ((*s)->Stats().PendingBytes, 0);
    }
    // The next child starts after anything this one may have written.
    torn.insert(lastAcked + 1);
    nextIteration = lastAcked + 2;
  }
}

#else

TEST(CrashTest, KilledWriterLeavesWholeDocumentsInOrderAndAnUntornCheckpointMap) {
  GTEST_SKIP() << "needs fork() and SIGKILL";
}

#endif  // _WIN32

}  // namespace
}  // namespace tarn::telemetry
