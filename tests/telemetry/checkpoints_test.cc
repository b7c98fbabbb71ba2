#include "telemetry/checkpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tarn::telemetry {
namespace {

using ::testing::UnorderedElementsAre;

class CheckpointsTest : public ::testing::Test {
 protected:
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
  std::string dir_ = tmp_.File("state");
};

TEST_F(CheckpointsTest, SetManyStoresDeletesAndWritesSortedIndentedFile) {
  auto c = load();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetMany({{"b", "2"}, {"a<", "x\"y"}}));
  EXPECT_EQ(file(), "{\n  \"a\\u003c\": \"x\\\"y\",\n  \"b\": \"2\"\n}");
  ASSERT_TRUE(c->SetMany({{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(c->Get("b"), "");
  EXPECT_EQ(c->Get("a"), "1");
  EXPECT_EQ(file(), "{\n  \"a\": \"1\",\n  \"a\\u003c\": \"x\\\"y\"\n}");

  auto again = load();
  EXPECT_EQ(again->Get("a<"), "x\"y");
  EXPECT_THAT(again->Keys(""), UnorderedElementsAre("a", "a<"));
}

}  // namespace
}  // namespace tarn::telemetry
