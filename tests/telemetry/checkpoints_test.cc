/*
 * Checks the checkpoint store through its public calls and through the exact bytes it leaves on
 * disk. LoadCheckpoints fills a store from checkpoints.json in a directory, SetMany applies a
 * batch of changes and saves, and Get and Keys answer from the loaded store. The fixture gives
 * each test its own directory, so a test can plant a file before loading or load a second time to
 * see what was really saved.
 */
#include "telemetry/checkpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tarn::telemetry {
namespace {

using ::testing::UnorderedElementsAre;

class CheckpointsTest : public ::testing::Test {
 protected:
  // A failed load is recorded with its message and gives null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<Checkpoints> load() {
    auto c = LoadCheckpoints(dir_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  std::string file() {
    auto t = platform::ReadFile(platform::JoinPath(dir_, "checkpoints.json"));
    return t.value_or("<unreadable>");
  }

  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it. Tests that plant files create this
  // directory first; the others leave that to the load.
  std::string dir_ = tmp_.File("state");
};

TEST_F(CheckpointsTest, SetManyStoresDeletesAndWritesSortedIndentedFile) {
  auto c = load();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetMany({{"b", "2"}, {"a<", "x\"y"}}));
  EXPECT_EQ(file(), "{\n  \"a\\u003c\": \"x\\\"y\",\n  \"b\": \"2\"\n}");
  // An empty value deletes its key: "b" leaves the file, and "a" sorts ahead of "a<", which it is
  // a prefix of.
  ASSERT_TRUE(c->SetMany({{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(c->Get("b"), "");
  EXPECT_EQ(c->Get("a"), "1");
  EXPECT_EQ(file(), "{\n  \"a\": \"1\",\n  \"a\\u003c\": \"x\\\"y\"\n}");

  auto again = load();
  EXPECT_EQ(again->Get("a<"), "x\"y");
  EXPECT_THAT(again->Keys(""), UnorderedElementsAre("a", "a<"));
}

TEST_F(CheckpointsTest, EveryCallRewritesTheFile) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  ASSERT_TRUE(platform::WriteFile(platform::JoinPath(dir_, "checkpoints.json"), "{\"a\":\"1\"}"));
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Get("a"), "1");
  EXPECT_EQ(c->Get("missing"), "");
  // An empty batch still saves, which shows here as the compact planted text turning into the
  // indented form.
  ASSERT_TRUE(c->SetMany({}));
  EXPECT_EQ(file(), "{\n  \"a\": \"1\"\n}");
  ASSERT_TRUE(c->SetMany({{"a", ""}}));
  EXPECT_EQ(file(), "{}");
}

TEST_F(CheckpointsTest, KeysMatchThePrefixBytes) {
  auto c = load();
  ASSERT_TRUE(c);
  // "tai" is one byte short of the prefix "tail", while "tailx" runs on without a colon and must
  // still match it.
  ASSERT_TRUE(c->SetMany({{"tail:C:\\a.log", "1"},
                          {"tail:C:\\b.log", "2"},
                          {"tail", "3"},
                          {"tai", "4"},
                          {"tailx", "5"},
                          {"winlog:System", "6"}}));
  EXPECT_THAT(c->Keys("tail:"), UnorderedElementsAre("tail:C:\\a.log", "tail:C:\\b.log"));
  EXPECT_THAT(c->Keys("tail"),
              UnorderedElementsAre("tail:C:\\a.log", "tail:C:\\b.log", "tail", "tailx"));
  EXPECT_EQ(c->Keys("").size(), 6u);
  EXPECT_TRUE(c->Keys("z").empty());
}

TEST_F(CheckpointsTest, DamagedFileLoadsEmptyAndIsReplacedAtTheNextSave) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  const std::string path = platform::JoinPath(dir_, "checkpoints.json");
  // One value that is not a string discards the whole file, including the good "a" beside "b":2.
  // Valid JSON that is not an object counts as damaged too.
  for (std::string_view text : {"", "[1,2]", "not json", "{\"a\":1}", "{\"a\":\"1\",\"b\":2}",
                                "{\"a\":\"1\"", "null", "\"s\""}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(platform::WriteFile(path, text));
    auto c = load();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Keys("").empty());
    ASSERT_TRUE(c->SetMany({{"k", "v"}}));
    EXPECT_EQ(file(), "{\n  \"k\": \"v\"\n}");
  }
}

TEST_F(CheckpointsTest, StaleTemporaryFileFromACrashIsIgnoredThenOverwritten) {
  ASSERT_TRUE(platform::MakeDirs(dir_, 0700));
  const std::string path = platform::JoinPath(dir_, "checkpoints.json");
  ASSERT_TRUE(platform::WriteFile(path, "{\n  \"k\": \"old\"\n}"));
  ASSERT_TRUE(platform::WriteFile(path + ".tmp", "{\n  \"k\": \"ne"));  // died mid-write
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Get("k"), "old");
  ASSERT_TRUE(c->SetMany({{"k", "new"}}));
  EXPECT_EQ(file(), "{\n  \"k\": \"new\"\n}");
  // No size can be read because the save leaves no temporary file behind.
  EXPECT_FALSE(platform::FileSize(path + ".tmp"));
}

TEST_F(CheckpointsTest, ReportsDirectoryAndReadFailures) {
  // The directory is a file.
  ASSERT_TRUE(platform::WriteFile(tmp_.File("plain"), "x"));
  auto c = LoadCheckpoints(platform::JoinPath(tmp_.File("plain"), "state"));
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("creating checkpoint dir: "));

  // The file is a directory: neither missing nor readable.
  ASSERT_TRUE(platform::MakeDirs(platform::JoinPath(dir_, "checkpoints.json"), 0700));
  c = LoadCheckpoints(dir_);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("reading checkpoints: "));
}

TEST_F(CheckpointsTest, FailedSaveKeepsTheChangesInMemory) {
  auto c = load();
  ASSERT_TRUE(c);
  // A directory where the temporary file must go makes the save fail.
  const std::string tmpPath = platform::JoinPath(dir_, "checkpoints.json.tmp");
  ASSERT_TRUE(platform::MakeDirs(tmpPath, 0700));
  auto st = c->SetMany({{"a", "1"}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("writing checkpoints: "));
  EXPECT_EQ(c->Get("a"), "1");
  std::filesystem::remove(tmpPath);
  // Only "b" is passed, yet "a" reaches the file as well: a save writes the whole store, so it
  // also carries changes whose own save failed.
  ASSERT_TRUE(c->SetMany({{"b", "2"}}));
  EXPECT_EQ(file(), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
}

}  // namespace
}  // namespace tarn::telemetry
