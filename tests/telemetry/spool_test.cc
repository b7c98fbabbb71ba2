#include "telemetry/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "telemetry/spool_internal.h"

namespace tarn::telemetry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int64_t kBig = int64_t{1} << 40;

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

class SpoolTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string dir_ = tmp_.File("spool");
};

TEST_F(SpoolTest, AppendsAndReadsBackInOrder) {
  auto s = open(dir_);
  ASSERT_TRUE(s);
  std::vector<std::string> docs = {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};
  ASSERT_TRUE(s->Append(docs));
  auto segs = segmentNames(dir_);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_THAT(segs[0], ::testing::MatchesRegex("seg-[0-9]{20}\\.ndjson"));

  Batch b = s->Next(10, 4194304);
  EXPECT_THAT(lines(b), ElementsAreArray(docs));
  EXPECT_EQ(b.Segment, segs[0]);
  EXPECT_EQ(b.Offset, 24);
  EXPECT_EQ(b.Data, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  ASSERT_TRUE(s->Commit(b));
  EXPECT_TRUE(s->Next(10, 4194304).Empty());
  EXPECT_EQ(s->Stats().PendingBytes, 0);
}

}  // namespace
}  // namespace tarn::telemetry
